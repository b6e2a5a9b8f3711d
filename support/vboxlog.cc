/*
 * Formats one log line with its time and process ID and writes it to standard error. Without a
 * hook the line goes straight out; with one, the hook is told the line's length first, and a mutex
 * covers both the hook and the write.
 */
#include "support/vboxlog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "support/env.h"

namespace {

std::atomic<VBOXLOG_BEFORE_WRITE> before_write{nullptr};
std::mutex write_lock;

}  // namespace

void vboxlog_set_before_write(VBOXLOG_BEFORE_WRITE hook) { before_write = hook; }

int vboxlog_msg(const char* format, ...) {
  if (!format) return 0;
  char msg[8192];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(msg, sizeof(msg), format, args);
  va_end(args);
  // A message that cannot be formatted still gives a line, with empty text and a result of 0.
  if (n < 0) {
    msg[0] = '\0';
    n = 0;
  }

  char stamp[64];
  const time_t now = static_cast<time_t>(env().wall_time());
  struct tm tmv;
  if (!localtime_r(&now, &tmv) || strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmv) == 0) {
    stamp[0] = '\0';
  }
  // The whole line goes out in one stdio call so that lines from the two
  // threads do not interleave.
  VBOXLOG_BEFORE_WRITE hook = before_write;
  if (!hook) {
    fprintf(stderr, "%s (%d): %s\n", stamp, static_cast<int>(getpid()), msg);
    fflush(stderr);
    return n;
  }
  char pid[32];
  snprintf(pid, sizeof(pid), "%d", static_cast<int>(getpid()));
  // Held until the line is flushed, so no other hooked line can slip in between the hook's look at
  // the log and this write.
  std::lock_guard<std::mutex> guard(write_lock);
  // Measured from the cut text, as n may be larger. A 19-byte stamp, PID 1234 and the message "ok"
  // give 19 + 4 + 2 + 6 = 31.
  hook(strlen(stamp) + strlen(pid) + strlen(msg) + 6);  // " (", "): " and the line feed
  fprintf(stderr, "%s (%s): %s\n", stamp, pid, msg);
  fflush(stderr);
  return n;
}
