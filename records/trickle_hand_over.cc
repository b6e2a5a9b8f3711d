#include "records/trickle_hand_over.h"

#include "runtime/filenames.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/md5.h"

namespace {

const std::string kWritten = " written";

}  // namespace

std::string trickle_digest(const std::string& text) {
  return md5_string(text) + std::to_string(text.size());
}

bool read_trickle_hand_over(std::string& name, std::string& digest, bool& written) {
  std::string text;
  if (read_foreign_head(kTrickleSentFile, 4096, text) != 0) return false;
  size_t end = text.find('\n');
  if (end == std::string::npos) return false;
  digest = text.substr(0, end);
  name = text.substr(end + 1);
  written = digest.size() > kWritten.size() &&
            digest.compare(digest.size() - kWritten.size(), kWritten.size(), kWritten) == 0;
  if (written) digest.resize(digest.size() - kWritten.size());
  return true;
}

bool write_trickle_hand_over(const std::string& name, const std::string& digest, bool written) {
  return quarn_replace_file(kTrickleSentFile, digest + (written ? kWritten : "") + "\n" + name);
}

void remove_trickle_hand_over() { quarn_delete_file(kTrickleSentFile); }
