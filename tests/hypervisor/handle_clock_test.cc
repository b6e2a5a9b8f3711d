// The handle waits and measures on the installed Env: its default sleep and
// clock follow a clock that a step of the time of day does not move.
#include <gtest/gtest.h>

#include "hypervisor/vboxmanage.h"
#include "support/env.h"
#include "testkit/manual_env.h"

namespace {

TEST(HandleClock, DefaultSleepAndClockAreTheInstalledEnvsMonotonicOnes) {
  testkit::ManualEnv clock;
  install_env(&clock);
  {
    vboxmanage::VBOX_VM vm;
    // A wall-clock step back of a minute during the sleep: the stop and
    // start waits measured with clock_function() still see 5 s pass.
    clock.step_wall(-60);
    double start = vm.clock_function();
    vm.sleep_function(5.0);
    EXPECT_DOUBLE_EQ(vm.clock_function() - start, 5.0);
    EXPECT_EQ(clock.sleeps, 1);
  }
  install_env(nullptr);
}

}  // namespace
