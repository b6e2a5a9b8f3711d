/*
 * Runs monotonic time faster from a fixed origin: at speed 60, sleep(120) takes 2 real seconds.
 */
#include "tools/scaled_env/scaled_env.h"

ScaledEnv::ScaledEnv(double speed) : speed_(speed), origin_(system_env().now()) {}

double ScaledEnv::now() { return origin_ + (system_env().now() - origin_) * speed_; }

double ScaledEnv::wall_time() { return system_env().wall_time(); }

void ScaledEnv::sleep(double seconds) { system_env().sleep(seconds / speed_); }
