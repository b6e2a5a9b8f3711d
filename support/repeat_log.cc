#include "support/repeat_log.h"

#include <stdarg.h>
#include <stdio.h>

#include "support/vboxlog.h"

bool REPEAT_LOG::msg(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  for (LINE& line : lines_) {
    if (line.text == text) {
      line.repeats++;
      return false;
    }
  }
  if (lines_.size() >= max_lines_) {
    overflow_++;
    return false;
  }
  lines_.push_back(LINE{text, 0});
  vboxlog_msg("%s", text);
  return true;
}

void REPEAT_LOG::flush() {
  for (LINE& line : lines_) {
    if (line.repeats > 0) vboxlog_msg("%s (%ld more times)", line.text.c_str(), line.repeats);
    line.repeats = 0;
  }
  if (overflow_ > 0) vboxlog_msg("... %ld more lines like the above not logged", overflow_);
  overflow_ = 0;
}
