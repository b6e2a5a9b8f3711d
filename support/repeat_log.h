// A log that writes a repeated line once: the first time a line is met it
// goes to the log (vboxlog_msg, or the writer given: the runtime's own lines
// carry another prefix); repeats are only counted, and flush()
// writes one line per repeated text with its count. At most `max_lines`
// distinct lines are remembered (memory stays bounded whatever the input);
// further distinct lines are counted together and summed up by flush().
// One thread at a time per object.
#ifndef GK_SUPPORT_REPEAT_LOG_H
#define GK_SUPPORT_REPEAT_LOG_H

#include <stddef.h>

#include <string>
#include <vector>

// A writer for the library's own lines: time_to_string of now, ": ", the
// line, to standard error.
void timed_stderr_line(const char* line);

// A writer of the line alone to standard error.
void plain_stderr_line(const char* line);

class REPEAT_LOG {
 public:
  // Writes one line of the log, without its line feed.
  typedef void (*WRITER)(const char* line);

  explicit REPEAT_LOG(size_t max_lines = 32, WRITER writer = nullptr)
      : max_lines_(max_lines), writer_(writer) {}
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
  // The same count for a message that the caller writes itself (one longer
  // than a line, say): `format` gives its short form. True the first time
  // (the caller then writes the message), false when only counted; flush()
  // names the repeats by the short form.
  bool first(const char* format, ...)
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
  // Remembers `text`; true when it is new (and room was left for it).
  bool count(const std::string& text);
  void write(const std::string& text);

  size_t max_lines_;
  WRITER writer_;
  std::vector<LINE> lines_;
  long overflow_ = 0;
};

#endif  // GK_SUPPORT_REPEAT_LOG_H
