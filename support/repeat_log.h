// A driver log that writes a repeated line once: the first time a line is
// met it goes to the log (vboxlog_msg); repeats are only counted, and flush()
// writes one line per repeated text with its count. At most `max_lines`
// distinct lines are remembered (memory stays bounded whatever the input);
// further distinct lines are counted together and summed up by flush().
// One thread at a time per object.
#ifndef GK_SUPPORT_REPEAT_LOG_H
#define GK_SUPPORT_REPEAT_LOG_H

#include <stddef.h>

#include <string>
#include <vector>

class REPEAT_LOG {
 public:
  explicit REPEAT_LOG(size_t max_lines = 32) : max_lines_(max_lines) {}
  ~REPEAT_LOG() { flush(); }
  REPEAT_LOG(const REPEAT_LOG&) = delete;
  REPEAT_LOG& operator=(const REPEAT_LOG&) = delete;

  // Formats the line (cut at 1023 bytes); true when it was written now,
  // false when it was only counted.
  bool msg(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // Writes "<line> (N more times)" for each line met again since the last
  // flush and "... N more lines not logged" for the overflow, then forgets
  // the counts (the lines stay remembered: a later repeat is counted again).
  void flush();

 private:
  struct LINE {
    std::string text;
    long repeats;
  };
  size_t max_lines_;
  std::vector<LINE> lines_;
  long overflow_ = 0;
};

#endif  // GK_SUPPORT_REPEAT_LOG_H
