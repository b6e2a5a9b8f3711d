/*
 * Captures what the logging functions write to standard error and checks the line's form: local
 * time, process ID in parentheses, message, newline. Formatted messages go through vboxlog_msg,
 * and ready-made text goes through vboxlog_text, which must not interpret percent signs. A forked
 * child logs into a pipe to show that the ID is looked up for the process that writes.
 */
#include "support/vboxlog.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/env.h"

namespace {

TEST(Vboxlog, LineFormat) {
  testing::internal::CaptureStderr();
  int n = vboxlog_msg("Detected: %s %d", "VirtualBox", 7);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, static_cast<int>(strlen("Detected: VirtualBox 7")));
  int y, mo, d, h, mi, s, pid, used = 0;
  // The %n does not count as a conversion, hence 7 and not 8; it stores in used the offset where
  // the message begins.
  ASSERT_EQ(sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d (%d): %n", &y, &mo, &d, &h, &mi, &s, &pid,
                   &used),
            7)
      << line;
  EXPECT_EQ(line.substr(0, 20)[4], '-');
  EXPECT_EQ(pid, static_cast<int>(getpid()));
  EXPECT_EQ(line.substr(used), "Detected: VirtualBox 7\n");
  // A stamp such as 2024-01-02 03:04:05 is 19 characters long, so the space before the ID is at
  // index 19.
  EXPECT_EQ(line.find(" ("), 19u);
}

// The stamp is the local time as strftime writes it, the ID the process's
// own, also in a child forked after the parent logged.
TEST(Vboxlog, StampIsTheLocalTimeAndTheIdTheWritersOwn) {
  auto stamp = [](double when) {
    const time_t t = static_cast<time_t>(when);
    struct tm local;
    char text[64] = "";
    if (localtime_r(&t, &local)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text);
  };
  const double before = env().wall_time();
  testing::internal::CaptureStderr();
  vboxlog_msg("from the parent");
  const std::string line = testing::internal::GetCapturedStderr();
  const double after = env().wall_time();
  const std::string written = line.substr(0, line.find(" ("));
  // The second may change between the two clock readings, so the stamp of either one is accepted.
  EXPECT_TRUE(written == stamp(before) || written == stamp(after)) << line;
  EXPECT_NE(line.find(" (" + std::to_string(getpid()) + "): from the parent\n"), std::string::npos)
      << line;

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 2);
    vboxlog_msg("from the child");
    // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
    // test process.
    _exit(0);
  }
  // The parent must give up its own write end, or the read loop below would wait forever instead
  // of seeing the end once the child exits.
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_NE(text.find(" (" + std::to_string(child) + "): from the child\n"), std::string::npos)
      << text;
}

// A text is written as it is, up to a null byte and cut as a message is.
TEST(Vboxlog, TextIsWrittenAsData) {
  const std::string big(20000, 't');
  const struct {
    std::string text;
    std::string written;
  } kCases[] = {
      {"Guest Log: 50% done %s %n", "Guest Log: 50% done %s %n"},
      {std::string("before\0after", 12), "before"},
      {"", ""},
      {big, big.substr(0, 8191)},
  };
  for (const auto& c : kCases) {
    testing::internal::CaptureStderr();
    vboxlog_text(c.text.data(), c.text.size());
    const std::string line = testing::internal::GetCapturedStderr();
    // The first "): " closes the process ID, so the message starts three characters further on.
    const size_t message = line.find("): ");
    ASSERT_NE(message, std::string::npos) << line;
    EXPECT_EQ(line.substr(message + 3), c.written + "\n");
  }
}

TEST(Vboxlog, NullFormatWritesNothing) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(vboxlog_msg(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Vboxlog, LongMessageIsCutNotOverrun) {
  std::string big(20000, 'm');
  testing::internal::CaptureStderr();
  // The result is the full formatted length, as with snprintf, even though fewer characters are
  // written.
  EXPECT_EQ(vboxlog_msg("%s", big.c_str()), 20000);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.back(), '\n');
  EXPECT_LT(line.size(), 9000u);
}

}  // namespace
