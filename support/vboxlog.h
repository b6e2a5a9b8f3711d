// The driver's log line writer.
#ifndef GK_SUPPORT_VBOXLOG_H
#define GK_SUPPORT_VBOXLOG_H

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

#endif  // GK_SUPPORT_VBOXLOG_H
