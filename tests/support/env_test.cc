#include "support/env.h"

#include <gtest/gtest.h>

#include "support/filesys.h"
#include "support/util.h"
#include "testkit/manual_env.h"

namespace {

// A clock pair that moves only when slept on: the monotonic clock by the
// time slept, the wall clock too, but stepped back a minute at the first nap
// (an NTP correction or a user setting the clock).
struct SteppedClocks {
  double mono = 1000;
  double wall = 1.7e9;
  bool stepped = false;
  void pass(double seconds) {
    if (seconds > 0) {
      mono += seconds;
      wall += seconds;
    }
    if (!stepped) {
      wall -= 60;
      stepped = true;
    }
  }
};

SteppedClocks* clocks = nullptr;
double mono_clock() { return clocks->mono; }
double wall_clock() { return clocks->wall; }
void nap(double seconds) { clocks->pass(seconds < 0.25 ? seconds : 0.25); }

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override { clocks = &c_; }
  void TearDown() override {
    install_env(nullptr);
    clocks = nullptr;
  }
  SteppedClocks c_;
};

TEST_F(EnvTest, SleepLastsItsTimeWhateverTheWallClockDoes) {
  // Measured on the wall clock a sleep of 1 s lasts 61 s after the step;
  // measured on the monotonic clock it lasts its second.
  struct Case {
    double seconds;
    double (*clock)();
    double lasts;  // monotonic seconds
  } cases[] = {
      {1.0, mono_clock, 0.99},
      {0.0, mono_clock, 0},
      {-1.0, mono_clock, 0},
      {1.0, wall_clock, 60.99},  // the stall the program must not have
  };
  for (const Case& k : cases) {
    c_ = SteppedClocks();
    sleep_measured(k.seconds, k.clock, nap);
    EXPECT_NEAR(c_.mono - 1000, k.lasts, 0.011) << k.seconds;
  }
}

TEST_F(EnvTest, WaitsOfTheProgramFollowTheInstalledEnvsMonotonicClock) {
  testkit::ManualEnv stepped;
  install_env(&stepped);
  EXPECT_EQ(&env(), &stepped);
  // Every wait measures with steady_time(), so a wall-clock step back
  // between two readings does not lengthen it; stored times still come from
  // the wall clock.
  stepped.step_wall(-60);
  double start = steady_time();
  double wall_start = dtime();
  quarn_sleep(2.0);
  EXPECT_DOUBLE_EQ(steady_time() - start, 2.0);
  EXPECT_DOUBLE_EQ(dtime() - wall_start, -58.0);
  install_env(nullptr);
  EXPECT_EQ(&env(), &system_env());
}

TEST_F(EnvTest, SystemClockMovesForwardWithSleeps) {
  Env& e = system_env();
  double start = e.now();
  double wall = e.wall_time();
  e.sleep(0.05);
  EXPECT_GE(e.now() - start, 0.04);
  EXPECT_GE(e.wall_time(), wall);
  EXPECT_GT(wall, 1.6e9);
}

}  // namespace
