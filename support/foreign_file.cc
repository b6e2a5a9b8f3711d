#include "support/foreign_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "support/error_numbers.h"
#include "support/vboxlog.h"

namespace {

const int kOpenAttempts = 5;           // an open interrupted by a signal is tried again
const size_t kRememberedRefusals = 256;  // refusals logged, remembered by path

std::mutex refusal_lock;
// Built on first use, so it is ready even for a caller that runs during static initialisation.
// Hold refusal_lock while using the returned set.
std::set<std::pair<std::string, int>>& logged_refusals() {
  static std::set<std::pair<std::string, int>> logged;
  return logged;
}

}  // namespace

FOREIGN_FOUND open_regular_at(int dir_fd, const char* name, int extra_flags, size_t cap,
                              int& fd, off_t& size) {
  size = 0;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags;
  for (int i = 0; i < kOpenAttempts; i++) {
    // The result is judged by fstat on this descriptor, not by a stat of the name, so the file
    // checked is the file read even if the name is replaced in between.
    fd = openat(dir_fd, name, flags);
    if (fd >= 0 || errno != EINTR) break;
  }
  if (fd < 0) {
    // A dangling link or a file in place of a folder on the way: not there.
    if (errno == ENOENT || errno == ENOTDIR) return FOREIGN_ABSENT;
    return FOREIGN_FAILED;
  }
  struct stat sb;
  FOREIGN_FOUND found = FOREIGN_REGULAR;
  if (fstat(fd, &sb) != 0) {
    found = FOREIGN_FAILED;
  } else if (!S_ISREG(sb.st_mode)) {
    // This comes before the size test because st_size says nothing useful about a FIFO or a
    // device.
    found = FOREIGN_NOT_REGULAR;
  } else if (cap != 0 && static_cast<unsigned long long>(sb.st_size) > cap) {
    // A file exactly at the cap passes: with cap 4096, a size of 4096 is accepted and 4097 is
    // refused.
    found = FOREIGN_TOO_LARGE;
  } else {
    // The flag was needed only for the open itself. The other status flags are read first and
    // written back, so just O_NONBLOCK changes.
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) found = FOREIGN_FAILED;
  }
  if (found != FOREIGN_REGULAR) {
    ::close(fd);
    fd = -1;
    return found;
  }
  size = sb.st_size;
  return found;
}

