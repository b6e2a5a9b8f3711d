/*
 * Formats the table's figures and runs helper processes beside a benchmark: a child that does
 * nothing but sleep, and strace counting one thread's calls. Each start function forks and returns
 * the child's ID; the matching stop or finish function signals that child and reaps it. A fork's
 * -1 can be handed on, since both of those check for it.
 */
#include "bench_tools.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "job_run.h"

std::string fmt(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string verdict(bool ok) { return ok ? "pass" : "FAIL"; }

// Only async-signal-safe calls after the fork (the benchmark runs threads).
// nanosleep is glibc's clock_nanosleep on the real-time clock, and exists on
// every system the benchmark builds on.
pid_t start_bare_loop(double period) {
  // Read before the fork: a child asking later could already have a new parent and would then
  // never see it change.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    struct timespec tick;
    tick.tv_sec = static_cast<time_t>(period);
    tick.tv_nsec = static_cast<long>((period - static_cast<double>(tick.tv_sec)) * 1e9);
    while (getppid() == parent) nanosleep(&tick, nullptr);
    _exit(0);
  }
  return pid;
}

void stop_bare_loop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

pid_t start_syscall_count(pid_t tid, const std::string& out) {
  const std::string id = std::to_string(tid);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("strace", "strace", "-qq", "-c", "-p", id.c_str(), "-o", out.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when exec fails, for example because strace is not on PATH.
    _exit(127);
  }
  return pid;
}

long finish_syscall_count(pid_t tracer, const std::string& out) {
  if (tracer <= 0) return -1;
  kill(tracer, SIGINT);
  int status = 0;
  waitpid(tracer, &status, 0);
  const std::string summary = read_file(out);
  size_t at = summary.rfind(" total");
  if (at == std::string::npos) return -1;
  size_t line = summary.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  // "100.00    0.007885          40       195        30 total": the calls
  // are the fourth column.
  double pct = 0, secs = 0;
  long usecs = 0, calls = -1;
  if (sscanf(summary.c_str() + line, "%lf %lf %ld %ld", &pct, &secs, &usecs, &calls) != 4)
    return -1;
  return calls;
}
