// links: gk_records
// The finished-uploads record "vbox_uploads_done.txt" left in the slot by an
// earlier run: any bytes, read; what reads is written back and reads again
// as the same marks by the same names.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "fuzz/fuzz_files.h"
#include "records/uploads_done.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file("vbox_uploads_done.txt", data, size);
  std::map<std::string, UPLOAD_MARK> done;
  read_uploads_done(done);
  if (!write_uploads_done(done)) abort();
  std::map<std::string, UPLOAD_MARK> again;
  read_uploads_done(again);
  if (again.size() != done.size()) abort();
  for (const std::pair<const std::string, UPLOAD_MARK>& d : done) {
    std::map<std::string, UPLOAD_MARK>::const_iterator a = again.find(d.first);
    if (a == again.end() || a->second.size != d.second.size ||
        a->second.modified_ns != d.second.modified_ns || a->second.digest != d.second.digest) {
      abort();
    }
  }
  return 0;
}
