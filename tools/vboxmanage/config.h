// The stand-in's configuration: host and installation answers, VM-process behaviour, the guest
// scenario and fault rules, read from $VBOXSTANDIN_CONF or <home>/standin.conf.
#ifndef GK_TOOLS_VBOXMANAGE_CONFIG_H
#define GK_TOOLS_VBOXMANAGE_CONFIG_H

#include <string>
#include <vector>

namespace standin {

struct ScenarioEvent {
  double at = 0;       // guest seconds
  std::string action;  // file, append, log, vboxlog, floppy_reply, poweroff, crash, guru
  std::string name;    // file name for file/append
  std::string text;    // escapes already expanded
};

struct FaultRule {
  int times = -1;                  // -1 = always
  std::string action;              // code, hang, output, silent
  std::string argument;            // hex code, seconds or path
  std::vector<std::string> words;  // leading command words to match
  std::string text;                // the directive as written; keys its use count
};

struct Config {
  std::string version = "6.1.50r161033";
  bool warn_vboxdrv = false;
  bool warn_libxml = false;
  std::string hostinfo_file;
  std::string extpack = "old";
  std::string guest_additions;
  std::string bridgedifs_file;
  double net_rate = 1000;

  double vm_lifetime = 1800;
  double vm_cpu = 0.05;
  double vm_boot = 0.2;
  bool vm_nopid = false;
  bool vm_ignore_poweroff = false;
  long watch_pid = 0;
  // Which state-change lines the VM process writes into VBox.log: "all" at
  // once, "none", or "late" (those after the start held back
  // state_lines_delay seconds, then written in two pieces, as a buffered log
  // reaches the disk).
  std::string state_lines = "all";
  double state_lines_delay = 0;
  // Seconds for which showvminfo still answers the state before a change.
  double state_answer_lag = 0;
  std::string real_guest;     // folder of the guest that QEMU runs; empty: the scripted guest
  std::string start_failure;  // VERR_... code, empty for none
  bool start_failure_in_startvm = false;
  bool start_failure_exited = false;  // startvm reports the VM process's exit during startup

  std::vector<ScenarioEvent> scenario;  // sorted by time, stable
  std::vector<FaultRule> faults;
  std::vector<std::string> problems;  // lines that could not be read
};

// Major, minor and build numbers and the revision of the configured version text (6.1.50 and
// 161033 where it does not hold them).
void version_numbers(const Config& c, int& major, int& minor, int& build, std::string& revision);

// Expands \n, \t and \\ in configuration texts.
std::string expand_escapes(const std::string& s);
// Reads the configuration; a missing file gives the defaults. Never fails.
Config load_config(const std::string& home);

}  // namespace standin

#endif
