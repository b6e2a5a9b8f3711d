/*
 * Tests the clock, sleep, process and number helpers against the real system. The process test
 * forks a child that waits for a signal, kills it, and probes its ID before the kill and after the
 * reaping.
 */
#include "support/util.h"

#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/error_numbers.h"

namespace {

TEST(Util, DtimeIsEpochSeconds) {
  double t = dtime();
  EXPECT_GT(t, 1.6e9);
  EXPECT_LE(fabs(t - static_cast<double>(time(nullptr))), 2.0);
}

TEST(Util, SleepNeverEndsMuchEarly) {
  // The sleep may end up to 10 ms early, never more.
  struct Case {
    double seconds;
  } cases[] = {{0.05}, {0.0}, {-1.0}};
  for (const auto& c : cases) {
    double start = dtime();
    quarn_sleep(c.seconds);
    // For 0.05 s at least 0.0395 s must pass; for 0 and -1 the bound is negative, so they only
    // have to return.
    EXPECT_GE(dtime() - start, c.seconds - 0.0105) << c.seconds;
  }
}

TEST(Util, KillAndProbeAProcess) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(process_exists(child));
  EXPECT_EQ(kill_program(child), 0);
  int status = 0;
  // Until it is reaped, a killed child is a zombie that still holds its ID.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Reaped: the ID no longer exists.
  EXPECT_FALSE(process_exists(child));
  // A process that is already gone counts as killed, not as an error.
  EXPECT_EQ(kill_program(child), 0);
  // IDs that would address process groups are refused.
  EXPECT_EQ(kill_program(0), ERR_KILL);
  EXPECT_EQ(kill_program(-1), ERR_KILL);
  EXPECT_FALSE(process_exists(0));
  EXPECT_TRUE(process_exists(getpid()));
}

TEST(Util, IsFinite) {
  EXPECT_TRUE(quarn_is_finite(1.5));
  EXPECT_FALSE(quarn_is_finite(INFINITY));
  EXPECT_FALSE(quarn_is_finite(-INFINITY));
  EXPECT_FALSE(quarn_is_finite(NAN));
}

}  // namespace
