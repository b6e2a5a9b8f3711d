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

extern char** environ;

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_whole_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

JobRun::JobRun(const BenchPaths& paths) : paths_(paths) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/gk_bench_XXXXXX";
  if (!mkdtemp(&pattern[0])) {
    perror("mkdtemp");
    abort();
  }
  root_ = pattern;
  mkdir(slot().c_str(), 0700);
  mkdir(vbox_home().c_str(), 0700);
  mkdir((root_ + "/project").c_str(), 0700);
  write_whole_file(slot() + "/vm_image.vdi", "stand-in disk image\n");
}

JobRun::~JobRun() {
  // Without its registry every VM process of the stand-in ends by itself.
  std::string cmd = "rm -rf '" + root_ + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root_.c_str());
}

void JobRun::job(const std::string& elements) {
  write_whole_file(slot() + "/vbox_job.xml", "<vbox_job>\n" + elements + "\n</vbox_job>\n");
}

void JobRun::vbox_conf(const std::string& lines) {
  write_whole_file(vbox_home() + "/standin.conf", lines + "\n");
}

int JobRun::run(const std::vector<std::string>& client_args,
                const std::vector<std::string>& wrapper, const std::function<void(double)>& tick) {
  std::vector<std::string> args = {paths_.tools_bin + "/standin_client",
                                   "--slot",
                                   slot(),
                                   "--record",
                                   root_ + "/record.txt",
                                   "--time-limit",
                                   "3600",
                                   "--set",
                                   "result_name=bench_job_1_0",
                                   "--set",
                                   "project_dir=" + root_ + "/project"};
  args.insert(args.end(), client_args.begin(), client_args.end());
  args.push_back("--");
  args.insert(args.end(), wrapper.begin(), wrapper.end());
  args.push_back(paths_.guestkeeper);

  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string v = *e;
    if (v.rfind("PATH=", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
        v.rfind("VBOX_USER_HOME=", 0) == 0 || v.rfind("VBOXSTANDIN_", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  const char* path = getenv("PATH");
  env.push_back("PATH=" + paths_.tools_bin + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + root_);
  env.push_back("VBOX_USER_HOME=" + vbox_home());
  // The stand-in's VM processes end at the latest with this process.
  env.push_back("VBOXSTANDIN_WATCH_PID=" + std::to_string(getpid()));

  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  std::string output = root_ + "/client.out";
  started_at_ = wall_seconds();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    if (chdir(root_.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) return -1;
    tick(wall_seconds() - started_at_);
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<RecordEvent> JobRun::events() const {
  std::vector<RecordEvent> events;
  std::istringstream in(read_whole_file(root_ + "/record.txt"));
  std::string line;
  while (std::getline(in, line)) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) continue;
    RecordEvent e;
    e.time = atof(line.substr(0, sp1).c_str());
    size_t sp2 = line.find(' ', sp1 + 1);
    e.name = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    if (sp2 != std::string::npos) e.text = line.substr(sp2 + 1);
    events.push_back(e);
  }
  return events;
}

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
  return start ? static_cast<pid_t>(atol(start->text.c_str())) : 0;
}

std::string JobRun::vm_folder() const {
  std::string found;
  DIR* d = opendir(slot().c_str());
  if (!d) return found;
  while (struct dirent* de = readdir(d)) {
    std::string name = de->d_name;
    struct stat sb;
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
  std::istringstream in(read_whole_file(vbox_home() + "/standin_calls.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(part) != std::string::npos) n++;
  }
  return n;
}
