// links: gk_records
// The checkpoint file "vbox_checkpoint.xml" left in the slot by an earlier
// run: any bytes, read, written back and read again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "fuzz/fuzz_files.h"
#include "fuzz/quiet_log.h"
#include "records/vbox_checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file("vbox_checkpoint.xml", data, size);
  VBOX_CHECKPOINT checkpoint;
  checkpoint.parse();
  // Whatever was read must be writable and read back as a checkpoint.
  checkpoint.write();
  VBOX_CHECKPOINT again;
  if (again.parse() != 0) abort();
  unlink("vbox_webapi.xml");
  unlink("vbox_remote_desktop.xml");
  return 0;
}
