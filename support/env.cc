/*
 * Supplies the installed clock and sleep, falling back to one built-in object while the shared
 * pointer is null. Intervals come from the monotonic clock and stamps from the time of day. Long
 * sleeps are split into naps by a loop that rereads the clock after each one, so an early wake-up
 * or a capped nap only causes another round.
 */
#include "support/env.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "support/platform.h"

namespace {

// Longest single nap: keeps the seconds within time_t on 32-bit systems.
constexpr double kLongestNap = 3600;

// One nap of at most `seconds` (and kLongestNap); a signal may end it early.
void nap(double seconds) {
  struct timespec ts;
  ts.tv_sec = 0;
  ts.tv_nsec = 0;
  if (seconds > kLongestNap) seconds = kLongestNap;
  if (seconds > 0) {
    // The cast drops the fraction, which then becomes the nanoseconds: 1.25 s gives tv_sec 1 and
    // tv_nsec 250000000.
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep rejects a nanosecond field of 1000000000 or more and would return without
    // sleeping, so the field is held below that.
    if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
  }
  // The remaining time is not requested, because sleep_measured works it out from its clock; with
  // a zero timespec the call returns without a real wait.
  nanosleep(&ts, nullptr);
}

class SystemEnv : public Env {
 public:
  double now() override { return platform::monotonic_seconds(); }
  double wall_time() override {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  }
  // Both helpers are plain functions without state, so they can be passed as function pointers;
  // the clock must be the one now() reads, or the sleep would not match intervals measured by
  // callers.
  void sleep(double seconds) override { sleep_measured(seconds, platform::monotonic_seconds, nap); }
};

SystemEnv the_system_env;
// Null stands for the system's Env, so env() works before anything has been installed. The pointer
// is not owned and is never deleted here.
std::atomic<Env*> installed_env(nullptr);

}  // namespace

Env& system_env() { return the_system_env; }

Env& env() {
  // The acquire pairs with the release in install_env: a thread that sees the new pointer also
  // sees the object as it was built before being installed.
  Env* e = installed_env.load(std::memory_order_acquire);
  return e ? *e : the_system_env;
}

void install_env(Env* e) { installed_env.store(e, std::memory_order_release); }

double steady_time() { return env().now(); }

void sleep_measured(double seconds, double (*clock)(), void (*nap_for)(double)) {
  // The target is fixed once, before the first nap, so time lost between naps does not add up. The
  // 0.01 s allowance ends the loop when a nap wakes slightly early, instead of adding a tiny extra
  // one.
  double target = clock() + seconds - 0.01;
  double d = seconds;
  // The test comes after the nap, so even 0 seconds naps once. For 2 s starting at clock 100 the
  // target is 101.99; if a signal ends the first nap at 100.5, the next one is for 1.49 s. A 7200
  // s sleep takes at least two rounds, since nap stops at 3600 s.
  do {
    nap_for(d);
    d = target - clock();
  } while (d > 0);
}
