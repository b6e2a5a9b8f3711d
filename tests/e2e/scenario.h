// A scenario: one run (or a few runs) of the real guestkeeper program in a
// fresh slot directory, under the client stand-in and with the VBoxManage
// stand-in first on PATH, its own VirtualBox home and HOME inside the
// scenario's temporary directory. Afterwards the test looks at what the
// client recorded, the files left in the slot, the commands in
// "vbox_replay.txt" and the lines of the error log.
#ifndef GK_TESTS_E2E_SCENARIO_H
#define GK_TESTS_E2E_SCENARIO_H

#include <string>
#include <vector>

#include "testkit/job_tree.h"

namespace e2e {

// One line of the client stand-in's record.
struct Event {
  double time = 0;
  std::string name;
  std::string text;  // escapes undone: "\n" is a line feed again
};

class Scenario {
 public:
  // Makes the temporary tree: slot/, vbox/ (VBOX_USER_HOME), project/, and a
  // stand-in disk image "slot/vm_image.vdi".
  Scenario();
  // Shows what a failed scenario left; the tree then removes itself and the
  // stand-in's VM processes end with it.
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // "slot/vbox_job.xml" holding <vbox_job> + elements + </vbox_job>.
  void job(const std::string& elements);
  // Lines of the VBoxManage stand-in's configuration (guest scenario, faults).
  void vbox(const std::string& lines);
  // An init data file given to the client stand-in with --init-data.
  void init_data(const std::string& xml);

  // From now on runs the program and the client stand-in on a clock
  // GK_E2E_CLOCK_SPEED times faster (the test driver fast_guestkeeper and
  // the stand-in's --speed), for scenarios that wait out the program's
  // minutes-long limits. Times given and recorded are that clock's seconds.
  void fast_clock() { fast_clock_ = true; }

  // Runs guestkeeper once under the client stand-in. client_args go before
  // "--", program_args after the program. Returns the stand-in's exit
  // status; the record of this run is in events().
  int run(const std::vector<std::string>& client_args = {},
          const std::vector<std::string>& program_args = {});

  // Runs the VBoxManage stand-in with `args` as another VirtualBox client
  // would (same VirtualBox home); its exit status, its output in `out`.
  int vboxmanage(const std::vector<std::string>& args, std::string& out) const;

  const std::vector<Event>& events() const { return events_; }
  // The text of the first event of that name whose text holds `part`, or
  // "<none>" when there is none.
  std::string event(const std::string& name, const std::string& part = "") const;
  bool has_event(const std::string& name, const std::string& part = "") const;
  // The exit status recorded by the client, or -1000.
  int exit_status() const;

  std::string slot_path(const std::string& name) const { return tree_.slot() + "/" + name; }
  std::string root_path(const std::string& name) const { return tree_.root() + "/" + name; }
  std::string read_slot(const std::string& name) const;
  bool slot_has(const std::string& name) const;
  void write_slot(const std::string& name, const std::string& text) const;

  // The whole error log ("slot/stderr.txt") and whether it holds a line.
  std::string log() const { return read_slot("stderr.txt"); }
  bool logged(const std::string& part) const;
  // VBoxManage command lines from "slot/vbox_replay.txt" that hold `part`.
  std::vector<std::string> commands(const std::string& part) const;
  bool ran(const std::string& part) const { return !commands(part).empty(); }

 private:
  testkit::JobTree tree_;
  std::string init_data_file_;
  std::vector<Event> events_;
  int runs_ = 0;
  bool fast_clock_ = false;
};

// The line the program logs in its first pass over the running VM. With
// {"--from-log", kLoopRunning} the client stand-in counts its --at times from
// there, so that a request meant for a running VM does not reach a slow
// start still bringing the VM up.
const char* const kLoopRunning = "Preference change detected";

// Waits (at most a minute) until the scenario's error log holds `line`;
// true when it does.
bool wait_for_log(const Scenario& s, const std::string& line);

using testkit::read_file;
using testkit::write_file;

}  // namespace e2e

#endif  // GK_TESTS_E2E_SCENARIO_H
