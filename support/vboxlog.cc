#include "support/vboxlog.h"

#include <pthread.h>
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

// The process ID the lines carry, read once: a child forked from this
// process forgets it at the fork and reads its own.
std::atomic<int> own_pid{0};

void forget_pid() { own_pid.store(0, std::memory_order_relaxed); }

int pid_of_lines() {
  int pid = own_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const int forgotten_at_fork = pthread_atfork(nullptr, nullptr, forget_pid);
  if (forgotten_at_fork != 0) return static_cast<int>(getpid());  // read at every line then
  pid = static_cast<int>(getpid());
  own_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// Writes `value` as `width` digits (leading zeros) at `out`; the end.
char* put_digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "%Y-%m-%d %H:%M:%S" of the local time `now` into `out` (at least 64
// bytes); its length, 0 when the time cannot be converted.
size_t local_stamp(time_t now, char* out, size_t size) {
  struct tm t;
  if (!localtime_r(&now, &t)) return 0;
  const int year = t.tm_year + 1900;
  if (year < 0 || year > 9999) return strftime(out, size, "%Y-%m-%d %H:%M:%S", &t);
  char* p = put_digits(out, year, 4);
  *p++ = '-';
  p = put_digits(p, t.tm_mon + 1, 2);
  *p++ = '-';
  p = put_digits(p, t.tm_mday, 2);
  *p++ = ' ';
  p = put_digits(p, t.tm_hour, 2);
  *p++ = ':';
  p = put_digits(p, t.tm_min, 2);
  *p++ = ':';
  p = put_digits(p, t.tm_sec, 2);
  return static_cast<size_t>(p - out);
}

// Room for a line's prefix, and for its message with the line feed.
const size_t kPrefixBytes = 96;
const size_t kMessageBytes = 8192;

// "<stamp> (<pid>): " into `out` (at least kPrefixBytes); its length.
size_t line_prefix(char* out) {
  char* p = out + local_stamp(static_cast<time_t>(env().wall_time()), out, 64);
  *p++ = ' ';
  *p++ = '(';
  // A process ID is positive: its digits, most significant first.
  char digits[16];
  int count = 0;
  for (unsigned v = static_cast<unsigned>(pid_of_lines()); count == 0 || v != 0; v /= 10) {
    digits[count++] = static_cast<char>('0' + v % 10);
  }
  while (count > 0) *p++ = digits[--count];
  memcpy(p, "): ", 3);
  return static_cast<size_t>(p + 3 - out);
}

// Writes the line of `length` bytes at `line` (which has room for one byte
// more) with its line feed, in one write so that lines from the two threads
// do not interleave.
void write_line(char* line, size_t length) {
  line[length++] = '\n';
  VBOXLOG_BEFORE_WRITE hook = before_write;
  if (!hook) {
    fwrite(line, 1, length, stderr);
    fflush(stderr);
    return;
  }
  std::lock_guard<std::mutex> guard(write_lock);
  hook(length);
  fwrite(line, 1, length, stderr);
  fflush(stderr);
}

}  // namespace

void vboxlog_set_before_write(VBOXLOG_BEFORE_WRITE hook) { before_write = hook; }

int vboxlog_msg(const char* format, ...) {
  if (!format) return 0;
  // The prefix, the message (cut to kMessageBytes - 1 bytes) and the line feed.
  char line[kPrefixBytes + kMessageBytes];
  const size_t prefix = line_prefix(line);
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line + prefix, kMessageBytes, format, args);
  va_end(args);
  if (n < 0) {
    line[prefix] = '\0';
    n = 0;
  }
  write_line(line, prefix + strlen(line + prefix));
  return n;
}

void vboxlog_text(const char* text, size_t length) {
  const char* end = static_cast<const char*>(memchr(text, '\0', length));
  if (end) length = static_cast<size_t>(end - text);
  if (length > kMessageBytes - 1) length = kMessageBytes - 1;
  char line[kPrefixBytes + kMessageBytes];
  const size_t prefix = line_prefix(line);
  memcpy(line + prefix, text, length);
  write_line(line, prefix + length);
}
