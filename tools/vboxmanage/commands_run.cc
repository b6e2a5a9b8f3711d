// Running VMs: startvm launches the detached VM process; controlvm changes a running VM.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "output.h"
#include "registry.h"
#include "util.h"
#include "vm_process.h"

namespace standin {

namespace {

const double kStartWait = 30.0;
const double kStopWait = 15.0;

void rotate_logs(const std::string& logs) {
  make_dirs(logs);
  for (int i = 3; i >= 1; --i) {
    std::string from = logs + "/VBox.log" + (i == 1 ? std::string() : "." + std::to_string(i - 1));
    std::string to = logs + "/VBox.log." + std::to_string(i);
    if (file_exists(from)) std::rename(from.c_str(), to.c_str());
  }
}

int start_error() {
  return vbox_error(
      "The VM session was closed before any attempt to power it on", 0x80004005UL, "SessionMachine",
      "ISession",
      "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
      "progress.asOutParam())",
      "VBoxManageMisc.cpp");
}

// A start that fails in startvm itself, as configured: the VM's log gets the
// power-up failure, the machine is off again, and the answer is VirtualBox's
// (the VM process ended during start-up, or hardware acceleration failed).
int fail_start_in_startvm(Invocation& inv, Registry& reg, Machine& m, const std::string& logs) {
  std::string log = logs + "/VBox.log";
  vm_log_line(log, 0.001, "Console: Machine state changed to 'Starting'");
  vm_log_line(log, 0.002,
              "Power up failed (vrc=" + inv.config.start_failure +
                  ", rc=NS_ERROR_FAILURE (0X80004005))");
  m.set_state("poweroff", now_seconds());
  reg.save();
  if (inv.config.start_failure_exited) {
    // The VM process ended before it powered up (a driver or hardening failure).
    std::fprintf(stderr,
                 "VBoxManage: error: The virtual machine '%s' has terminated unexpectedly "
                 "during startup with exit code 1 (0x1).  More details may be available in "
                 "'%s/VBoxHardening.log'\n",
                 m.name.c_str(), logs.c_str());
    std::fprintf(stderr,
                 "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                 "MachineWrap, interface IMachine\n");
    return 1;
  }
  std::fprintf(stderr, "VBoxManage: error: Hardware acceleration failed (%s)\n",
               inv.config.start_failure.c_str());
  std::fprintf(stderr,
               "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
               "ConsoleWrap, interface IConsole\n");
  return 1;
}

// Marks the machine as starting (a fresh run of its process): 0, or the
// answer to a start that cannot be made. `uuid` and `name` are the machine's.
int begin_start(Invocation& inv, std::string& uuid, std::string& name) {
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  reg.load();
  Machine* m = reg.find_machine(inv.args[1]);
  if (!m) return machine_not_found(inv.args[1]);
  name = m->name;
  uuid = m->uuid;
  if (m->has_process())
    return vbox_error(
        "The machine '" + m->name + "' is already locked by a session (or being locked or unlocked)",
        0x80bb0007UL, "MachineWrap", "IMachine",
        "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
        "progress.asOutParam())",
        "VBoxManageMisc.cpp");
  std::printf("Waiting for VM \"%s\" to power on...\n", m->name.c_str());
  std::fflush(stdout);
  std::string logs = m->folder() + "/Logs";
  rotate_logs(logs);
  if (!inv.config.start_failure.empty() && inv.config.start_failure_in_startvm)
    return fail_start_in_startvm(inv, reg, *m, logs);
  if (m->state != "saved") m->guesttime = 0;
  m->guesttime_stamp = 0;
  m->pid = 0;
  m->request.clear();
  m->powerup_failed = false;
  m->net_sent = 0;  // a new VM process starts its counters afresh
  m->set_state("starting", now_seconds());
  return reg.save() ? 0 : start_error();
}

// Waits (at most kStartWait) until the VM process has taken the machine: 0, or
// the start error when the machine left "starting" for a state no started VM has.
int wait_for_power_on(Invocation& inv, const std::string& uuid) {
  double deadline = now_seconds() + kStartWait;
  while (now_seconds() < deadline) {
    std::string state;
    bool failed = false;
    {
      HomeLock lock(inv.home);
      Registry reg(inv.home);
      reg.load();
      Machine* m = reg.find_machine(uuid);
      if (!m) return start_error();
      state = m->state;
      failed = m->powerup_failed;
      reg.save();
    }
    // A headless start reports success once the VM process runs; a failed power-up shows in
    // the VM's log, not here.
    if (state != "starting" && !failed &&
        !(state == "running" || state == "paused" || state == "gurumeditation"))
      return start_error();
    if (state != "starting") break;
    sleep_seconds(0.05);
  }
  return 0;
}

// controlvm pause / resume of the machine `m` at `now`.
int pause_or_resume(Machine& m, const std::string& action, double now) {
  auto state_error = [&](const std::string& wanted) {
    return vbox_error("Invalid machine state: " + m.state + " (must be " + wanted + ")",
                      0x80bb0002UL, "ConsoleWrap", "IConsole",
                      action == "pause" ? "Pause()" : "Resume()", "VBoxManageControlVM.cpp");
  };
  if (action == "pause") {
    if (m.state != "running") return state_error("Running, Teleporting or LiveSnapshotting");
    m.guesttime = m.guest_now(now);
    m.guesttime_stamp = now;
    m.set_state("paused", now);
  } else {
    if (m.state != "paused") return state_error("Paused");
    m.guesttime_stamp = now;
    m.set_state("running", now);
  }
  return 0;
}

int set_execution_cap(Machine& m, const std::string& arg) {
  int cap = std::atoi(arg.c_str());
  if (!is_number(arg) || cap < 1 || cap > 100)
    return vbox_error("Invalid CPU execution cap value: " + arg + " (must be in range [1, 100])",
                      0x80070057UL, "MachineWrap", "IMachine", "COMSETTER(CPUExecutionCap)(n)",
                      "VBoxManageControlVM.cpp");
  m.settings["cpuexecutioncap"] = arg;
  return 0;
}

// controlvm natpf1: the same rule syntax as modifyvm --natpf1, applied to
// the running VM; "delete NAME" removes a rule.
int change_nat_rule(Invocation& inv, Machine& m, const std::string& arg) {
  if (!starts_with(arg, "delete")) {
    PortForward p;
    if (!parse_nat_rule(arg, p)) return syntax_error("Invalid NAT rule '" + arg + "'");
    m.forwards.push_back(p);
    return 0;
  }
  std::string rule = inv.args.size() > 4 ? inv.args[4] : trim(arg.substr(6));
  for (size_t i = 0; i < m.forwards.size(); ++i) {
    if (m.forwards[i].name == rule) {
      m.forwards.erase(m.forwards.begin() + static_cast<long>(i));
      return 0;
    }
  }
  return vbox_error("Unknown rule '" + rule + "'", 0x80070057UL, "NATEngineWrap", "INATEngine",
                    "RemoveRedirect(Bstr(a->argv[3]).raw())", "VBoxManageControlVM.cpp");
}

// One controlvm action on the running machine `m`: 0 when applied (a power-off
// or save is only requested: the VM process carries it out), else the answer.
int apply_control(Invocation& inv, Machine& m, const std::string& action) {
  std::string arg = inv.args.size() > 3 ? inv.args[3] : "";
  int status = 0;
  if (action == "pause" || action == "resume") {
    status = pause_or_resume(m, action, now_seconds());
  } else if (action == "poweroff" || action == "savestate") {
    m.request = action;
  } else if (action == "setlinkstate1") {
    if (arg != "on" && arg != "off") return syntax_error("Invalid link state '" + arg + "'");
    m.settings["cableconnected1"] = arg;
  } else if (action == "cpuexecutioncap") {
    status = set_execution_cap(m, arg);
  } else if (action == "natpf1") {
    status = change_nat_rule(inv, m, arg);
  } else if (action == "vrde" || action == "vrdeport") {
    if (action == "vrde" && arg != "on" && arg != "off")
      return syntax_error("Invalid remote desktop server state '" + arg + "'");
    m.settings[action] = arg;
  } else {
    return syntax_error("Invalid parameter '" + action + "'");
  }
  if (status == 0) m.dirty = true;
  return status;
}

// After a power-off or save request: waits as VBoxManage waits for the
// progress. A VM that ignores the request only acknowledges it; otherwise
// the wait lasts until its process is gone (at most kStopWait).
void wait_for_request(Invocation& inv, const std::string& uuid) {
  bool ignored = inv.config.vm_ignore_poweroff;
  double deadline = now_seconds() + kStopWait;
  long pid = 0;
  while (now_seconds() < deadline) {
    bool done = false;
    {
      HomeLock lock(inv.home);
      Registry reg(inv.home);
      reg.load();
      Machine* m = reg.find_machine(uuid);
      if (m && m->pid) pid = m->pid;
      done = !m || !m->has_process() || (ignored && m->request.empty());
      reg.save();
    }
    if (done) break;
    sleep_seconds(0.05);
  }
  while (!ignored && process_alive(pid) && now_seconds() < deadline) sleep_seconds(0.02);
  print_progress();
}

}  // namespace

int cmd_startvm(Invocation& inv) {
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 2, {"--type", "-E", "--putenv"}, {}, opts, status)) return status;
  if (inv.args.size() < 2) return syntax_error("Missing VM name or UUID");
  std::string uuid, name;
  status = begin_start(inv, uuid, name);
  if (status != 0) return status;
  // The forked process stands for VirtualBox's service: it runs the VM process as its child.
  pid_t child = fork();
  if (child < 0) return start_error();
  if (child == 0) launch_vm(inv.home, uuid, inv.config);
  status = wait_for_power_on(inv, uuid);
  if (status != 0) return status;
  std::printf("VM \"%s\" has been successfully started.\n", name.c_str());
  return 0;
}

int cmd_controlvm(Invocation& inv) {
  if (inv.args.size() < 3) return syntax_error("Not enough parameters");
  const std::string action = inv.args[2];
  std::string uuid;
  {
    HomeLock lock(inv.home);
    Registry reg(inv.home);
    reg.load();
    Machine* m = reg.find_machine(inv.args[1]);
    if (!m) return machine_not_found(inv.args[1]);
    if (!m->has_process()) {
      reg.save();
      return not_running(m->name);
    }
    uuid = m->uuid;
    int status = apply_control(inv, *m, action);
    if (status != 0) return status;
    reg.save();
    if (action != "poweroff" && action != "savestate") return 0;
  }
  wait_for_request(inv, uuid);
  return 0;
}

}  // namespace standin
