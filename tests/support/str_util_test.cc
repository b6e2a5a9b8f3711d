#include "support/str_util.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

namespace {

TEST(StrUtil, StripWhitespaceTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t abc \n", "abc"},  {"   ", ""},          {"", ""}, {"a b", "a b"},
      {"\v\f\rx\r\f\v", "x"}, {"x \xa0", "x \xa0"},  // a high byte is never stripped
      {"\xa0 x", "\xa0 x"},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(strip_whitespace(&buf[0]), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    std::string s = c.in;
    strip_whitespace(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(StrUtil, StrcpyOverlapMovesLeft) {
  char buf[] = "xxxhello";
  strcpy_overlap(buf, buf + 3);
  EXPECT_STREQ(buf, "hello");
}

// format_text is not held to a buffer: a long value comes out whole.
TEST(StrUtil, FormatTextTakesWhatTheValuesNeed) {
  const std::string long_value(5000, 'x');
  EXPECT_EQ(format_text("<%s>", long_value.c_str()), "<" + long_value + ">");
  EXPECT_EQ(format_text("%d-%s", 42, "a"), "42-a");
  EXPECT_EQ(format_text("%s", ""), "");
}

TEST(StrUtil, TimeToString) {
  EXPECT_STREQ(time_to_string(0), "---");
  // Compare with the local time of the same moment, whatever the zone.
  time_t t = 1457186829;
  struct tm tmv;
  localtime_r(&t, &tmv);
  char want[100];
  strftime(want, sizeof(want), "%d-%b-%Y %H:%M:%S", &tmv);
  EXPECT_STREQ(time_to_string(1457186829.9), want);
}

}  // namespace
