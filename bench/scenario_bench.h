// What supervision costs in each of the situations a volunteer's host sees:
// a steady job, a paused VM, a guest logging a line a second and one logging
// 1 MB a second into VBox.log, 500 files in "shared", and ten jobs at once.
// For each: VBoxManage calls per hour, the program's own CPU per thread
// beside a bare 10 Hz sleep loop sampled in the same windows (median and
// range over the windows), system calls of the main thread per pass, and
// peak resident memory. Linux only.
#ifndef GK_BENCH_SCENARIO_BENCH_H
#define GK_BENCH_SCENARIO_BENCH_H

#include <string>
#include <vector>

#include "bench_tools.h"
#include "job_run.h"

struct ScenarioPlan {
  int windows = 5;              // CPU windows per scenario (at least five)
  double window_seconds = 30;   // length of each
  double warm_seconds = 25;     // start-up left out before the first window
  double syscall_seconds = 15;  // the strace count after the last window
  // One scenario after another (the ten jobs still together), so that no
  // other scenario's job, guest or tracer shares the host during the
  // windows: a job on a host of its own. Side by side otherwise.
  bool one_at_a_time = false;
  // Only the scenarios whose name starts with this (all when empty).
  std::string only;
};

// Runs every scenario as the plan says; their rows in a fixed order.
std::vector<Row> scenario_figures(const BenchPaths& paths, const ScenarioPlan& plan);

#endif  // GK_BENCH_SCENARIO_BENCH_H
