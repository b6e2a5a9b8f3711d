#include "scenario.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace e2e {

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Event> parse_record(const std::string& text) {
  std::vector<Event> events;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Event e;
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) continue;
    e.time = atof(line.substr(0, sp1).c_str());
    size_t sp2 = line.find(' ', sp1 + 1);
    e.name = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    if (sp2 != std::string::npos) e.text = unescape(line.substr(sp2 + 1));
    events.push_back(e);
  }
  return events;
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

Scenario::Scenario() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/gk_e2e_XXXXXX";
  if (!mkdtemp(&pattern[0])) abort();
  root_ = pattern;
  slot_ = root_ + "/slot";
  mkdir(slot_.c_str(), 0700);
  mkdir((root_ + "/vbox").c_str(), 0700);
  mkdir((root_ + "/project").c_str(), 0700);
  write_file(slot_ + "/vm_image.vdi", "stand-in disk image\n");
}

Scenario::~Scenario() {
  if (::testing::Test::HasFailure()) {
    // What the failing scenario left, for whoever reads the test output.
    fprintf(stderr, "---- error log\n%s---- replay\n%s---- record of the last run\n", log().c_str(),
            read_slot("vbox_replay.txt").c_str());
    for (const Event& e : events_)
      fprintf(stderr, "%.3f %s %s\n", e.time, e.name.c_str(), e.text.c_str());
  }
  // Without its registry every VM process of the stand-in ends by itself.
  std::string cmd = "rm -rf '" + root_ + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root_.c_str());
}

void Scenario::job(const std::string& elements) {
  write_file(slot_ + "/vbox_job.xml", "<vbox_job>\n" + elements + "\n</vbox_job>\n");
}

void Scenario::vbox(const std::string& lines) {
  write_file(root_ + "/vbox/standin.conf", lines + "\n");
}

void Scenario::init_data(const std::string& xml) {
  init_data_file_ = root_ + "/init_data_source.xml";
  write_file(init_data_file_, xml);
}

int Scenario::run(const std::vector<std::string>& client_args,
                  const std::vector<std::string>& program_args) {
  runs_++;
  std::string record = root_ + "/record_" + std::to_string(runs_) + ".txt";
  std::string output = root_ + "/client_" + std::to_string(runs_) + ".out";
  std::vector<std::string> args = {GK_TOOLS_BIN_DIR "/standin_client",
                                   "--slot",
                                   slot_,
                                   "--record",
                                   record,
                                   "--time-limit",
                                   "150"};
  if (!init_data_file_.empty()) {
    args.push_back("--init-data");
    args.push_back(init_data_file_);
  }
  for (const char* set : {"result_name=e2e_job_1_0", "slot=3", "userid=12", "hostid=34"}) {
    args.push_back("--set");
    args.push_back(set);
  }
  args.push_back("--set");
  args.push_back("project_dir=" + root_ + "/project");
  if (fast_clock_) {
    args.push_back("--speed");
    args.push_back(std::to_string(GK_E2E_CLOCK_SPEED));
  }
  args.insert(args.end(), client_args.begin(), client_args.end());
  args.push_back("--");
  args.push_back(fast_clock_ ? GK_FAST_GUESTKEEPER_BIN : GK_GUESTKEEPER_BIN);
  args.insert(args.end(), program_args.begin(), program_args.end());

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
  env.push_back(std::string("PATH=") + GK_TOOLS_BIN_DIR + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + root_);
  env.push_back("VBOX_USER_HOME=" + root_ + "/vbox");
  // The stand-in's VM processes end at the latest with this test process.
  env.push_back("VBOXSTANDIN_WATCH_PID=" + std::to_string(getpid()));

  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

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
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  events_ = parse_record(read_file(record));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Scenario::event(const std::string& name, const std::string& part) const {
  for (const Event& e : events_) {
    if (e.name == name && e.text.find(part) != std::string::npos) return e.text;
  }
  return "<none>";
}

bool Scenario::has_event(const std::string& name, const std::string& part) const {
  for (const Event& e : events_) {
    if (e.name == name && e.text.find(part) != std::string::npos) return true;
  }
  return false;
}

int Scenario::exit_status() const {
  for (const Event& e : events_) {
    if (e.name == "exit") return atoi(e.text.c_str());
  }
  return -1000;
}

std::string Scenario::read_slot(const std::string& name) const {
  return read_file(slot_path(name));
}

bool Scenario::slot_has(const std::string& name) const {
  struct stat sb;
  return lstat(slot_path(name).c_str(), &sb) == 0;
}

void Scenario::write_slot(const std::string& name, const std::string& text) const {
  write_file(slot_path(name), text);
}

bool Scenario::logged(const std::string& part) const {
  return log().find(part) != std::string::npos;
}

std::vector<std::string> Scenario::commands(const std::string& part) const {
  std::vector<std::string> found;
  std::istringstream in(read_slot("vbox_replay.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace e2e
