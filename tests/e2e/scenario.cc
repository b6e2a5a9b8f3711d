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

namespace e2e {

Scenario::Scenario() : tree_("gk_e2e_") {}

Scenario::~Scenario() {
  // HasFailure covers the whole current test, so in a loop of scenarios an earlier failure makes
  // later ones print too.
  if (!::testing::Test::HasFailure()) return;
  // What the failing scenario left, for whoever reads the test output.
  fprintf(stderr, "---- error log\n%s---- replay\n%s---- record of the last run\n", log().c_str(),
          read_slot("vbox_replay.txt").c_str());
  for (const Event& e : events_)
    fprintf(stderr, "%.3f %s %s\n", e.time, e.name.c_str(), e.text.c_str());
}

void Scenario::job(const std::string& elements) { tree_.job(elements); }

void Scenario::vbox(const std::string& lines) { tree_.vbox_conf(lines); }

void Scenario::init_data(const std::string& xml) {
  // The path is kept, so every later run gets --init-data as well.
  init_data_file_ = root_path("init_data_source.xml");
  write_file(init_data_file_, xml);
}

int Scenario::run(const std::vector<std::string>& client_args,
                  const std::vector<std::string>& program_args) {
  // Counts from 1, so the first run writes record_1.txt and client_1.out, and a restart in the
  // same slot overwrites neither.
  runs_++;
  std::string record = root_path("record_" + std::to_string(runs_) + ".txt");
  std::vector<std::string> args = {"--record", record, "--time-limit", "150"};
  if (!init_data_file_.empty()) {
    args.push_back("--init-data");
    args.push_back(init_data_file_);
  }
  for (const char* set : {"result_name=e2e_job_1_0", "slot=3", "userid=12", "hostid=34"}) {
    args.push_back("--set");
    args.push_back(set);
  }
  args.push_back("--set");
  args.push_back("project_dir=" + tree_.project());
  // The same flag picks the program binary below; both sides must share one clock, or their times
  // would disagree.
  if (fast_clock_) {
    args.push_back("--speed");
    args.push_back(std::to_string(GK_E2E_CLOCK_SPEED));
  }
  args.insert(args.end(), client_args.begin(), client_args.end());
  std::vector<std::string> program = {fast_clock_ ? GK_FAST_GUESTKEEPER_BIN : GK_GUESTKEEPER_BIN};
  program.insert(program.end(), program_args.begin(), program_args.end());
  int status = tree_.run(GK_TOOLS_BIN_DIR, args, program,
                         root_path("client_" + std::to_string(runs_) + ".out"));
  // Only the latest run's events remain, whereas the replay file in the slot goes on growing over
  // restarts.
  events_.clear();
  for (const testkit::RecordEvent& e : testkit::parse_record(read_file(record))) {
    events_.push_back({e.time, e.name, testkit::unescape(e.text)});
  }
  return status;
}

int Scenario::vboxmanage(const std::vector<std::string>& args, std::string& out) const {
  return tree_.vboxmanage(GK_TOOLS_BIN_DIR, args, out);
}

bool wait_for_log(const Scenario& s, const std::string& line) {
  // 600 sleeps of 0.1 s make up the minute.
  for (int i = 0; i < 600; i++) {
    if (s.logged(line)) return true;
    usleep(100000);
  }
  return false;
}

std::string Scenario::event(const std::string& name, const std::string& part) const {
  for (const Event& e : events_) {
    if (e.name == name && e.text.find(part) != std::string::npos) return e.text;
  }
  // Differs from an event whose text is empty.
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
  // Outside 0 to 255, so it cannot pass for a real exit status.
  return -1000;
}

std::string Scenario::read_slot(const std::string& name) const {
  return read_file(slot_path(name));
}

bool Scenario::slot_has(const std::string& name) const {
  struct stat sb;
  // lstat does not follow links, so a dangling symlink counts as present.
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
    // An empty part matches every line, which yields the whole command history in order.
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace e2e
