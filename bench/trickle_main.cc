// How fast the guest's trickles reach the client: one job on the stand-ins,
// with a client that takes each notice at once, measures
// - the time from a trickle's write into "shared" to its notice on the
//   client's side, for a trickle written while the loop is idle (it is
//   found by the scan every tenth pass), and for one written while the loop
//   still follows the guest (a trickle shortly after the one before);
// - the hand-over throughput: trickles per second while a backlog of twenty,
//   written at once, goes out.
//
//   bench_trickle --tools-bin DIR --guestkeeper PATH [--quick]
//
// Figures go to standard output as tab-separated cells (figure, measured,
// reference, ratio, target, verdict), as bench_supervise prints them;
// progress to standard error.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "job_run.h"
#include "proc_sample.h"

namespace {

const int kBacklog = 20;

std::string name_of(const char* prefix, int i) {
  char name[16];
  snprintf(name, sizeof(name), "%s%02d", prefix, i);
  return name;
}

// Writes a guest file whole (a temporary name renamed), as a guest's
// writer that never shows half a file.
void guest_writes(const JobRun& run, const std::string& name, const std::string& text) {
  const std::string path = run.slot() + "/shared/" + name;
  testkit::write_file(path + ".part", text);
  rename((path + ".part").c_str(), path.c_str());
}

// The record time of the client's first notice-taking of a trickle holding
// `body`, or -1.
double taken_at(const std::vector<RecordEvent>& events, const std::string& body) {
  const RecordEvent* e = JobRun::find(events, "trickle_up_file", body);
  return e ? e->time : -1;
}

// The steps of the measurement, taken from the run's tick.
struct Plan {
  explicit Plan(JobRun& r, int idle, int following) : run(r), idle_probes(idle), follow_probes(following) {}
  JobRun& run;
  int idle_probes, follow_probes;
  int step = 0;              // probes written so far
  double next_write = -1;    // when the next probe is due (-1: once the loop runs)
  double written_at = 0;     // when the probe waiting for its notice was written
  bool waiting = false;
  bool backlog_written = false;
  bool done_written = false;
  double backlog_at = 0;
  std::vector<double> idle_latency, follow_latency;

  void tick(double t);
  void probe(double t);
};

void Plan::probe(double t) {
  if (waiting) {
    double at = taken_at(run.events(), "probe " + std::to_string(step) + "\\n");
    if (at < 0) return;
    waiting = false;
    (step <= idle_probes ? idle_latency : follow_latency).push_back(at - written_at);
    // Idle probes wait out the loop's following of the guest (ten passes)
    // and fall at changing phases of the ten-pass scan; the others come
    // while it still follows.
    next_write = t + (step < idle_probes ? 12.0 + 1.7 * step : 2.0);
    return;
  }
  if (t < next_write) return;
  step++;
  written_at = t;
  waiting = true;
  guest_writes(run, "probe", "probe " + std::to_string(step) + "\n");
}

void Plan::tick(double t) {
  if (next_write < 0) {
    if (read_file(run.slot() + "/stderr.txt").find("Preference change detected") ==
        std::string::npos) {
      return;
    }
    next_write = t + 3;
  }
  if (step < idle_probes + follow_probes || waiting) return probe(t);
  if (!backlog_written) {
    backlog_written = true;
    backlog_at = t;
    for (int i = 0; i < kBacklog; i++) {
      guest_writes(run, name_of("b", i), "backlog " + std::to_string(i) + "\n");
    }
    return;
  }
  if (!done_written && taken_at(run.events(), "backlog " + std::to_string(kBacklog - 1)) >= 0) {
    done_written = true;
    guest_writes(run, "done", "0\n0\n");
  }
}

std::string fmt(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

void row(const std::string& figure, const std::string& measured, const std::string& target = "") {
  printf("%s\t%s\t\t\t%s\t\n", figure.c_str(), measured.c_str(), target.c_str());
}

void latency_row(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  row(what, fmt("%.2f s mean", sum / static_cast<double>(v.size())) +
                fmt(" (%.2f", v.front()) + fmt("..%.2f s", v.back()) +
                fmt(", %.0f trickles)", static_cast<double>(v.size())));
}

}  // namespace

int main(int argc, char** argv) {
  BenchPaths paths;
  bool quick = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--tools-bin" && i + 1 < argc) paths.tools_bin = argv[++i];
    else if (a == "--guestkeeper" && i + 1 < argc) paths.guestkeeper = argv[++i];
    else if (a == "--quick") quick = true;
    else {
      fprintf(stderr, "usage: bench_trickle --tools-bin DIR --guestkeeper PATH [--quick]\n");
      return 2;
    }
  }
  if (paths.tools_bin.empty() || paths.guestkeeper.empty()) {
    fprintf(stderr, "usage: bench_trickle --tools-bin DIR --guestkeeper PATH [--quick]\n");
    return 2;
  }
  // The run starts in its own temporary directory.
  for (std::string* p : {&paths.tools_bin, &paths.guestkeeper}) {
    char* resolved = realpath(p->c_str(), nullptr);
    if (!resolved) {
      fprintf(stderr, "bench_trickle: %s: %s\n", p->c_str(), strerror(errno));
      return 2;
    }
    *p = resolved;
    free(resolved);
  }
  JobRun run(paths);
  std::string job =
      "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n"
      "<trickle_trigger_file>probe</trickle_trigger_file>\n";
  for (int i = 0; i < kBacklog; i++) {
    job += "<trickle_trigger_file>" + name_of("b", i) + "</trickle_trigger_file>\n";
  }
  run.job(job);
  run.vbox_conf("vm_cpu 0\nvm_lifetime 7200");
  Plan plan(run, quick ? 2 : 6, quick ? 2 : 4);
  fprintf(stderr, "bench_trickle: trickles on the stand-ins (about %s)\n",
          quick ? "a minute" : "three minutes");
  const int status = run.run({}, {}, [&plan](double t) { plan.tick(t); });
  if (status != 0 || !plan.done_written) {
    fprintf(stderr, "bench_trickle: the job did not run to its end (%d)\n%s", status,
            read_file(run.slot() + "/stderr.txt").c_str());
    return 1;
  }
  const std::vector<RecordEvent> events = run.events();
  double first = taken_at(events, "backlog 0\\n");
  double last = taken_at(events, "backlog " + std::to_string(kBacklog - 1) + "\\n");
  latency_row("trickle write to notice, loop idle (found by the tenth-pass scan)", plan.idle_latency);
  latency_row("trickle write to notice, loop following the guest", plan.follow_latency);
  if (first >= 0 && last > first) {
    row("hand-over throughput, backlog of 20, client takes each notice at once",
        fmt("%.2f trickles/s", (kBacklog - 1) / (last - first)), "about 1/s");
    row("backlog of 20: write to the last notice", fmt("%.1f s", last - (plan.backlog_at)));
  }
  return 0;
}