int read_regular(int fd, std::string& text, size_t cap, off_t offset, bool* more) {
  text.clear();
  if (more) *more = false;
  if (fd < 0) return -1;
  char buf[4096];
  // With cap 4096 and a file of 5000 bytes, want is 4097: the first pread takes 4096 bytes, the
  // second takes 1, then the text is cut back to 4096 and `more` becomes true.
  size_t want = cap + 1;  // one byte more tells whether the file goes on
  while (text.size() < want) {
    size_t chunk = want - text.size() < sizeof(buf) ? want - text.size() : sizeof(buf);
    // pread leaves the descriptor's own position alone, so a stream released later still starts at
    // the beginning. The offset follows text.size(), so short reads and interrupted ones resume at
    // the right byte.
    ssize_t n = pread(fd, buf, chunk, offset + static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > cap) {
    text.resize(cap);
    if (more) *more = true;
  }
  return 0;
}

namespace {

// Whether the refusal `kind` of `path` is to be logged: once per process.
bool first_refusal(const char* path, int kind) {
  std::lock_guard<std::mutex> guard(refusal_lock);
  auto& logged = logged_refusals();
  // Once the set is full, even a new path is reported as already logged, which bounds both the
  // memory and the log.
  if (logged.size() >= kRememberedRefusals) return false;
  return logged.insert(std::make_pair(std::string(path), kind)).second;
}

// Lies outside the enum's range, so a refused read and a refused write of one path are separate
// entries and each gets its line.
const int kWriteRefusal = 100;  // beside the FOREIGN_FOUND values

}  // namespace

void log_foreign_refusal(const char* path, FOREIGN_FOUND found, size_t cap) {
  if (found != FOREIGN_NOT_REGULAR && found != FOREIGN_TOO_LARGE) return;
  if (!first_refusal(path, static_cast<int>(found))) return;
  if (found == FOREIGN_NOT_REGULAR) {
    vboxlog_msg("ERROR: '%s' is not a regular file; not read.", path);
  } else {
    vboxlog_msg("ERROR: '%s' is larger than %lu bytes; not read.", path,
                static_cast<unsigned long>(cap));
  }
}

FOREIGN_FOUND FOREIGN_FILE::open(const char* path, size_t cap) {
  // Must come first: open_regular_at overwrites fd_, and a descriptor still held there would be
  // lost.
  close();
  found_ = open_regular_at(AT_FDCWD, path, 0, cap, fd_, size_);
  log_foreign_refusal(path, found_, cap);
  return found_;
}

int FOREIGN_FILE::read(std::string& text, size_t cap, off_t offset, bool* more) {
  return read_regular(fd_, text, cap, offset, more);
}

int FOREIGN_FILE::read_tail(std::string& text, size_t len) {
  text.clear();
  if (fd_ < 0) return -1;
  struct stat sb;
  // Asks for the size again instead of using size_, because a log may have grown since the open.
  // With 100 bytes and len 30 the read starts at 70; a file shorter than len starts at 0.
  if (fstat(fd_, &sb) != 0) return -1;
  off_t start = sb.st_size > static_cast<off_t>(len) ? sb.st_size - static_cast<off_t>(len) : 0;
  return read_regular(fd_, text, len, start);
}

FILE* FOREIGN_FILE::release_stream() {
  if (fd_ < 0) return nullptr;
  FILE* f = fdopen(fd_, "r");
  if (!f) {
    close();
    return nullptr;
  }
  // The stream owns the descriptor from here; keeping the number would make the destructor close
  // it a second time.
  fd_ = -1;
  return f;
}

void FOREIGN_FILE::close() {
  // Can be called repeatedly, since fd_ is -1 afterwards; open, the destructor and a failed
  // release_stream rely on that.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  found_ = FOREIGN_ABSENT;
}

namespace {

// FOREIGN_NOT_REGULAR and FOREIGN_FAILED both fall to the default, so callers can't tell a refusal
// from a failed open.
int result_of(FOREIGN_FOUND found) {
  switch (found) {
    case FOREIGN_REGULAR:
      return 0;
    case FOREIGN_ABSENT:
      return ERR_NOT_FOUND;
    case FOREIGN_TOO_LARGE:
      return ERR_FILE_TOO_BIG;
    default:
      return ERR_FOPEN;
  }
}

// The text up to its first NUL byte, as the C-string readers always kept it.
void cut_at_nul(std::string& text) {
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
}

}  // namespace

int read_foreign_file(const char* path, size_t cap, std::string& text) {
  text.clear();
  FOREIGN_FILE file;
  int retval = result_of(file.open(path, cap));
  if (retval != 0) return retval;
  // The file may have grown since the open: the cap still holds.
  bool more = false;
  if (file.read(text, cap, 0, &more) != 0) return ERR_FOPEN;
  // The size check at open passed, so this refusal has to be logged here; the partial text is
  // dropped rather than handed out.
  if (more) {
    text.clear();
    log_foreign_refusal(path, FOREIGN_TOO_LARGE, cap);
    return ERR_FILE_TOO_BIG;
  }
  cut_at_nul(text);
  return 0;
}

namespace {

// The last (`tail`) or first `len` bytes of `path`, whatever its size.
int read_foreign_part(const char* path, size_t len, bool tail, std::string& text) {
  text.clear();
  FOREIGN_FILE file;
  // Cap 0 switches off the size check; `len` alone bounds what is read.
  int retval = result_of(file.open(path, 0));
  if (retval != 0) return retval;
  if ((tail ? file.read_tail(text, len) : file.read(text, len)) != 0) return ERR_FOPEN;
  cut_at_nul(text);
  return 0;
}

}  // namespace

int read_foreign_tail(const char* path, size_t len, std::string& text) {
  return read_foreign_part(path, len, true, text);
}

int read_foreign_head(const char* path, size_t len, std::string& text) {
  return read_foreign_part(path, len, false, text);
}

FILE* open_foreign_stream(const char* path, size_t cap) {
  FOREIGN_FILE file;
  FOREIGN_FOUND found = file.open(path, cap);
  if (found != FOREIGN_REGULAR) {
    // Set after the fact so that callers testing errno see one of two values, whatever the failed
    // open or the logging left there.
    errno = found == FOREIGN_ABSENT ? ENOENT : EINVAL;
    return nullptr;
  }
  return file.release_stream();
}

int open_regular_fd_unlogged(const char* path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (append ? O_APPEND : O_TRUNC);
  int fd = -1;
  for (int i = 0; i < kOpenAttempts; i++) {
    fd = ::open(path, flags, 0666);
    if (fd >= 0 || errno != EINTR) break;
  }
  if (fd < 0) return -1;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int open_regular_fd_for_writing(const char* path, bool append) {
  int fd = open_regular_fd_unlogged(path, append);
  // EINVAL: not a regular file; ENXIO: a FIFO that nobody reads; EISDIR: a
  // directory.
  if (fd < 0 && (errno == EINVAL || errno == ENXIO || errno == EISDIR) &&
      first_refusal(path, kWriteRefusal)) {
    vboxlog_msg("ERROR: '%s' is not a regular file; not written.", path);
  }
  return fd;
}

FILE* open_regular_for_writing(const char* path, bool append) {
  int fd = open_regular_fd_for_writing(path, append);
  if (fd < 0) return nullptr;
  // Mode "w" in fdopen does not truncate; the emptying was done by O_TRUNC at the open.
  FILE* f = fdopen(fd, append ? "a" : "w");
  if (!f) ::close(fd);
  return f;
}
