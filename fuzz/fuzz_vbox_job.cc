// links: gk_records
// The job description "vbox_job.xml" as the job ships it: any bytes, read
// from memory and from the file through its logical name (which may be a
// link file naming another file).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz/fuzz_files.h"
#include "fuzz/quiet_log.h"
#include "records/vbox_job.h"
#include "support/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    VBOX_JOB job;
    job.parse(xp);
    // A second reading on top of the first, as a re-read would do.
    MIOFILE again;
    again.init_buf_read(text.c_str());
    XML_PARSER xp2(&again);
    job.parse(xp2);
  }
  {
    fuzz_write_file("vbox_job.xml", data, size);
    VBOX_JOB job;
    job.parse();
  }
  return 0;
}
