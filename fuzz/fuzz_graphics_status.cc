// links: gk_runtime
// The graphics status file "graphics_status.xml" as a graphics program finds
// it: any bytes.
#include <stddef.h>
#include <stdint.h>

#include "fuzz/fuzz_files.h"
#include "runtime/graphics.h"
#include "runtime/quarn_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file("graphics_status.xml", data, size);
  double updated = 0, cpu = 0, elapsed = 0, fraction = 0;
  QUARN_STATUS status;
  quarn_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status);
  return 0;
}
