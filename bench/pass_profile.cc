// Runs one steady job on the stand-ins for a fixed time with the program
// under a wrapper (a profiler or a tracer), so that the main thread's pass
// can be measured by instructions or system calls:
//   bench_pass --tools-bin DIR --guestkeeper PATH [--seconds N] [--guest-log]
//              -- WRAPPER...
// e.g. -- valgrind --tool=callgrind --toggle-collect=control_pass* ...
// With --guest-log the guest logs a line a second, which the program echoes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "job_run.h"

namespace {

const char kJob[] =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>";
const char kQuietVm[] = "vm_cpu 0\nvm_lifetime 7200";

int usage() {
  fprintf(stderr,
          "usage: bench_pass --tools-bin DIR --guestkeeper PATH [--seconds N] [--guest-log] -- "
          "WRAPPER...\n");
  return 2;
}

// A guest line a second from the VM's start to past the run's end.
std::string guest_lines(double seconds) {
  std::string conf;
  char line[96];
  for (int t = 2; t < seconds + 5; t++) {
    snprintf(line, sizeof line, "\nat %d log guest job progress line %d", t, t);
    conf += line;
  }
  return conf;
}

}  // namespace

int main(int argc, char** argv) {
  BenchPaths paths;
  double seconds = 120;
  bool guest_log = false;
  std::vector<std::string> wrapper;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--tools-bin") && i + 1 < argc) {
      paths.tools_bin = argv[++i];
    } else if (!strcmp(argv[i], "--guestkeeper") && i + 1 < argc) {
      paths.guestkeeper = argv[++i];
    } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--guest-log")) {
      guest_log = true;
    } else if (!strcmp(argv[i], "--")) {
      wrapper.assign(argv + i + 1, argv + argc);
      break;
    } else {
      return usage();
    }
  }
  if (paths.tools_bin.empty() || paths.guestkeeper.empty()) return usage();
  JobRun run(paths);
  run.job(kJob);
  run.vbox_conf(std::string(kQuietVm) + (guest_log ? guest_lines(seconds) : std::string()));
  char quit[64];
  snprintf(quit, sizeof quit, "%.2f:quit", seconds);
  const int r = run.run({"--at", quit}, wrapper, [](double) {});
  fprintf(stderr, "bench_pass: the client stand-in ended with %d\n", r);
  return r == 0 ? 0 : 1;
}
