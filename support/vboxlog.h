// The driver's log line writer.
#ifndef GK_SUPPORT_VBOXLOG_H
#define GK_SUPPORT_VBOXLOG_H

#include <stddef.h>

// Writes one line to standard error: local time "%Y-%m-%d %H:%M:%S", then
// " (<pid>): ", the formatted message and a line feed, in a single write.
// A null format writes nothing and returns 0; otherwise returns the length
// of the formatted message (as vsnprintf reports it; long messages are cut in
// the line written). Thread-safe.
int vboxlog_msg(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Writes the first `length` bytes of `text` (up to a null byte, cut to 8191
// bytes) as the message of one line, as vboxlog_msg writes its own: the text
// is data, never a format. Thread-safe.
void vboxlog_text(const char* text, size_t length);

// Called (serialised, from whichever thread logs) before each line is
// written, with the line's length: the place to cycle a log that would grow
// past its maximum. Null (the default) for none.
typedef void (*VBOXLOG_BEFORE_WRITE)(size_t line_length);
void vboxlog_set_before_write(VBOXLOG_BEFORE_WRITE hook);

#endif  // GK_SUPPORT_VBOXLOG_H
