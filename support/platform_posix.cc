// The part of the platform layer that every POSIX host shares.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "support/platform.h"
#include "support/platform_internal.h"

namespace platform {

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
