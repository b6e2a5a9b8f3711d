/*
 * Captures stderr around vboxlog_msg and checks the line written and the value returned, which
 * counts the message alone, without prefix or newline.
 */
#include "support/vboxlog.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

TEST(Vboxlog, LineFormat) {
  testing::internal::CaptureStderr();
  int n = vboxlog_msg("Detected: %s %d", "VirtualBox", 7);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, static_cast<int>(strlen("Detected: VirtualBox 7")));
  int y, mo, d, h, mi, s, pid, used = 0;
  ASSERT_EQ(sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d (%d): %n", &y, &mo, &d, &h, &mi, &s, &pid,
                   &used),
            7)
      << line;
  EXPECT_EQ(line.substr(0, 20)[4], '-');
  EXPECT_EQ(pid, static_cast<int>(getpid()));
  EXPECT_EQ(line.substr(used), "Detected: VirtualBox 7\n");
  // The date takes 10 characters, the space 1 and the time 8, so " (" starts at index 19.
  EXPECT_EQ(line.find(" ("), 19u);
}

TEST(Vboxlog, NullFormatWritesNothing) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(vboxlog_msg(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Vboxlog, LongMessageIsCutNotOverrun) {
  std::string big(20000, 'm');
  testing::internal::CaptureStderr();
  // The return value is the uncut length, as with snprintf, although the line written stays below
  // 9000.
  EXPECT_EQ(vboxlog_msg("%s", big.c_str()), 20000);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.back(), '\n');
  EXPECT_LT(line.size(), 9000u);
}

}  // namespace
