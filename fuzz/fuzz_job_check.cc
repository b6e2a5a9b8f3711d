// links: gk_inspect
// The job checker on any job file: the findings it builds from what the
// reader meets (tags of any shape, empty ones included) and the slot checks
// on the record that comes out.
#include <stddef.h>
#include <stdint.h>

#include "fuzz/fuzz_files.h"
#include "inspect/job_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file("vbox_job.xml", data, size);
  JOB_CHECK_OPTIONS options;
  options.slot = ".";
  check_job(options);
  return 0;
}
