/*
 * Supervises a job in each of several situations and reduces what it cost to table rows.
 * scenario_figures starts one thread per job; each runs run_job, which samples the program and two
 * bare sleep loops at the same moments and counts system calls after the last window. CPU is
 * judged by the ratio to the bare loop's in the same window, so that the machine's speed and load
 * weigh on both sides. Once the threads are joined, pool merges a scenario's jobs and add_rows
 * compares the result with the limits.
 */
#include "scenario_bench.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "proc_sample.h"

namespace {

const char kJob[] =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>";
// The stand-in's VM burns no CPU of its own and outlives every run.
const char kQuietVm[] = "vm_cpu 0\nvm_lifetime 7200";

// run_job treats kTenJobs like kSteady; the ten jobs come from scenario_figures, which starts that
// many threads.
enum class Kind { kSteady, kPaused, kLineASecond, kMegabyteASecond, kSharedFiles, kTenJobs };

struct Scenario {
  Kind kind;
  const char* name;
  double calls_target;  // VBoxManage calls per hour
};

const Scenario kScenarios[] = {
    {Kind::kSteady, "steady", 12},
    {Kind::kPaused, "paused", 12},
    {Kind::kLineASecond, "guest log 1 line/s", 12},
    {Kind::kMegabyteASecond, "guest log 1 MB/s", 60},
    {Kind::kSharedFiles, "500 files in shared/", 12},
    {Kind::kTenJobs, "10 jobs at once", 12},
};

// The figures of one job over the windows.
struct JobFigures {
  std::vector<double> all, main, others;  // ratios to the bare loop, one per window
  double main_us_per_pass = 0;            // the main thread's CPU per pass, all windows
  double wake_us = 0;                     // a bare 1 Hz loop's CPU per wake-up, same windows
  double calls = 0, calls_span = 0;       // VBoxManage calls over calls_span seconds
  // -1 means not counted, which add_rows reports as a failure; 0 would be a real count.
  long syscalls = -1;
  double syscall_span = 0;
  long peak_rss_kb = 0;
  bool ok = false;
};

std::string at_time(double seconds, const char* what) { return fmt("%.2f:", seconds) + what; }

// Appends guest-log lines to the VM's log at 1 MB/s of the run's time.
struct Chatter {
  double written = 0;
  void tick(const JobRun& run, double t, double from) {
    if (t < from || run.vm_folder().empty()) return;
    // At t = 10 with from = 8, 2,000,000 bytes are due in all. Whatever earlier ticks missed is
    // made up here, and the last line may go past the mark by less than its own length.
    const double due = (t - from) * 1e6;
    if (due <= written) return;
    FILE* f = fopen((run.vm_folder() + "/Logs/VBox.log").c_str(), "a");
    if (!f) return;
    static const char kLine[] =
        "00:00:09.000000 VMMDev: Guest Log: a chatty guest's line of its own work, 100 bytes "
        "or so ...\n";
    while (written < due) {
      fputs(kLine, f);
      written += sizeof kLine - 1;
    }
    fclose(f);
  }
};

void fill_shared(const JobRun& run) {
  const std::string dir = run.slot() + "/shared";
  mkdir(dir.c_str(), 0700);
  for (int i = 0; i < 500; i++) {
    FILE* f = fopen((dir + "/data_" + std::to_string(i) + ".txt").c_str(), "w");
    if (!f) continue;
    fputs("a result file of the guest's\n", f);
    fclose(f);
  }
}

std::string guest_lines(double from, double until) {
  std::string conf;
  for (double t = from; t < until; t += 1) {
    // The newline comes first because the text is appended to kQuietVm, which does not end in one.
    conf += "\n" + fmt("at %.3f log ", t) + "guest job progress line " + fmt("%.0f", t);
  }
  return conf;
}

JobFigures run_job(const BenchPaths& paths, Kind kind, const ScenarioPlan& plan) {
  JobRun run(paths);
  run.job(kJob);
  const double windows_end = plan.warm_seconds + plan.windows * plan.window_seconds;
  // The 2 s leave time to stop strace and read its summary before the program is told to quit.
  const double end = windows_end + plan.syscall_seconds + 2;
  run.vbox_conf(std::string(kQuietVm) +
                (kind == Kind::kLineASecond ? guest_lines(5, end + 5) : std::string()));
  std::vector<std::string> args = {"--at", at_time(end, "quit")};
  if (kind == Kind::kPaused) {
    args.push_back("--at");
    args.push_back(at_time(10, "suspend"));
  }
  const pid_t bare = start_bare_loop();
  const pid_t bare_pass = start_bare_loop(1.0);
  std::vector<ProcSample> own, ref, ref_pass;
  std::vector<int> calls;
  Chatter chatter;
  bool filled = false;
  pid_t program = 0, tracer = 0;
  double traced_from = 0;
  JobFigures j;
  const std::string out = run.root() + "/syscalls.txt";
  run.run(args, {}, [&](double t) {
    if (program == 0) program = run.program_pid();
    if (kind == Kind::kMegabyteASecond) chatter.tick(run, t, 8);
    if (kind == Kind::kSharedFiles && !filled && t >= 5) fill_shared(run), filled = true;
    // The samples taken so far also number the next one. Windows lie between samples, so N windows
    // need N + 1 of them.
    const size_t k = own.size();
    if (program == 0 || k > static_cast<size_t>(plan.windows)) {
      // Tracing waits until the last window is closed, since strace slows the thread it watches
      // and would distort the CPU figures.
      if (tracer == 0 && program != 0 && t >= windows_end) {
        tracer = start_syscall_count(program, out);
        traced_from = t;
      } else if (tracer > 0 && j.syscalls < 0 && t >= traced_from + plan.syscall_seconds) {
        j.syscalls = finish_syscall_count(tracer, out);
        j.syscall_span = t - traced_from;
      }
      return;
    }
    // With a warm-up of 30 s and windows of 60 s, sample 0 is due at 30 s and sample 3 at 210 s.
    if (t < plan.warm_seconds + static_cast<double>(k) * plan.window_seconds) return;
    ProcSample a, b, c;
    // All three readings or none are kept, so own, ref, ref_pass and calls stay the same length
    // and index k means one moment in each. After a failure the next tick tries again.
    if (!sample_process(program, a) || !sample_process(bare, b) || !sample_process(bare_pass, c))
      return;
    own.push_back(a), ref.push_back(b), ref_pass.push_back(c);
    calls.push_back(run.invocations(""));
  });
  stop_bare_loop(bare);
  stop_bare_loop(bare_pass);
  if (own.size() < 2) return j;
  for (size_t k = 1; k < own.size(); k++) {
    const double b = ref[k].own_run - ref[k - 1].own_run;
    if (b <= 0) return j;
    const double all = own[k].own_run - own[k - 1].own_run;
    const double main = own[k].main_run - own[k - 1].main_run;
    // If the loop ran 20 ms in a window, the program 22 ms and its main thread 4 ms, the ratios
    // are 1.1, 0.2 and 0.9.
    j.all.push_back(all / b), j.main.push_back(main / b), j.others.push_back((all - main) / b);
  }
  const double span = own.back().when - own.front().when;
  // A pass a second.
  j.main_us_per_pass = (own.back().main_run - own.front().main_run) * 1e6 / span;
  // The 1 s loop wakes about once a second, so CPU per second is CPU per wake-up: 3 ms over 60 s
  // make 50 us.
  j.wake_us = (ref_pass.back().own_run - ref_pass.front().own_run) * 1e6 / span;
  j.calls = calls.back() - calls.front();
  j.calls_span = span;
  j.peak_rss_kb = own.back().peak_rss_kb;
  j.ok = true;
  return j;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "none";
  const auto mm = std::minmax_element(v.begin(), v.end());
  return fmt("%.2f x", median(v)) + fmt(" (%.2f", *mm.first) + fmt("-%.2f)", *mm.second);
}

// Several jobs' figures as one: their windows pooled, their sums per job.
JobFigures pool(const std::vector<JobFigures>& jobs) {
  JobFigures p;
  double n = 0;
  for (const JobFigures& j : jobs) {
    // One job without figures voids the whole scenario rather than letting the others speak for
    // it.
    if (!j.ok) return JobFigures();
    p.all.insert(p.all.end(), j.all.begin(), j.all.end());
    p.main.insert(p.main.end(), j.main.begin(), j.main.end());
    p.others.insert(p.others.end(), j.others.begin(), j.others.end());
    p.main_us_per_pass += j.main_us_per_pass;
    p.wake_us += j.wake_us;
    // Both are summed, so the rate stays that of one job: ten jobs with 1 call in 300 s each give
    // 10 in 3000 s, or 12 an hour.
    p.calls += j.calls, p.calls_span += j.calls_span;
    // The max lifts the initial -1 to 0 before the first count is added.
    if (j.syscalls >= 0) p.syscalls = std::max(p.syscalls, 0L) + j.syscalls;
    p.syscall_span += j.syscall_span;
    p.peak_rss_kb = std::max(p.peak_rss_kb, j.peak_rss_kb);
    n++;
  }
  p.main_us_per_pass /= n;
  p.wake_us /= n;
  p.ok = n > 0;
  return p;
}

void add_rows(std::vector<Row>& rows, const Scenario& s, const JobFigures& j, int windows,
              double window_seconds) {
  const std::string name = s.name;
  if (!j.ok) {
    rows.push_back({name + ": no windows measured", "", "", "", "", "FAIL"});
    return;
  }
  const double per_hour = j.calls_span > 0 ? j.calls * 3600 / j.calls_span : 0;
  // The verdict compares whole calls: 12 an hour over 600 s allows 2. Taking off 0.01 before
  // rounding up keeps a span of 600.5 s, or 2.002 calls, from allowing a third.
  rows.push_back({name + ": VBoxManage calls an hour (" + fmt("%.0f", j.calls) + " in " +
                      fmt("%.0f s)", j.calls_span),
                  fmt("%.0f /h", per_hour), "one a pass 3600 /h", fmt("%.4f", per_hour / 3600),
                  fmt("<= %.0f /h", s.calls_target),
                  verdict(j.calls <= std::ceil(s.calls_target * j.calls_span / 3600 - 0.01))});
  const std::string windows_text =
      std::to_string(windows) + " x " + fmt("%.0f s", window_seconds) + ", median (range)";
  const double all = median(j.all);
  rows.push_back({name + ": own CPU beside the bare loop (" + windows_text + ")", spread(j.all),
                  "bare 10 Hz sleep loop", fmt("%.2f", all), "<= 1.2 x",
                  verdict(all <= 1.2)});
  rows.push_back({"  main thread (" + fmt("%.0f us a pass", j.main_us_per_pass) +
                      fmt(", a bare 1 Hz wake-up %.0f us)", j.wake_us),
                  spread(j.main), "", fmt("%.2f", median(j.main)), "", ""});
  const double others = median(j.others);
  rows.push_back({"  timer thread and others", spread(j.others), "", fmt("%.2f", others),
                  "<= 1.05 x", verdict(others <= 1.05)});
  if (j.syscalls < 0 || j.syscall_span <= 0) {
    rows.push_back({"  system calls a pass, main thread", "not counted", "", "", "", "FAIL"});
  } else {
    rows.push_back({"  system calls a pass, main thread (strace -c, " +
                        fmt("%.0f s)", j.syscall_span),
                    fmt("%.1f", static_cast<double>(j.syscalls) / j.syscall_span), "", "", "", ""});
  }
  const double mib = static_cast<double>(j.peak_rss_kb) / 1024;
  rows.push_back({"  peak resident memory (VmHWM)", fmt("%.2f MiB", mib), "", "", "<= 3.50 MiB",
                  verdict(mib <= 3.5)});
}

}  // namespace

