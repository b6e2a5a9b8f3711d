/*
 * Pins the exact text quarnerror() returns for sample codes, including the "Error N" fallback,
 * then sweeps a range to count the codes with their own text.
 */
#include "support/error_numbers.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(ErrorNumbers, TextsTable) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {ERR_XML_PARSE, "unexpected XML tag or syntax"},
      {-112, "unexpected XML tag or syntax"},
      {-139, "gets()/fgets() failedj"},
      {ERR_NOT_FOUND, "not found"},
      {ERR_TIMEOUT, "timeout"},
      {-240, "stat() failed"},
      {503, "HTTP service unavailable"},
      {-141, "Error -141"},
      {1, "Error 1"},
      {-1000, "Error -1000"},
      {static_cast<int>(0x80BB0007), "Error -2135228409"},
  };
  for (const auto& c : cases) EXPECT_STREQ(quarnerror(c.code), c.text) << c.code;
  // The fixed table: 134 negative codes between -100 and -240.
  int negative = 0;
  for (int code = -240; code <= -100; code++) {
    // The fallback prefix marks a code without a text: 7 of the 141 swept, -141 among them,
    // leaving 134.
    if (strncmp(quarnerror(code), "Error ", 6) != 0) negative++;
  }
  EXPECT_EQ(negative, 134);
}

}  // namespace
