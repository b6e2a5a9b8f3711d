#include "records/uploads_done.h"

#include <cstdio>
#include <cstring>

#include "runtime/filenames.h"
#include "support/filesys.h"
#include "support/foreign_file.h"

namespace {

// The most of the record that is read: room for every upload a job may list.
const size_t kUploadsDoneCap = 256 << 10;

// The mark and name of one line (its line feed taken off): false when it does
// not read so.
bool read_line(const std::string& line, std::string& name, UPLOAD_MARK& mark) {
  char digest[33];
  int name_at = 0;
  if (sscanf(line.c_str(), "%lld %lld %32[0-9a-f] %n", &mark.size, &mark.modified_ns, digest,
             &name_at) != 3 ||
      name_at == 0 || strlen(digest) != 32 || static_cast<size_t>(name_at) >= line.size()) {
    return false;
  }
  mark.digest = digest;
  name = line.substr(static_cast<size_t>(name_at));
  return true;
}

}  // namespace

void read_uploads_done(std::map<std::string, UPLOAD_MARK>& done) {
  std::string text;
  if (read_foreign_head(kUploadsDoneFile, kUploadsDoneCap, text) != 0) return;
  // Each line up to its line feed; a last one without it was cut short.
  for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    std::string name;
    UPLOAD_MARK mark;
    if (read_line(text.substr(pos, end - pos), name, mark)) done[name] = mark;
  }
}

bool write_uploads_done(const std::map<std::string, UPLOAD_MARK>& done) {
  std::string text;
  for (const std::pair<const std::string, UPLOAD_MARK>& d : done) {
    if (d.first.find('\n') != std::string::npos) continue;  // would not read back
    char head[96];
    snprintf(head, sizeof(head), "%lld %lld %s ", d.second.size, d.second.modified_ns,
             d.second.digest.c_str());
    text += head + d.first + "\n";
  }
  return quarn_replace_file(kUploadsDoneFile, text);
}
