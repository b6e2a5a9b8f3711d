// An Env on which time runs `speed` times faster than on the system's clock:
// now() advances `speed` seconds per real second and sleep(s) lasts s/speed
// real seconds. Installed in a test program and in the client stand-in
// alike, it lets a run that waits minutes take seconds while both sides stay
// in step (heartbeats, ticks, time limits). Wall time stays the system's.
#ifndef GK_TOOLS_SCALED_ENV_SCALED_ENV_H
#define GK_TOOLS_SCALED_ENV_SCALED_ENV_H

#include "support/env.h"

class ScaledEnv : public Env {
 public:
  // `speed` > 0; time starts at the system's monotonic time of construction.
  explicit ScaledEnv(double speed);
  double now() override;
  double wall_time() override;
  void sleep(double seconds) override;

 private:
  const double speed_;
  const double origin_;
};

#endif  // GK_TOOLS_SCALED_ENV_SCALED_ENV_H
