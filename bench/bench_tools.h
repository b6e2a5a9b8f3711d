// Pieces the supervision benchmarks share: one line of the printed table,
// number formatting, the bare reference loop, and a system-call count of one
// thread with strace. Linux only.
#ifndef GK_BENCH_BENCH_TOOLS_H
#define GK_BENCH_BENCH_TOOLS_H

#include <sys/types.h>

#include <string>

// One printed figure: figure, measured, reference, ratio, target, verdict.
struct Row {
  std::string figure, measured, reference, ratio, target, verdict;
};

// `v` formatted by the printf `format` (one double).
std::string fmt(const char* format, double v);
// "pass" or "FAIL".
std::string verdict(bool ok);

// Starts a process that only sleeps `period` seconds at a time (by default a
// bare 10 Hz nanosleep loop, the wake-ups the client protocol needs and
// nothing more: the reference for the program's own CPU; at 1 s, the wake-up
// of the main thread's pass without its work). It ends once the calling
// process is gone, or with stop_bare_loop.
pid_t start_bare_loop(double period = 0.1);
void stop_bare_loop(pid_t pid);

// Starts `strace -c` on the one thread `tid` (its ID is the process's for the
// main thread; without -f no other thread or child is traced), writing its
// summary to `out`. The tracer's process ID, or -1.
pid_t start_syscall_count(pid_t tid, const std::string& out);
// Ends the count (strace writes its summary when interrupted); the number of
// calls in the summary's total line, -1 when there is none.
long finish_syscall_count(pid_t tracer, const std::string& out);

#endif  // GK_BENCH_BENCH_TOOLS_H
