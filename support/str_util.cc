/*
 * Trims and moves text in place, formats printf-style text into strings, and prints local times.
 * The char buffer form of strip_whitespace relies on strcpy_overlap to shift text left, and
 * format_text hands its arguments to vformat_text.
 */
#include "support/str_util.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

bool is_ascii_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int strip_whitespace(char* s) {
  if (!s) return 0;
  size_t lead = 0;
  while (s[lead] && is_ascii_space(static_cast<unsigned char>(s[lead]))) lead++;
  // The leading part goes first, so the length measured next is that of the shifted text.
  if (lead) strcpy_overlap(s, s + lead);
  size_t n = strlen(s);
  while (n > 0 && is_ascii_space(static_cast<unsigned char>(s[n - 1]))) n--;
  s[n] = '\0';
  return static_cast<int>(n);
}

void strip_whitespace(std::string& s) {
  size_t lead = 0;
  while (lead < s.size() && is_ascii_space(static_cast<unsigned char>(s[lead]))) lead++;
  s.erase(0, lead);
  size_t n = s.size();
  while (n > 0 && is_ascii_space(static_cast<unsigned char>(s[n - 1]))) n--;
  s.resize(n);
}

void strcpy_overlap(char* dst, const char* src) {
  while ((*dst++ = *src++) != '\0') {
  }
}

const char* time_to_string(double t) {
  static char buf[100];
  if (t == 0) return "---";
  time_t secs = static_cast<time_t>(t);
  struct tm tmv;
  if (!localtime_r(&secs, &tmv) || strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tmv) == 0) {
    buf[0] = '\0';
  }
  return buf;
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat_text(format, args);
  va_end(args);
  return text;
}

std::string vformat_text(const char* format, va_list args) {
  va_list again;
  // A va_list can be walked only once, so the measuring pass and the writing pass each get their
  // own copy.
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string text;
  if (n > 0) {
    // One byte more for the NUL that vsnprintf writes, cut off again below: "abc" measures 3, is
    // written into 4 and ends as 3.
    text.resize(static_cast<size_t>(n) + 1);
    va_copy(again, args);
    vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(n));
  }
  return text;
}
