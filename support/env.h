// The clock and the sleep of the program, behind one small interface: every
// wait and every interval is measured with now() and sleep() of the installed
// Env, a time that is stored or shown (log stamps, checkpoint, status) comes
// from wall_time(). The system's Env measures on the monotonic clock, which a
// step of the time of day (NTP, a user setting the clock) does not move.
#ifndef GK_SUPPORT_ENV_H
#define GK_SUPPORT_ENV_H

class Env {
 public:
  virtual ~Env() = default;
  // Seconds on a clock that never steps back; its origin is arbitrary (not
  // the time of day). Thread-safe and async-signal-safe in the system's Env.
  virtual double now() = 0;
  // Wall-clock seconds since the Unix epoch. Thread-safe.
  virtual double wall_time() = 0;
  // Sleeps `seconds` as measured by now(), continuing after interruptions by
  // signals until at most 10 ms before the target time; 0 or less returns
  // after one zero-length sleep. Thread-safe and async-signal-safe in the
  // system's Env.
  virtual void sleep(double seconds) = 0;
};

// The system's Env: the platform's monotonic clock, gettimeofday and nanosleep.
Env& system_env();

// The Env in use: system_env() unless install_env replaced it.
Env& env();

// Makes `e` the Env in use (nullptr: the system's again). Called before any
// thread that reads the clock starts; `e` must outlive every use.
void install_env(Env* e);

// env().now(): the clock that waits and intervals are measured on.
double steady_time();

// Sleeps `seconds` measured on `clock`, in naps taken by `nap` (which may end
// early), until at most 10 ms before the target time; 0 or less gives one nap
// of 0 s. The system's Env sleeps with this on its monotonic clock.
void sleep_measured(double seconds, double (*clock)(), void (*nap)(double));

#endif  // GK_SUPPORT_ENV_H
