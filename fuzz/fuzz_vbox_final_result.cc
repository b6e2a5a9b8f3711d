// links: gk_records
// The final-result record "vbox_final_result.xml" left in the slot by an
// earlier run: any bytes, read; what reads is written back and reads again
// with the same code, flags and identity.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "fuzz/fuzz_files.h"
#include "fuzz/quiet_log.h"
#include "records/vbox_final_result.h"

namespace {

// Writes `result` and reads it back into `read`; aborts when that fails.
void round_trip(const FINAL_RESULT& result, FINAL_RESULT& read) {
  if (!write_final_result(result) || !read_final_result(read)) abort();
  if (read.code != result.code || read.as_notice != result.as_notice ||
      read.vm_exists != result.vm_exists || !read.identified) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file("vbox_final_result.xml", data, size);
  FINAL_RESULT result;
  if (!read_final_result(result)) return 0;
  FINAL_RESULT once;
  round_trip(result, once);
  return 0;
}
