// Clock, sleep and process probes, and safe double-to-int conversions and roundings.
#ifndef GK_SUPPORT_UTIL_H
#define GK_SUPPORT_UTIL_H

// Wall-clock seconds since the Unix epoch (env().wall_time()), for times that
// are stored or shown; waits and intervals use steady_time() of
// support/env.h. Thread-safe.
double dtime();

// env().sleep(seconds): measured on the monotonic clock, continuing after
// interruptions by signals until at most 10 ms before the target time; 0 or
// less returns after one zero-length sleep. Thread-safe.
void quarn_sleep(double seconds);

// Sends SIGKILL to `pid`. 0 if sent or the process no longer exists (ESRCH),
// else ERR_KILL. Refuses pid <= 0 with ERR_KILL (those would signal a whole
// process group or every process).
int kill_program(int pid);

// Whether `pid` exists: false only when signal 0 fails with ESRCH (a process
// of another user counts as existing). pid <= 0 gives false.
bool process_exists(int pid);

// Neither infinite nor NaN.
bool quarn_is_finite(double x);

// x when finite, else 0: what every number the program writes for the client
// or into a file goes through, so that no "nan" or "inf" ever appears there.
double quarn_finite_or_zero(double x);

// The whole part of x (truncated toward zero), held to the range of int, and
// 0 for NaN: counts, limits and intervals come from the client's files, the
// job file and the command line, where a value such as 1e12 must not
// overflow an int.
int whole_int(double x);

// The smallest whole number not below x, and the largest not above it (as
// ceil and floor, but without the math library: the program then never
// maps it in). NaN, the infinities and numbers past 2^52, which are whole
// already, come back as they are; a result of zero is +0.
double round_up(double x);
double round_down(double x);

// x rounded to the nearest whole number, halves away from zero (as lround),
// held to the range of int, and 0 for NaN.
int nearest_int(double x);

#endif  // GK_SUPPORT_UTIL_H
