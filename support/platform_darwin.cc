// macOS side of the platform layer.
#include "support/platform.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

int sync_fd(int fd) {
  // fsync on macOS only hands the data to the drive; F_FULLFSYNC flushes the
  // drive's cache too. Some file systems refuse it: fall back to fsync there.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return fsync(fd);
}

}  // namespace platform
