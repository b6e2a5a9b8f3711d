/*
 * Keeps a log short by writing each distinct line once and counting its repeats. Both msg and
 * first format their text and pass it to count, which searches the remembered lines; msg then
 * writes a new line itself, while first leaves that to the caller. The destructor calls flush, so
 * counts still pending are reported when the object goes away.
 */
#include "support/repeat_log.h"

#include <stdarg.h>
#include <stdio.h>

#include "support/str_util.h"
#include "support/util.h"
#include "support/vboxlog.h"

void plain_stderr_line(const char* line) { fprintf(stderr, "%s\n", line); }

void timed_stderr_line(const char* line) {
  fprintf(stderr, "%s: %s\n", time_to_string(dtime()), line);
}

namespace {

// A line of the log: formatted, cut at 1023 bytes.
std::string line_of(const char* format, va_list args) {
  std::string text = vformat_text(format, args);
  // Cut before the comparison, so two messages that differ only beyond byte 1023 count as the same
  // line.
  if (text.size() > 1023) text.resize(1023);
  return text;
}

}  // namespace

bool REPEAT_LOG::msg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = line_of(format, args);
  va_end(args);
  if (!count(text)) return false;
  write(text);
  return true;
}

bool REPEAT_LOG::first(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = line_of(format, args);
  va_end(args);
  return count(text);
}

bool REPEAT_LOG::count(const std::string& text) {
  for (LINE& line : lines_) {
    if (line.text == text) {
      line.repeats++;
      return false;
    }
  }
  // An overflowing line is not remembered, so the same one met three times adds 3 here.
  if (lines_.size() >= max_lines_) {
    overflow_++;
    return false;
  }
  lines_.push_back(LINE{text, 0});
  return true;
}

void REPEAT_LOG::write(const std::string& text) {
  if (writer_) {
    writer_(text.c_str());
  } else {
    vboxlog_msg("%s", text.c_str());
  }
}

void REPEAT_LOG::flush() {
  for (LINE& line : lines_) {
    if (line.repeats > 0) write(line.text + " (" + std::to_string(line.repeats) + " more times)");
    // The text stays in the list, so the next repeat is counted from 0 and not written as new.
    line.repeats = 0;
  }
  if (overflow_ > 0) {
    write("... " + std::to_string(overflow_) + " more lines like the above not logged");
  }
  overflow_ = 0;
}
