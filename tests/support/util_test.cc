#include "support/util.h"

#include <gtest/gtest.h>
#include <limits.h>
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

TEST(Util, RoundingsAgreeWithTheMathLibrary) {
  // Each case against ceil, floor and lround, including halves, negatives,
  // the last fractions below 2^52 and the values that are whole already.
  const double cases[] = {0.0,   0.3,   0.5,   0.5000000000000001, 0.49999999999999994,
                          1.0,   1.5,   2.5,   -0.3,               -0.5,
                          -1.5,  -2.5,  7e-300, 1024.0001,         123456.789,
                          4503599627370495.5, -4503599627370495.5, 4503599627370496.0,
                          9007199254740993.0, -1e300};
  for (double x : cases) {
    EXPECT_EQ(round_up(x), ceil(x)) << x;
    EXPECT_EQ(round_down(x), floor(x)) << x;
    if (fabs(x) < 1e9) {
      EXPECT_EQ(nearest_int(x), lround(x)) << x;
    }
  }
  EXPECT_TRUE(isnan(round_up(NAN)));
  EXPECT_TRUE(isnan(round_down(NAN)));
  EXPECT_EQ(round_up(INFINITY), INFINITY);
  EXPECT_EQ(round_down(-INFINITY), -INFINITY);
  // Held to int as whole_int is.
  EXPECT_EQ(nearest_int(NAN), 0);
  EXPECT_EQ(nearest_int(1e12), INT_MAX);
  EXPECT_EQ(nearest_int(-1e300), INT_MIN);
  EXPECT_EQ(nearest_int(2147483646.6), INT_MAX);
}

}  // namespace
