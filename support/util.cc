#include "support/util.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/error_numbers.h"

double dtime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// One step of quarn_sleep: whole seconds with sleep(), shorter spans with
// usleep() (which takes less than a second on every platform).
static void sleep_once(double d) {
  if (d >= 1) {
    sleep(static_cast<unsigned int>(d));
  } else {
    useconds_t us = d > 0 ? static_cast<useconds_t>(d * 1e6) : 0;
    usleep(us);
  }
}

void quarn_sleep(double seconds) {
  double target = dtime() + seconds - 0.01;
  double d = seconds;
  do {
    sleep_once(d);
    d = target - dtime();
  } while (d > 0);
}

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
  if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(x);
}
