// What the system's process table says about one live process: its own CPU
// time, the CPU time of the children it has reaped, and its peak resident
// memory. Read from /proc, so the supervision benchmarks run on Linux only.
#ifndef GK_BENCH_PROC_SAMPLE_H
#define GK_BENCH_PROC_SAMPLE_H

#include <sys/types.h>

struct ProcSample {
  double when = 0;          // wall clock (seconds since the epoch) of the reading
  double own_cpu = 0;       // user + system seconds of the process itself (clock ticks)
  double own_run = 0;       // seconds its threads ran, from the scheduler (nanoseconds)
  double main_run = 0;      // of it, the main thread's (the thread whose ID is the process's)
  double children_cpu = 0;  // user + system seconds of its reaped children
  long peak_rss_kb = 0;     // VmHWM; 0 when the process is already a zombie
  long anon_rss_kb = 0;     // RssAnon: resident memory not backed by files (no shared libraries)
};

// Reads the figures of `pid` into `out`: true on success; on failure (no such
// process) `out` is left as it was.
bool sample_process(pid_t pid, ProcSample& out);

// Wall-clock seconds since the epoch, microsecond resolution.
double wall_seconds();

#endif  // GK_BENCH_PROC_SAMPLE_H
