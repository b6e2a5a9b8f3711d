/*
 * Runs one job for a whole simulated day under JobRun and turns what it saw into table rows. The
 * lambda given to run() does the work during the run: it converts elapsed seconds to job time,
 * feeds the VM's log, follows the job log's size and takes one sample at the end of an hour. Once
 * run() has returned, the samples are compared with each other: first against last for memory,
 * neighbour against neighbour for calls.
 */
#include "day_bench.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "proc_sample.h"

namespace {

const char kJob[] =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n"
    "<minimum_checkpoint_interval>600</minimum_checkpoint_interval>";
const char kQuietVm[] = "vm_cpu 0\nvm_lifetime 200000";
// The job log's bound: "stderr.txt" is cycled into "stderr.old" at 2 MiB.
const double kJobLogBound = 2 * 2 * 1024 * 1024;

double file_size(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? static_cast<double>(sb.st_size) : 0;
}

// What one hour of job time ended with.
struct Hour {
  long peak_rss_kb = 0, anon_rss_kb = 0;
  double job_log = 0;  // bytes of "stderr.txt" and "stderr.old"
  // Running totals since the job began; day_figures subtracts neighbouring hours to get an hour's
  // own count.
  int calls = 0, queries = 0;
};

std::string client_time(double seconds, const char* what) {
  return fmt("%.0f:", seconds) + what;
}

// The guest's lines, written into the VM's log as VirtualBox copies them:
// one a second of job time.
void chatter(const JobRun& run, double job_seconds, double& written) {
  // written is the next second due and is kept by the caller between ticks. If the log can't be
  // opened it stays put, and the missed lines are written at a later tick.
  if (run.vm_folder().empty() || job_seconds <= written) return;
  FILE* f = fopen((run.vm_folder() + "/Logs/VBox.log").c_str(), "a");
  if (!f) return;
  for (; written < job_seconds; written += 1) {
    // VirtualBox's stamps count from the VM process's start.
    const long s = static_cast<long>(written);
    fprintf(f, "%02ld:%02ld:%02ld.000000 VMMDev: Guest Log: job step %ld of the day's work\n",
            s / 3600, s / 60 % 60, s % 60, s);
  }
  fclose(f);
}

}  // namespace

std::vector<Row> day_figures(const BenchPaths& paths, int hours, double speed) {
  JobRun run(paths);
  run.job(kJob);
  run.vbox_conf(kQuietVm);
  const double day = hours * 3600.0;
  std::vector<std::string> args = {"--speed", fmt("%g", speed), "--time-limit",
                                   fmt("%.0f", day + 3600), "--at", client_time(day, "quit")};
  // The first hour stays undisturbed; after that h = 1 gives a suspend at 4800 s and a resume at
  // 4860 s.
  for (int h = 1; h < hours; h++) {
    args.push_back("--at");
    args.push_back(client_time(h * 3600.0 + 1200, "suspend"));
    args.push_back("--at");
    args.push_back(client_time(h * 3600.0 + 1260, "resume"));
  }
  std::vector<Hour> ends;
  pid_t program = 0;
  double written = 0, log_peak = 0, next_log_look = 0;
  run.run(args, {}, [&](double t) {
    const double job = t * speed;
    if (program == 0) program = run.program_pid();
    chatter(run, job, written);
    if (t >= next_log_look) {
      next_log_look = t + 1;
      log_peak = std::max(log_peak, file_size(run.slot() + "/stderr.txt") +
                                        file_size(run.slot() + "/stderr.old"));
    }
    // With two samples held, the next is due at job second 10800. The last hour gets none, because
    // the quit falls at its end: 24 hours give at most 23 samples. A failed reading below adds
    // nothing, so the next tick tries again.
    if (program == 0 || job < (ends.size() + 1) * 3600.0 || ends.size() >= size_t(hours) - 1) return;
    ProcSample p;
    if (!sample_process(program, p)) return;
    Hour h;
    h.peak_rss_kb = p.peak_rss_kb, h.anon_rss_kb = p.anon_rss_kb;
    h.job_log = log_peak;
    h.calls = run.invocations(""), h.queries = run.invocations("showvminfo");
    ends.push_back(h);
  });
  std::vector<Row> rows;
  const std::string title = "a day in an hour (" + std::to_string(hours) + " h of job time, x" +
                            fmt("%g clock)", speed);
  // Growth and the hourly differences both need two samples, so a run must be at least three hours
  // long.
  if (ends.size() < 2) {
    rows.push_back({title, "too few hours sampled", "", "", "", "FAIL"});
    return rows;
  }
  const Hour& first = ends.front();
  const Hour& last = ends.back();
  const double growth =
      static_cast<double>(last.peak_rss_kb) / static_cast<double>(first.peak_rss_kb) - 1;
  rows.push_back({title + ": peak RSS after the first hour, at the end",
                  fmt("%.2f MiB", last.peak_rss_kb / 1024.0),
                  fmt("first hour %.2f MiB", first.peak_rss_kb / 1024.0),
                  fmt("+%.1f %%", growth * 100), "<= +5 %", verdict(growth <= 0.05)});
  rows.push_back({"  RssAnon after the first hour, at the end",
                  fmt("%.2f MiB", last.anon_rss_kb / 1024.0),
                  fmt("first hour %.2f MiB", first.anon_rss_kb / 1024.0), "", "", ""});
  rows.push_back({"  job log at its largest (stderr.txt + stderr.old)",
                  fmt("%.2f MiB", log_peak / 1048576), "bound 4 MiB", "", "<= 4.00 MiB",
                  verdict(log_peak <= kJobLogBound)});
  std::vector<double> calls, queries;
  // The first hour's calls, start-up included, have no earlier sample to subtract and are left
  // out.
  for (size_t i = 1; i < ends.size(); i++) {
    calls.push_back(ends[i].calls - ends[i - 1].calls);
    queries.push_back(ends[i].queries - ends[i - 1].queries);
  }
  std::sort(calls.begin(), calls.end());
  std::sort(queries.begin(), queries.end());
  // With an even count the upper of the two middle values is taken: 22 differences give index 11.
  rows.push_back({"  VBoxManage calls per hour of job time (median, range; each hour a checkpoint "
                  "every 10 min and a suspend/resume)",
                  fmt("%.0f", calls[calls.size() / 2]) + fmt(" (%.0f", calls.front()) +
                      fmt("-%.0f)", calls.back()),
                  "", "", "", ""});
  rows.push_back({"    of them state queries (showvminfo)",
                  fmt("%.0f", queries[queries.size() / 2]) + fmt(" (%.0f", queries.front()) +
                      fmt("-%.0f)", queries.back()),
                  "", "", "", ""});
  return rows;
}
