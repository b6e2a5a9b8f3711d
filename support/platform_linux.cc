// Linux side of the platform layer.
#include "support/platform.h"

#include <unistd.h>

namespace platform {

int sync_fd(int fd) { return fsync(fd); }

}  // namespace platform
