// The throttling computations of guestkeeper's control loop.
#include "wrapper/control_loop.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <climits>
#include <cmath>
#include <string>

#include "runtime/runtime_state.h"
#include "slot_dir.h"

namespace {

TEST(Throttles, CpuLimitBecomesAnExecutionCap) {
  struct Case {
    double limit;
    int expected;
  } cases[] = {{0, 100}, {0.5, 1},   {75.9, 75},     {100, 100},
               {1, 1},   {NAN, 100}, {1e12, INT_MAX}};  // never an overflowing conversion
  for (const Case& c : cases) EXPECT_EQ(cpu_usage_percentage(c.limit), c.expected) << c.limit;
}

TEST(Throttles, NetworkRateIsTheSmallerLimitSet) {
  struct Case {
    double down, up;
    int expected;
  } cases[] = {
      {102400, 0, 100}, {0, 51200, 50},     {204800, 102400, 100}, {102400, 204800, 100}, {0, 0, 0},
      {1536, 0, 1},     {3e12, 0, INT_MAX}, {0, 1e300, INT_MAX},  // held to int's range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(network_rate_kb(c.down, c.up), c.expected) << c.down << " " << c.up;
  }
}

// The periodic trickle is due once trickle_period seconds of elapsed time have
// passed since the last one (0 at the process start); its text is the
// elapsed time in a cpu_time tag. It waits while an earlier trickle has not
// been announced to the client. One sequence, since the last time is kept
// for the whole process.
TEST(PeriodicTrickle, DueByElapsedTimeSinceTheLastOne) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  struct Step {
    double elapsed, period;
    bool pending;      // an earlier trickle is not yet announced
    const char* sent;  // "trickle_up.xml" afterwards; "" = none sent
  } steps[] = {
      // A restart at twice the period sends at once.
      {7200, 3600, false, "<variety>cpu_time</variety>\n<cpu_time>7200.000000</cpu_time>"},
      {10799, 3600, false, ""},
      {10800, 3600, true, ""},  // due, but it would replace the unseen one
      {10801, 3600, false, "<variety>cpu_time</variety>\n<cpu_time>10801.000000</cpu_time>"},
      {10802, 3600, false, ""},
      // A negative period passes the test at every pass.
      {10802, -1, false, "<variety>cpu_time</variety>\n<cpu_time>10802.000000</cpu_time>"},
  };
  for (const Step& step : steps) {
    remove("trickle_up.xml");
    quarn_rt::have_new_trickle_up = step.pending;
    double elapsed = step.elapsed, period = step.period;
    check_trickle_period(elapsed, period);
    EXPECT_EQ(SlotDir::read("trickle_up.xml"), step.sent) << step.elapsed << " " << step.period;
  }
  quarn_rt::have_new_trickle_up = false;
}

}  // namespace
