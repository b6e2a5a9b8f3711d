// What supervising a job costs: guestkeeper runs real jobs on the stand-ins
// and this program measures its own CPU time and that of the VBoxManage
// processes it starts, the system calls of its main thread and the processes
// it starts per control-loop pass, its peak resident memory, how fast it
// follows suspend and quit, and whether a pass costs more when the VM's log
// is large or the guest logs a lot; and, per scenario (scenario_bench.h),
// the calls, own CPU per thread beside a bare loop in the same windows,
// system calls a pass and peak memory.
//
//   bench_supervise --tools-bin DIR --guestkeeper PATH [--quick] [--only GROUP]
//                   [--windows N] [--window SECONDS] [--one-at-a-time] [--scenario NAME]
//
// The runs go side by side (each on its own stand-ins); every figure is
// printed on standard output as one line of tab-separated cells:
// figure, measured, reference, ratio, target, verdict. Progress goes to
// standard error. Linux only (it reads /proc and uses strace).
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_tools.h"
#include "day_bench.h"
#include "job_run.h"
#include "proc_sample.h"
#include "scenario_bench.h"
#include "spawn_trace.h"

namespace {

const char kJob[] =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>";
// The stand-in's VM burns no CPU of its own and outlives every run.
const char kQuietVm[] = "vm_cpu 0\nvm_lifetime 7200";

std::mutex log_mutex;

void progress(const char* fmt, const std::string& what, double value = 0) {
  std::lock_guard<std::mutex> lock(log_mutex);
  fprintf(stderr, "bench_supervise: ");
  fprintf(stderr, fmt, what.c_str(), value);
  fprintf(stderr, "\n");
}

std::string at(double seconds, const char* what) { return fmt("%.2f:", seconds) + what; }

// Samples the program of a run (found through the record) on every tick.
struct Sampler {
  pid_t pid = 0;
  ProcSample last;
  bool have = false;
  void tick(const JobRun& run) {
    if (pid == 0) pid = run.program_pid();
    if (pid != 0 && sample_process(pid, last)) have = true;
  }
};

// ---- own CPU, VBoxManage CPU and calls, and peak memory over a long run

std::vector<Row> cpu_figures(const BenchPaths& paths, double duration) {
  JobRun run(paths);
  run.job(kJob);
  run.vbox_conf(kQuietVm);
  Sampler s;
  ProcSample warm;  // first sample after start-up
  bool have_warm = false;
  const double warm_at = 15;
  ProcSample before_quit;
  bool have_before_quit = false;
  // The bare loop, sampled at the same moments; VBoxManage calls counted
  // from the stand-in's invocation log.
  const pid_t bare = start_bare_loop();
  ProcSample bare_warm, bare_end;
  int calls_warm = 0, calls_end = 0;
  double next = 0;
  run.run({"--at", at(duration, "quit")}, {}, [&](double t) {
    if (t < next || t >= duration - 0.05) return;
    next = t + 0.25;
    s.tick(run);
    if (!s.have) return;
    if (!have_warm && t >= warm_at) {
      warm = s.last, have_warm = true;
      sample_process(bare, bare_warm);
      calls_warm = run.invocations("");
    }
    before_quit = s.last;
    have_before_quit = true;
    sample_process(bare, bare_end);
    calls_end = run.invocations("");
  });
  stop_bare_loop(bare);
  std::vector<Row> rows;
  if (!have_before_quit || !have_warm) {
    rows.push_back({"own CPU per supervised hour", "no sample", "", "", "<= 0.50 s/h", "FAIL"});
    return rows;
  }
  const double wall = before_quit.when - run.started_at();
  const double hours = wall / 3600;
  const double own = before_quit.own_run / hours;
  const double own_ticks = before_quit.own_cpu / hours;
  const double children = before_quit.children_cpu / hours;
  const double steady_hours = (before_quit.when - warm.when) / 3600;
  const double steady = (before_quit.own_run - warm.own_run) / steady_hours;
  const double steady_children = (before_quit.children_cpu - warm.children_cpu) / steady_hours;
  rows.push_back({"own CPU per supervised hour (" + fmt("%.0f", wall) + " s run)",
                  fmt("%.3f s/h", own), fmt("VBoxManage %.1f s/h", children),
                  fmt("%.4f", children > 0 ? own / children : 0), "<= 0.50 s/h",
                  verdict(own <= 0.5)});
  rows.push_back(
      {"  the same from utime+stime (10 ms ticks)", fmt("%.3f s/h", own_ticks), "", "", "", ""});
  rows.push_back({"  own CPU per hour after start-up", fmt("%.3f s/h", steady),
                  fmt("VBoxManage %.1f s/h", steady_children),
                  fmt("%.4f", steady_children > 0 ? steady / steady_children : 0), "<= 0.50 s/h",
                  verdict(steady <= 0.5)});
  const double bare_steady = (bare_end.own_run - bare_warm.own_run) / steady_hours;
  const double bare_ratio = bare_steady > 0 ? steady / bare_steady : 0;
  rows.push_back({"  own CPU per hour after start-up beside a bare loop", fmt("%.3f s/h", steady),
                  fmt("0.1 s sleep loop %.3f s/h", bare_steady), fmt("%.2f", bare_ratio),
                  "<= 1.2 x", verdict(bare_steady > 0 && bare_ratio <= 1.2)});
  // The main thread wakes once a second, the runtime's timer ten times.
  const double main_steady = (before_quit.main_run - warm.main_run) / steady_hours;
  rows.push_back({"    of it the main thread; the other threads", fmt("%.3f s/h", main_steady),
                  fmt("others %.3f s/h", steady - main_steady),
                  fmt("%.2f", bare_steady > 0 ? main_steady / bare_steady : 0), "", ""});
  // One state query a pass, a pass a second: the old way's 3,600 an hour.
  const double calls = (calls_end - calls_warm) / steady_hours;
  const double per_pass = 3600.0;
  rows.push_back({"VBoxManage calls per supervised hour after start-up", fmt("%.0f /h", calls),
                  fmt("one a pass %.0f /h", per_pass), fmt("%.4f", calls / per_pass), "<= 12 /h",
                  verdict(calls <= 12)});
  const double mib = static_cast<double>(before_quit.peak_rss_kb) / 1024;
  rows.push_back({"peak resident memory (VmHWM)", fmt("%.2f MiB", mib), "", "", "<= 4.00 MiB",
                  verdict(mib <= 4)});
  rows.push_back({"  of it not shared libraries (RssAnon at the end)",
                  fmt("%.2f MiB", static_cast<double>(before_quit.anon_rss_kb) / 1024), "", "", "",
                  ""});
  return rows;
}

// ---- system calls of the main thread per steady pass

std::vector<Row> syscall_figures(const BenchPaths& paths, double duration) {
  JobRun run(paths);
  run.job(kJob);
  run.vbox_conf(kQuietVm);
  const std::string out = run.root() + "/syscalls.txt";
  const double from = 15, until = duration - 2;
  pid_t tracer = 0;
  double started = 0, ended = 0;
  long calls = -1;
  run.run({"--at", at(duration, "quit")}, {}, [&](double t) {
    if (tracer == 0 && t >= from && run.program_pid() > 0) {
      tracer = start_syscall_count(run.program_pid(), out);
      started = t;
    } else if (tracer > 0 && ended == 0 && t >= until) {
      calls = finish_syscall_count(tracer, out);
      ended = t;
    }
  });
  std::vector<Row> rows;
  // A pass a second.
  const double passes = ended - started;
  if (calls < 0 || passes <= 0) {
    rows.push_back(
        {"system calls per steady pass (main thread)", "not counted", "", "", "<= 8", "FAIL"});
    return rows;
  }
  const double per_pass = calls / passes;
  rows.push_back(
      {"system calls per steady pass, main thread (" + fmt("%.0f", passes) + " passes, strace -c)",
       fmt("%.1f", per_pass), std::to_string(calls) + " calls", "", "<= 8",
       verdict(per_pass <= 8)});
  return rows;
}

// ---- processes started per control-loop pass

std::vector<Row> spawn_figures(const BenchPaths& paths, double duration) {
  JobRun run(paths);
  run.job(kJob);
  run.vbox_conf(kQuietVm);
  const std::string trace = run.root() + "/strace.txt";
  pid_t program = 0;
  double program_gone = 0;
  run.run({"--at", at(duration, "quit")},
          {"strace", "-f", "-qq", "-ttt", "-s", "256", "-e", "trace=execve,clone,clone3,fork,vfork",
           "-e", "signal=none", "-o", trace},
          [&](double t) {
            // strace waits for every traced process, the stand-in's detached
            // VM process included; once guestkeeper has ended it is stopped.
            if (program == 0) {
              std::string head = read_file(trace);
              if (!head.empty()) program = static_cast<pid_t>(atol(head.c_str()));
              return;
            }
            if (kill(program, 0) == 0) return;
            if (program_gone == 0) program_gone = t;
            pid_t tracer = run.program_pid();
            if (t - program_gone > 5 && tracer > 0) kill(tracer, SIGTERM);
          });
  std::vector<Spawn> children = direct_children(read_file(trace));
  std::vector<RecordEvent> events = run.events();
  const RecordEvent* quit = JobRun::find(events, "control", "<quit/>");
  const double quit_at = run.started_at() + (quit ? quit->time : duration);

  // The first pass applies the preferences (the CPU cap); what follows it
  // until the quit is ordinary supervision.
  bool loop_started = false;
  double loop_start = 0;
  int vboxmanage = 0, other_programs = 0;
  std::string other_example;
  for (const Spawn& c : children) {
    if (c.when >= quit_at) break;
    if (!loop_started) {
      loop_started = c.args.find("cpuexecutioncap") != std::string::npos;
      loop_start = c.when;
      continue;
    }
    if (c.program.find("VBoxManage") != std::string::npos) {
      vboxmanage++;
    } else {
      other_programs++;
      if (other_example.empty()) other_example = c.program + " [" + c.args + "]";
    }
  }
  std::vector<Row> rows;
  if (!loop_started) {
    rows.push_back({"processes started per pass", "no pass traced", "", "", "", "FAIL"});
    return rows;
  }
  const double passes = quit_at - loop_start;  // a pass a second
  rows.push_back(
      {"VBoxManage processes per pass after the first (" + fmt("%.0f", passes) + " passes)",
       fmt("%.3f", vboxmanage / passes), "one a pass 1", fmt("%.3f", vboxmanage / passes), "", ""});
  rows.push_back(
      {"  processes other than VBoxManage (e.g. ps)",
       std::to_string(other_programs) + (other_example.empty() ? "" : " (" + other_example + ")"),
       "0", "", "= 0", verdict(other_programs == 0)});
  return rows;
}

// ---- reaction to suspend and quit

// The moment the stand-in recorded the VM as paused: "state\tpaused\t<time>"
// in the VM's settings file.
double paused_since(const JobRun& run) {
  std::string folder = run.vm_folder();
  if (folder.empty()) return 0;
  std::string name = folder.substr(folder.rfind('/') + 1);
  std::string settings = read_file(folder + "/" + name + ".vbox");
  const std::string key = "\nstate\tpaused\t";
  size_t pos = settings.find(key);
  return pos == std::string::npos ? 0 : atof(settings.c_str() + pos + key.size());
}

std::vector<Row> reaction_figures(const BenchPaths& paths) {
  JobRun run(paths);
  run.job(kJob);
  run.vbox_conf(kQuietVm);
  // Suspensions at different moments of the one-second pass.
  std::vector<std::string> args;
  const int cycles = 5;
  double t = 8;
  for (int i = 0; i < cycles; i++) {
    args.push_back("--at");
    args.push_back(at(t, "suspend"));
    args.push_back("--at");
    args.push_back(at(t + 2.5, "resume"));
    t += 4.23;
  }
  args.push_back("--at");
  args.push_back(at(t + 1, "quit"));
  std::vector<double> pauses;
  run.run(args, {}, [&](double) {
    double p = paused_since(run);
    if (p != 0 && (pauses.empty() || pauses.back() != p)) pauses.push_back(p);
  });
  std::vector<RecordEvent> events = run.events();
  std::vector<double> reactions;
  size_t next_pause = 0;
  for (const RecordEvent& e : events) {
    if (e.name != "control" || e.text != "<suspend/>") continue;
    // The record's times count from the program's start, which is at or
    // just after started_at(): the reaction measured is an upper bound.
    const double sent = run.started_at() + e.time;
    while (next_pause < pauses.size() && pauses[next_pause] < sent) next_pause++;
    if (next_pause < pauses.size()) reactions.push_back(pauses[next_pause] - sent);
  }
  std::vector<Row> rows;
  if (reactions.size() != cycles) {
    rows.push_back(
        {"suspend to VM paused",
         std::to_string(reactions.size()) + " of " + std::to_string(cycles) + " pauses seen", "",
         "", "<= 1.20 s", "FAIL"});
  } else {
    double worst = 0, sum = 0;
    for (double r : reactions) {
      worst = r > worst ? r : worst;
      sum += r;
    }
    rows.push_back({"suspend to VM paused (worst of " + std::to_string(cycles) + ")",
                    fmt("%.3f s", worst), fmt("mean %.3f s", sum / cycles), "", "<= 1.20 s",
                    verdict(worst <= 1.2)});
  }
  const RecordEvent* quit = JobRun::find(events, "control", "<quit/>");
  const RecordEvent* exit = JobRun::find(events, "exit");
  if (quit && exit) {
    rows.push_back({"quit to end of process (VM powered off)",
                    fmt("%.3f s", exit->time - quit->time), "", "", "", ""});
  } else {
    rows.push_back({"quit to end of process", "no exit recorded", "", "", "", "FAIL"});
  }
  return rows;
}

// ---- how soon an outside pause and a killed VM process are noticed

// How often the program's log holds `text`.
int times_logged(const JobRun& run, const std::string& text) {
  const std::string log = read_file(run.slot() + "/stderr.txt");
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

// The wall-clock moment the program's log held `text` once more than when
// the watch was armed, watched at each tick; 0 while it has not.
struct LogWatch {
  std::string text;
  int before = 0;
  double seen = 0;
  void arm(const JobRun& run) {
    before = times_logged(run, text);
    seen = 0;
  }
  void tick(const JobRun& run) {
    if (seen == 0 && times_logged(run, text) > before) seen = wall_seconds();
  }
};

std::vector<Row> watch_figures(const BenchPaths& paths) {
  JobRun run(paths);
  run.job(kJob);
  run.vbox_conf(kQuietVm);
  const int pauses = 3;
  std::vector<double> pause_latency;
  double paused_at = 0, killed_at = 0, next_at = 15;
  LogWatch pause_seen{"new = 'paused')"}, death_seen{"vboxheadless is no longer running."};
  // Ticks come every 20 ms; a log read at each is cheap next to that.
  run.run({"--at", at(60, "quit")}, {}, [&](double t) {
    pause_seen.tick(run);
    death_seen.tick(run);
    if (paused_at != 0 && pause_seen.seen != 0) {
      pause_latency.push_back(pause_seen.seen - paused_at);
      paused_at = 0;
      next_at = t + 4;  // the program resumes the VM; the next pause later
    }
    if (t < next_at || paused_at != 0 || killed_at != 0) return;
    const std::string folder = run.vm_folder();
    const std::string vm = folder.substr(folder.rfind('/') + 1);
    if (static_cast<int>(pause_latency.size()) < pauses) {
      pause_seen.arm(run);
      if (run.vboxmanage({"controlvm", vm, "pause"}) == 0) paused_at = wall_seconds();
      return;
    }
    const std::string log = read_file(run.slot() + "/stderr.txt");
    const size_t at_pid = log.find("Successfully started VM. (PID = '");
    if (at_pid == std::string::npos) return;
    const pid_t pid = static_cast<pid_t>(atol(log.c_str() + at_pid + 33));
    death_seen.arm(run);
    if (pid > 0 && kill(pid, SIGKILL) == 0) killed_at = wall_seconds();
  });
  std::vector<Row> rows;
  double worst = 0;
  for (double l : pause_latency) worst = l > worst ? l : worst;
  if (static_cast<int>(pause_latency.size()) == pauses) {
    rows.push_back({"outside pause to \"VM state change detected\" (worst of 3)",
                    fmt("%.3f s", worst), "2 passes 2.000 s", fmt("%.3f", worst / 2), "<= 2.00 s",
                    verdict(worst <= 2)});
  } else {
    rows.push_back({"outside pause to \"VM state change detected\"",
                    std::to_string(pause_latency.size()) + " of 3 seen", "", "", "<= 2.00 s",
                    "FAIL"});
  }
  if (killed_at != 0 && death_seen.seen >= killed_at) {
    const double l = death_seen.seen - killed_at;
    rows.push_back({"VM process killed to noticed", fmt("%.3f s", l), "1 pass 1.000 s",
                    fmt("%.3f", l), "<= 1.00 s", verdict(l <= 1)});
  } else {
    rows.push_back({"VM process killed to noticed", "not seen", "", "", "<= 1.00 s", "FAIL"});
  }
  return rows;
}

// ---- cost of a pass as the VM's log grows

struct PassCost {
  double own_ms = 0;  // own CPU per pass
  long peak_rss_kb = 0;
  double log_bytes = 0;  // size of the VM's log at the end
  int passes = 0;
  bool ok = false;
};

// Appends `bytes` of log lines without guest messages to the VM's log.
void pad_log(const std::string& path, double bytes) {
  FILE* f = fopen(path.c_str(), "a");
  if (!f) return;
  const char line[] =
      "00:00:00.100000 PDM: padding line of a long-running VM, no guest message here ....\n";
  const double n = bytes / (sizeof line - 1);
  for (double i = 0; i < n; i++) fputs(line, f);
  fclose(f);
}

PassCost pass_cost(const BenchPaths& paths, double duration, double log_bytes, int guest_lines) {
  JobRun run(paths);
  run.job(kJob);
  std::string conf = kQuietVm;
  const double window_start = 12, window_end = duration - 1;
  for (int i = 0; i < guest_lines; i++) {
    // Guest time runs about two seconds behind the program's.
    double when = window_start - 4 + (window_end - window_start + 2) * i / guest_lines;
    conf += "\n" + fmt("at %.3f log ", when) + "guest job progress line " + std::to_string(i) +
            " of the run";
  }
  run.vbox_conf(conf);
  Sampler s;
  bool padded = false;
  ProcSample first, last;
  int first_passes = 0, last_passes = 0;
  bool have_first = false, have_last = false;
  double next = 0;
  run.run({"--at", at(duration, "quit")}, {}, [&](double t) {
    if (t < next || t >= window_end) return;
    next = t + 0.5;
    // Padded once the VM process has written its log (a start rotates an
    // older one away), before the passes are measured.
    if (!padded && t >= 6 && !run.vm_folder().empty() &&
        read_file(run.vm_folder() + "/Logs/VBox.log").find("Process ID: ") != std::string::npos) {
      pad_log(run.vm_folder() + "/Logs/VBox.log", log_bytes);
      padded = true;
    }
    if (!padded || t < window_start) return;
    s.tick(run);
    if (!s.have) return;
    // A pass a second; the state query no longer runs at every one.
    int passes = static_cast<int>(s.last.when);
    if (!have_first) {
      first = s.last, first_passes = passes, have_first = true;
    } else {
      last = s.last, last_passes = passes, have_last = true;
    }
  });
  PassCost c;
  if (!have_first || !have_last || last_passes <= first_passes) return c;
  c.passes = last_passes - first_passes;
  c.own_ms = (last.own_run - first.own_run) * 1000 / c.passes;
  c.peak_rss_kb = last.peak_rss_kb;
  struct stat sb;
  if (stat((run.vm_folder() + "/Logs/VBox.log").c_str(), &sb) == 0)
    c.log_bytes = static_cast<double>(sb.st_size);
  c.ok = true;
  return c;
}

std::string size_text(double bytes) {
  return bytes >= 1e6 ? fmt("%.0f MB", bytes / 1e6) : fmt("%.0f KB", bytes / 1e3);
}

std::vector<Row> growth_figures(const BenchPaths& paths, double duration) {
  PassCost base, big, chatty;
  std::thread a([&] { base = pass_cost(paths, duration, 10e3, 0); });
  std::thread b([&] { big = pass_cost(paths, duration, 100e6, 0); });
  std::thread c([&] { chatty = pass_cost(paths, duration, 10e3, 1000); });
  a.join();
  b.join();
  c.join();
  std::vector<Row> rows;
  auto row = [&](const std::string& name, const PassCost& p, bool is_base) {
    if (!p.ok) {
      rows.push_back({name, "no passes measured", "", "", "", "FAIL"});
      return;
    }
    std::string figure = name + " (" + std::to_string(p.passes) + " passes, log " +
                         size_text(p.log_bytes) + ", VmHWM " +
                         fmt("%.2f MiB)", static_cast<double>(p.peak_rss_kb) / 1024);
    if (is_base) {
      rows.push_back({figure, fmt("%.3f ms", p.own_ms), "", "", "", ""});
      return;
    }
    double ratio = base.ok && base.own_ms > 0 ? p.own_ms / base.own_ms : 0;
    rows.push_back({figure, fmt("%.3f ms", p.own_ms), fmt("10 KB log %.3f ms", base.own_ms),
                    fmt("%.2f", ratio), "<= 1.5 x (flat)", verdict(base.ok && ratio <= 1.5)});
  };
  row("own CPU per pass, VM log 10 KB", base, true);
  row("own CPU per pass, VM log 100 MB", big, false);
  row("own CPU per pass, 1,000 guest-log lines", chatty, false);
  return rows;
}

// The runs start in their own temporary directories: `path` made absolute.
bool resolve(std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) {
    fprintf(stderr, "bench_supervise: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  path = resolved;
  return true;
}

void print_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    printf("%s\t%s\t%s\t%s\t%s\t%s\n", r.figure.c_str(), r.measured.c_str(), r.reference.c_str(),
           r.ratio.c_str(), r.target.c_str(), r.verdict.c_str());
  }
}

void usage() {
  fprintf(stderr,
          "usage: bench_supervise --tools-bin DIR --guestkeeper PATH [--quick] [--only "
          "cpu|syscalls|spawn|reaction|watch|growth|scenarios] [--windows N] [--window SECONDS]\n"
          "                       [--one-at-a-time] [--scenario NAME]\n"
          "       bench_supervise --tools-bin DIR --only day --day-guestkeeper PATH [--hours N]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  BenchPaths paths;
  bool quick = false;
  std::string only;  // one group of figures: cpu, syscalls, spawn, reaction, watch, growth, scenarios
  BenchPaths day_paths;  // the program on the faster clock, for --only day
  int hours = 24;
  int windows = 0;    // 0: ten, five with --quick (a 300 s span holds one safety query)
  double window = 0;  // 0: 30 s, 6 s with --quick
  bool one_at_a_time = false;  // the scenarios one after another
  std::string scenario;        // only the scenarios whose name starts with this
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--tools-bin") && i + 1 < argc) {
      paths.tools_bin = argv[++i];
    } else if (!strcmp(argv[i], "--guestkeeper") && i + 1 < argc) {
      paths.guestkeeper = argv[++i];
    } else if (!strcmp(argv[i], "--quick")) {
      quick = true;
    } else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
      only = argv[++i];
    } else if (!strcmp(argv[i], "--day-guestkeeper") && i + 1 < argc) {
      day_paths.guestkeeper = argv[++i];
    } else if (!strcmp(argv[i], "--hours") && i + 1 < argc) {
      hours = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--windows") && i + 1 < argc) {
      windows = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--window") && i + 1 < argc) {
      window = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--one-at-a-time")) {
      one_at_a_time = true;
    } else if (!strcmp(argv[i], "--scenario") && i + 1 < argc) {
      scenario = argv[++i];
    } else {
      usage();
    }
  }
  if (only == "day") {
    // A day-long run of its own: an hour of real time.
    day_paths.tools_bin = paths.tools_bin;
    if (day_paths.tools_bin.empty() || day_paths.guestkeeper.empty() || hours < 3) usage();
    if (!resolve(day_paths.tools_bin) || !resolve(day_paths.guestkeeper)) return 2;
    progress("%sa job of %.0f hours on a clock 24 times faster", "", hours);
    print_rows(day_figures(day_paths, hours, GK_DAY_CLOCK_SPEED));
    return 0;
  }
  if (paths.tools_bin.empty() || paths.guestkeeper.empty()) usage();
  for (std::string* p : {&paths.tools_bin, &paths.guestkeeper}) {
    if (!resolve(*p)) return 2;
  }

  const double cpu_duration = quick ? 60 : 600;
  const double spawn_duration = quick ? 25 : 45;
  const double syscall_duration = quick ? 35 : 75;
  const double growth_duration = quick ? 30 : 60;
  progress("supervising jobs for %s%.0f s (the runs go side by side)", "", cpu_duration);
  std::vector<Row> cpu, syscalls, spawn, reaction, watch, growth, scenarios;
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  std::vector<std::thread> runs;
  if (wanted("cpu"))
    runs.emplace_back([&] {
      cpu = cpu_figures(paths, cpu_duration);
      progress("%sCPU run done", "");
    });
  if (wanted("syscalls"))
    runs.emplace_back([&] {
      syscalls = syscall_figures(paths, syscall_duration);
      progress("%ssystem call count done", "");
    });
  if (wanted("spawn")) {
    runs.emplace_back([&] {
      spawn = spawn_figures(paths, spawn_duration);
      progress("%sprocess count done", "");
    });
  }
  if (wanted("reaction"))
    runs.emplace_back([&] {
      reaction = reaction_figures(paths);
      progress("%sreaction run done", "");
    });
  if (wanted("watch"))
    runs.emplace_back([&] {
      watch = watch_figures(paths);
      progress("%swatch run done", "");
    });
  if (wanted("growth")) {
    runs.emplace_back([&] {
      growth = growth_figures(paths, growth_duration);
      progress("%slog growth runs done", "");
    });
  }
  if (wanted("scenarios")) {
    ScenarioPlan plan;
    plan.windows = windows > 0 ? windows : quick ? 5 : 10;
    plan.window_seconds = window > 0 ? window : quick ? 6 : 30;
    plan.one_at_a_time = one_at_a_time;
    plan.only = scenario;
    runs.emplace_back([&paths, &scenarios, plan] {
      scenarios = scenario_figures(paths, plan);
      progress("%sscenario runs done", "");
    });
  }
  for (std::thread& t : runs) t.join();
  for (const std::vector<Row>* rows :
       {&cpu, &syscalls, &spawn, &reaction, &watch, &growth, &scenarios}) {
    print_rows(*rows);
  }
  return 0;
}
