// links: gk_init_data
// The client's init data "init_data.xml" with its nested host, preference and
// proxy records: any bytes, read, copied, written and read back.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "fuzz/fuzz_files.h"
#include "fuzz/quiet_log.h"
#include "init_data/app_init_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file("init_data.xml", data, size);
  FILE* in = fopen("init_data.xml", "r");
  if (!in) abort();
  APP_INIT_DATA aid;
  parse_init_data_file(in, aid);
  fclose(in);

  APP_INIT_DATA copy(aid);
  copy = aid;
  FILE* out = fopen("init_data_out.xml", "w");
  if (!out) abort();
  write_init_data_file(out, copy);
  fclose(out);

  // What the writer wrote must read back as init data.
  FILE* back = fopen("init_data_out.xml", "r");
  if (!back) abort();
  APP_INIT_DATA reread;
  if (parse_init_data_file(back, reread) != 0) abort();
  fclose(back);
  return 0;
}
