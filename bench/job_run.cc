#include "job_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "proc_sample.h"

JobRun::JobRun(const BenchPaths& paths) : paths_(paths), tree_("gk_bench_") {}

void JobRun::job(const std::string& elements) { tree_.job(elements); }

void JobRun::vbox_conf(const std::string& lines) { tree_.vbox_conf(lines); }

int JobRun::run(const std::vector<std::string>& client_args,
                const std::vector<std::string>& wrapper, const std::function<void(double)>& tick) {
  std::vector<std::string> args = {
      "--record", root() + "/record.txt",      "--time-limit", "3600",
      "--set",    "result_name=bench_job_1_0", "--set",        "project_dir=" + tree_.project()};
  args.insert(args.end(), client_args.begin(), client_args.end());
  std::vector<std::string> program = wrapper;
  program.push_back(paths_.guestkeeper);
  // Set before the client runs, because the callback below subtracts it.
  started_at_ = wall_seconds();
  return tree_.run(paths_.tools_bin, args, program, root() + "/client.out",
                   [&] { tick(wall_seconds() - started_at_); });
}

int JobRun::vboxmanage(const std::vector<std::string>& args) const {
  std::string out;
  return tree_.vboxmanage(paths_.tools_bin, args, out);
}

std::vector<RecordEvent> JobRun::events() const {
  return testkit::parse_record(read_file(root() + "/record.txt"));
}

// The result points into `events`, so the caller must keep that vector alive and unchanged while
// using it. An empty `part` matches any text.
const RecordEvent* JobRun::find(const std::vector<RecordEvent>& events, const std::string& name,
                                const std::string& part) {
  for (const RecordEvent& e : events) {
    if (e.name == name && e.text.find(part) != std::string::npos) return &e;
  }
  return nullptr;
}

pid_t JobRun::program_pid() const {
  std::vector<RecordEvent> ev = events();
  const RecordEvent* start = find(ev, "start");
  // atol takes the leading digits and ignores what follows; 0 also stands for "not started yet",
  // so callers can poll.
  return start ? static_cast<pid_t>(atol(start->text.c_str())) : 0;
}

std::string JobRun::vm_folder() const {
  std::string found;
  DIR* d = opendir(slot().c_str());
  if (!d) return found;
  while (struct dirent* de = readdir(d)) {
    std::string name = de->d_name;
    struct stat sb;
    // rfind limited to position 0 is a prefix test; stat then rules out plain files with such a
    // name.
    if (name.rfind("quarn_", 0) == 0 && stat((slot() + "/" + name).c_str(), &sb) == 0 &&
        S_ISDIR(sb.st_mode)) {
      found = slot() + "/" + name;
      break;
    }
  }
  closedir(d);
  return found;
}

int JobRun::invocations(const std::string& part) const {
  std::istringstream in(read_file(vbox_home() + "/standin_calls.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // An empty `part` is found in any line, so it counts all invocations.
    if (line.find(part) != std::string::npos) n++;
  }
  return n;
}
