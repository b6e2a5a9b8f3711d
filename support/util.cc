/*
 * Reads the clock and sleeps through env(), probes and kills processes by signal, and turns
 * doubles into ints or whole doubles. The roundings share truncated(), whose cast to long long is
 * defined only within the kAllWhole bounds they test first. nearest_int passes its result on to
 * whole_int, which clamps it to int.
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
  return errno != ESRCH;
}

bool quarn_is_finite(double x) { return isfinite(x) != 0; }

double quarn_finite_or_zero(double x) { return isfinite(x) ? x : 0; }

int whole_int(double x) {
  if (isnan(x)) return 0;
  // Clamped before the cast, which is undefined for values outside int's range.
  if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(x);
}

namespace {

// From 2^52 on every double is whole.
constexpr double kAllWhole = 4503599627370496.0;

// x truncated toward zero, for |x| < 2^52.
double truncated(double x) { return static_cast<double>(static_cast<long long>(x)); }

}  // namespace

double round_up(double x) {
  // Written negated so that NaN, which fails both comparisons, returns here too.
  if (!(x > -kAllWhole && x < kAllWhole)) return x;
  const double t = truncated(x);
  // 2.1 gives t = 2 and returns 3; -2.1 gives t = -2, already above x.
  return t < x ? t + 1 : t;
}

double round_down(double x) {
  if (!(x > -kAllWhole && x < kAllWhole)) return x;
  const double t = truncated(x);
  return t > x ? t - 1 : t;
}

int nearest_int(double x) {
  if (!(x > -kAllWhole && x < kAllWhole)) return whole_int(x);
  const double t = truncated(x);
  const double rest = x - t;  // exact: the fraction of a double is a double
  return whole_int(rest >= 0.5 ? t + 1 : rest <= -0.5 ? t - 1 : t);
}
