// A day in an hour: one job of 24 hours of its own time, supervised on the
// stand-ins by the program on a clock 24 times faster (the end-to-end
// suite's scaled clock), with a chatty guest, a checkpoint every 10 minutes
// and a suspension and resumption every hour. Per hour of job time it samples
// peak resident memory, the job log's size ("stderr.txt" and its archive) and
// the VBoxManage calls; the figures say whether memory stays flat after the
// first hour, the log within its bound, and what the calls come to. Linux
// only.
#ifndef GK_BENCH_DAY_BENCH_H
#define GK_BENCH_DAY_BENCH_H

#include <vector>

#include "bench_tools.h"
#include "job_run.h"

// `paths.guestkeeper` is the program on the faster clock (day_guestkeeper);
// `hours` of job time (24 for the day), `speed` the clock's factor.
std::vector<Row> day_figures(const BenchPaths& paths, int hours, double speed);

#endif  // GK_BENCH_DAY_BENCH_H
