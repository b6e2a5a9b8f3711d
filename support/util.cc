/*
 * Thin wrappers over the installed environment's clock and sleep, signal-based process probes, and
 * guards for doubles that may be infinite or NaN.
 */
#include "support/util.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <unistd.h>

#include "support/env.h"
#include "support/error_numbers.h"

double dtime() { return env().wall_time(); }

void quarn_sleep(double seconds) { env().sleep(seconds); }

int kill_program(int pid) {
  // 0 and negative IDs address process groups or every process.
  if (pid <= 0) return ERR_KILL;
  if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
  return ERR_KILL;
}

bool process_exists(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) == 0) return true;
  // A refusal such as EPERM still proves that the process is there.
  return errno != ESRCH;
}

bool quarn_is_finite(double x) { return isfinite(x) != 0; }

double quarn_finite_or_zero(double x) { return isfinite(x) ? x : 0; }

int whole_int(double x) {
  // NaN fails both comparisons below and would reach the cast, whose result is then undefined.
  if (isnan(x)) return 0;
  if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(x);
}
