// The part of the platform layer that every POSIX host shares.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/platform.h"
#include "support/platform_internal.h"

namespace platform {

int modified_ns(int fd, long long& ns) {
  unsigned long long device = 0, inode = 0;
  return modified_ns(fd, ns, device, inode);
}

int modified_ns(int fd, long long& ns, unsigned long long& device, unsigned long long& inode) {
  struct stat sb;
  if (fstat(fd, &sb) != 0) return -1;
  ns = modified_ns_of(sb);
  device = static_cast<unsigned long long>(sb.st_dev);
  inode = static_cast<unsigned long long>(sb.st_ino);
  return 0;
}

bool process_ended(process_watch& w) {
  if (w.ended || w.pid <= 0) return true;
  if (w.fd >= 0) {
    if (process_handle_signalled(w.fd)) w.ended = true;
  } else if (kill(w.pid, 0) != 0 && errno == ESRCH) {
    w.ended = true;
  } else if (process_start_time(w.pid) != w.start) {
    w.ended = true;  // the ID now names another process
  }
  return w.ended;
}

void unwatch_process(process_watch& w) {
  if (w.fd >= 0) close(w.fd);
  w = process_watch();
}

}  // namespace platform
