// An Env whose clocks move only when slept on, for tests of waits: sleep(s)
// advances the monotonic clock and the wall clock by s at once (no real
// time passes); step_wall() moves the wall clock alone, as NTP or a user
// setting the time would. Install it with install_env() and give the
// system's back (install_env(nullptr)) before it goes. Main thread only.
#ifndef GK_TESTS_TESTKIT_MANUAL_ENV_H
#define GK_TESTS_TESTKIT_MANUAL_ENV_H

#include <vector>

#include "support/env.h"

namespace testkit {

class ManualEnv : public Env {
 public:
  double now() override { return mono; }
  double wall_time() override { return wall; }
  void sleep(double seconds) override {
    ++sleeps;
    slept.push_back(seconds);
    if (seconds > 0) {
      mono += seconds;
      wall += seconds;
    }
    if (step_at_next_sleep != 0) {
      wall += step_at_next_sleep;
      step_at_next_sleep = 0;
    }
  }
  // Moves the wall clock by `seconds` (negative: back) after the next sleep.
  void step_wall(double seconds) { step_at_next_sleep = seconds; }

  double mono = 1000;
  double wall = 1.7e9;
  int sleeps = 0;
  std::vector<double> slept;  // every sleep's request, in order

 private:
  double step_at_next_sleep = 0;
};

// A ManualEnv that is the Env in use for as long as it lives.
class ScopedManualEnv : public ManualEnv {
 public:
  ScopedManualEnv() { install_env(this); }
  ~ScopedManualEnv() override { install_env(nullptr); }
  ScopedManualEnv(const ScopedManualEnv&) = delete;
  ScopedManualEnv& operator=(const ScopedManualEnv&) = delete;
};

}  // namespace testkit

#endif  // GK_TESTS_TESTKIT_MANUAL_ENV_H
