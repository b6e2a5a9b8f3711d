#include "support/confined_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "support/env.h"
#include "support/foreign_file.h"
#include "support/platform.h"

namespace {

const int kOpenAttempts = 5;  // an open interrupted by a signal is tried again
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Seconds for which a kept folder is used without checking that its name
// still leads to it.
const double kDirRecheck = 10.0;

// Files this code creates are readable by the VM's process, as the copy
// that the guest is given.
int open_at(int dir_fd, const char* name, int flags) {
  const mode_t mode = 0644;
  int fd = -1;
  for (int i = 0; i < kOpenAttempts; i++) {
    fd = dir_fd < 0 ? ::open(name, flags, mode) : openat(dir_fd, name, flags, mode);
    if (fd >= 0 || errno != EINTR) break;
  }
  return fd;
}

// What stands at `name` in the folder, when opening it failed.
CONFINED_FILE::FOUND after_failed_open(int dir_fd, const char* name, int open_errno) {
  if (open_errno == ENOENT) return CONFINED_FILE::ABSENT;
  struct stat sb;
  if (fstatat(dir_fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? CONFINED_FILE::ABSENT : CONFINED_FILE::FAILED;
  }
  if (S_ISLNK(sb.st_mode)) return CONFINED_FILE::LINK;
  if (S_ISREG(sb.st_mode)) return CONFINED_FILE::FAILED;
  return CONFINED_FILE::NOT_REGULAR;
}

std::vector<std::string> parts_of(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end > start) parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

CONFINED_FILE::FOUND CONFINED_FILE::open(const char* base, const std::string& name) {
  return walk(base, name, false);
}

int CONFINED_FILE::create(const char* base, const std::string& name) {
  switch (walk(base, name, true)) {
    case REGULAR:
      return 0;
    case FAILED:
    case ABSENT:
      return -1;
    default:
      return 1;
  }
}

int CONFINED_FILE::write(const char* data, size_t len) {
  size_t done = 0;
  while (fd_ >= 0 && done < len) {
    ssize_t n = ::write(fd_, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0 ? 0 : -1;
}

CONFINED_FILE::FOUND CONFINED_FILE::walk(const char* base, const std::string& name, bool create) {
  close();
  where_ = base;
  parent_fd_ = open_at(-1, base, kDirFlags);
  if (parent_fd_ < 0) return found_ = FAILED;
  parent_owned_ = true;
  return walk_below(name, create);
}

CONFINED_FILE::FOUND CONFINED_FILE::walk_below(const std::string& name, bool create) {
  std::vector<std::string> parts = parts_of(name);
  if (parts.empty()) {
    close();
    return found_ = FAILED;
  }
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    where_ += "/" + parts[i];
    int fd = open_at(parent_fd_, parts[i].c_str(), kDirFlags);
    if (fd < 0) {
      FOUND what = after_failed_open(parent_fd_, parts[i].c_str(), errno);
      // A file where a folder should be, or a folder that cannot be
      // opened, means the name is not there.
      if (what != LINK) {
        close();
        return found_ = ABSENT;
      }
      leaf_ = parts[i];
      return found_ = LINK;
    }
    if (parent_owned_) ::close(parent_fd_);
    parent_fd_ = fd;
    parent_owned_ = true;
  }
  leaf_ = parts.back();
  where_ += "/" + leaf_;
  if (create) {
    const int file_flags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    fd_ = open_at(parent_fd_, leaf_.c_str(), O_WRONLY | O_CREAT | O_EXCL | file_flags);
    if (fd_ < 0) {
      // Whatever already stands at the name is left alone.
      const int open_errno = errno;
      found_ = after_failed_open(parent_fd_, leaf_.c_str(), open_errno);
      if (open_errno == EEXIST && found_ == FAILED) found_ = NOT_REGULAR;
      if (found_ == ABSENT || found_ == FAILED) close();
      return found_;
    }
    return found_ = REGULAR;
  }
  // The same open and checks as every other file read from outside.
  switch (open_regular_at(parent_fd_, leaf_.c_str(), O_NOFOLLOW, 0, fd_, size_)) {
    case FOREIGN_REGULAR:
      return found_ = REGULAR;
    case FOREIGN_NOT_REGULAR:
      return found_ = NOT_REGULAR;
    case FOREIGN_ABSENT:
      close();
      return found_ = ABSENT;
    default:
      // O_NOFOLLOW fails on a link: tell it apart from other errors.
      found_ = after_failed_open(parent_fd_, leaf_.c_str(), errno);
      if (found_ == ABSENT || found_ == FAILED) close();
      return found_;
  }
}

CONFINED_FILE::FOUND CONFINED_FILE::open(CONFINED_DIR& base, const std::string& name,
                                         bool for_removal) {
  close();
  where_ = base.name();
  parent_fd_ = base.fd();
  if (parent_fd_ < 0) return found_ = FAILED;
  parent_owned_ = false;
  walk_below(name, false);
  // What stays open for remove() is the file's own: the folder's descriptor
  // is duplicated only when something was found at the name and may be
  // removed.
  if (parent_fd_ >= 0 && !parent_owned_ && !for_removal) {
    parent_fd_ = -1;
  } else if (parent_fd_ >= 0 && !parent_owned_) {
    parent_fd_ = fcntl(parent_fd_, F_DUPFD_CLOEXEC, 0);
    parent_owned_ = parent_fd_ >= 0;
    if (!parent_owned_) {
      close();
      return found_ = FAILED;
    }
  }
  return found_;
}

int CONFINED_FILE::modified_ns(long long& ns) const {
  if (found_ != REGULAR || fd_ < 0) return -1;
  return platform::modified_ns(fd_, ns);
}

int CONFINED_FILE::read(std::string& text, size_t cap, off_t offset, bool* more) {
  return read_regular(fd_, text, cap, offset, more);
}

int CONFINED_FILE::remove() {
  if (parent_fd_ < 0 || leaf_.empty()) {
    errno = EBADF;
    return -1;
  }
  int r = unlinkat(parent_fd_, leaf_.c_str(), 0);
  if (r == 0) found_ = ABSENT;
  return r;
}

void CONFINED_FILE::close() {
  if (fd_ >= 0) ::close(fd_);
  if (parent_fd_ >= 0 && parent_owned_) ::close(parent_fd_);
  fd_ = parent_fd_ = -1;
  parent_owned_ = false;
  leaf_.clear();
  size_ = 0;
  found_ = ABSENT;
}

CONFINED_DIR::CONFINED_DIR(const char* name) : name_(name) {}

int CONFINED_DIR::fd() {
  const double now = steady_time();
  if (fd_ >= 0 && now - checked_ < kDirRecheck && now >= checked_) return fd_;
  struct stat sb;
  // Still the folder that was opened, under its name (not a link to one)?
  if (fd_ >= 0 && lstat(name_.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) &&
      static_cast<unsigned long long>(sb.st_dev) == device_ &&
      static_cast<unsigned long long>(sb.st_ino) == inode_) {
    checked_ = now;
    return fd_;
  }
  close();
  fd_ = open_at(-1, name_.c_str(), kDirFlags);
  if (fd_ < 0) return -1;
  if (fstat(fd_, &sb) != 0) {
    close();
    return -1;
  }
  device_ = static_cast<unsigned long long>(sb.st_dev);
  inode_ = static_cast<unsigned long long>(sb.st_ino);
  checked_ = now;
  return fd_;
}

FOLDER_STAMP CONFINED_DIR::stamp() {
  FOLDER_STAMP st;
  const int fd = this->fd();
  if (fd < 0 || platform::modified_ns(fd, st.modified_ns, st.device, st.inode) != 0) return st;
  // File times come from the system's clock, whatever clock the program
  // measures its waits on.
  const double now = system_env().wall_time();
  st.telling = static_cast<double>(st.modified_ns) / 1e9 < now - FOLDER_STAMP::kStampMargin;
  return st;
}

void CONFINED_DIR::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}
