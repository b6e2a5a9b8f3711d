// Small string utilities and local-time formatting.
#ifndef GK_SUPPORT_STR_UTIL_H
#define GK_SUPPORT_STR_UTIL_H

#include <stdarg.h>

#include <string>

// True for the ASCII white space set: space, \t, \n, \v, \f, \r. Bytes of
// value 128 or more are never white space.
bool is_ascii_space(int c);

// Removes leading and trailing ASCII white space in place; a byte of value
// 128 or more stops the stripping from either end. Returns the new length.
int strip_whitespace(char* s);
void strip_whitespace(std::string& s);

// Copies `src` with its NUL byte by byte from the front: correct when `dst`
// lies before `src` in the same buffer (moving text to the left).
void strcpy_overlap(char* dst, const char* src);

// printf into a string of whatever length the values need ("" when the
// format cannot be applied). vformat_text takes the values as a va_list,
// which it leaves for the caller to end.
std::string format_text(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string vformat_text(const char* format, va_list args);

// "---" for exactly 0, else the local time of `t` (whole seconds) as
// "%d-%b-%Y %H:%M:%S". The text lives in a static buffer overwritten by the
// next call (not thread-safe; use it at once).
const char* time_to_string(double t);

#endif  // GK_SUPPORT_STR_UTIL_H