std::vector<Row> scenario_figures(const BenchPaths& paths, const ScenarioPlan& plan) {
  const size_t count = sizeof kScenarios / sizeof kScenarios[0];
  std::vector<std::vector<JobFigures>> figures(count);
  std::vector<std::thread> runs;
  auto chosen = [&plan](const Scenario& s) {
    // A prefix match: "guest log" picks both log scenarios, and an empty plan.only picks all.
    return std::string(s.name).compare(0, plan.only.size(), plan.only) == 0;
  };
  for (size_t i = 0; i < count; i++) {
    if (!chosen(kScenarios[i])) continue;
    const int jobs = kScenarios[i].kind == Kind::kTenJobs ? 10 : 1;
    // Sized before the threads start, so no element moves while they write; each thread has its
    // own, and no lock is needed.
    figures[i].resize(jobs);
    for (int k = 0; k < jobs; k++) {
      runs.emplace_back([&paths, &plan, &figures, i, k] {
        figures[i][k] = run_job(paths, kScenarios[i].kind, plan);
      });
    }
    if (plan.one_at_a_time) {
      for (std::thread& t : runs) t.join();
      runs.clear();
      fprintf(stderr, "bench_supervise: %s done\n", kScenarios[i].name);
    }
  }
  // The figures may be read only after this; with one_at_a_time the list is already empty.
  for (std::thread& t : runs) t.join();
  std::vector<Row> rows;
  for (size_t i = 0; i < count; i++) {
    if (!chosen(kScenarios[i])) continue;
    add_rows(rows, kScenarios[i], pool(figures[i]), plan.windows, plan.window_seconds);
  }
  return rows;
}
