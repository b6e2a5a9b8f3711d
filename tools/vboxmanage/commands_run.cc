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

}  // namespace

int cmd_startvm(Invocation& inv) {
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 2, {"--type", "-E", "--putenv"}, {}, opts, status)) return status;
  if (inv.args.size() < 2) return syntax_error("Missing VM name or UUID");
  std::string uuid, name;
  {
    HomeLock lock(inv.home);
    Registry reg(inv.home);
    reg.load();
    Machine* m = reg.find_machine(inv.args[1]);
    if (!m) return machine_not_found(inv.args[1]);
    name = m->name;
    uuid = m->uuid;
    if (m->has_process())
      return vbox_error(
          "The machine '" + m->name +
              "' is already locked by a session (or being locked or unlocked)",
          0x80bb0007UL, "MachineWrap", "IMachine",
          "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
          "progress.asOutParam())",
          "VBoxManageMisc.cpp");
    std::printf("Waiting for VM \"%s\" to power on...\n", m->name.c_str());
    std::fflush(stdout);
    std::string logs = m->folder() + "/Logs";
    rotate_logs(logs);
    if (!inv.config.start_failure.empty() && inv.config.start_failure_in_startvm) {
      std::string log = logs + "/VBox.log";
      vm_log_line(log, 0.001, "Console: Machine state changed to 'Starting'");
      vm_log_line(log, 0.002,
                  "Power up failed (vrc=" + inv.config.start_failure +
                      ", rc=NS_ERROR_FAILURE (0X80004005))");
      m->set_state("poweroff", now_seconds());
      reg.save();
      if (inv.config.start_failure_exited) {
        // The VM process ended before it powered up (a driver or hardening failure).
        std::fprintf(stderr,
                     "VBoxManage: error: The virtual machine '%s' has terminated unexpectedly "
                     "during startup with exit code 1 (0x1).  More details may be available in "
                     "'%s/VBoxHardening.log'\n",
                     m->name.c_str(), logs.c_str());
        std::fprintf(stderr,
                     "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                     "MachineWrap, interface IMachine\n");
        return 1;
      }
      std::fprintf(stderr, "VBoxManage: error: Hardware acceleration failed (%s)\n",
                   inv.config.start_failure.c_str());
      std::fprintf(
          stderr,
          "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
          "interface IConsole\n");
      return 1;
    }
    if (m->state != "saved") m->guesttime = 0;
    m->guesttime_stamp = 0;
    m->pid = 0;
    m->request.clear();
    m->powerup_failed = false;
    m->net_sent = 0;  // a new VM process starts its counters afresh
    m->set_state("starting", now_seconds());
    if (!reg.save()) return start_error();
  }
  // The forked process stands for VirtualBox's service: it runs the VM process as its child.
  pid_t child = fork();
  if (child < 0) return start_error();
  if (child == 0) launch_vm(inv.home, uuid, inv.config);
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
    double now = now_seconds();
    auto state_error = [&](const std::string& wanted) {
      return vbox_error("Invalid machine state: " + m->state + " (must be " + wanted + ")",
                        0x80bb0002UL, "ConsoleWrap", "IConsole",
                        action == "pause" ? "Pause()" : "Resume()", "VBoxManageControlVM.cpp");
    };
    std::string arg = inv.args.size() > 3 ? inv.args[3] : "";
    if (action == "pause") {
      if (m->state != "running") return state_error("Running, Teleporting or LiveSnapshotting");
      m->guesttime = m->guest_now(now);
      m->guesttime_stamp = now;
      m->set_state("paused", now);
    } else if (action == "resume") {
      if (m->state != "paused") return state_error("Paused");
      m->guesttime_stamp = now;
      m->set_state("running", now);
    } else if (action == "poweroff" || action == "savestate") {
      m->request = action;
      m->dirty = true;
    } else if (action == "setlinkstate1") {
      if (arg != "on" && arg != "off") return syntax_error("Invalid link state '" + arg + "'");
      m->settings["cableconnected1"] = arg;
      m->dirty = true;
    } else if (action == "cpuexecutioncap") {
      int cap = std::atoi(arg.c_str());
      if (!is_number(arg) || cap < 1 || cap > 100)
        return vbox_error(
            "Invalid CPU execution cap value: " + arg + " (must be in range [1, 100])",
            0x80070057UL, "MachineWrap", "IMachine", "COMSETTER(CPUExecutionCap)(n)",
            "VBoxManageControlVM.cpp");
      m->settings["cpuexecutioncap"] = arg;
      m->dirty = true;
    } else if (action == "natpf1") {
      // Same rule syntax as modifyvm --natpf1, applied to the running VM.
      if (starts_with(arg, "delete")) {
        std::string rule = inv.args.size() > 4 ? inv.args[4] : trim(arg.substr(6));
        bool found = false;
        for (size_t i = 0; i < m->forwards.size() && !found; ++i)
          if (m->forwards[i].name == rule)
            m->forwards.erase(m->forwards.begin() + static_cast<long>(i)), found = true;
        if (!found)
          return vbox_error("Unknown rule '" + rule + "'", 0x80070057UL, "NATEngineWrap",
                            "INATEngine", "RemoveRedirect(Bstr(a->argv[3]).raw())",
                            "VBoxManageControlVM.cpp");
      } else {
        PortForward p;
        if (!parse_nat_rule(arg, p)) return syntax_error("Invalid NAT rule '" + arg + "'");
        m->forwards.push_back(p);
      }
      m->dirty = true;
    } else if (action == "vrde" || action == "vrdeport") {
      if (action == "vrde" && arg != "on" && arg != "off")
        return syntax_error("Invalid remote desktop server state '" + arg + "'");
      m->settings[action] = arg;
      m->dirty = true;
    } else {
      return syntax_error("Invalid parameter '" + action + "'");
    }
    reg.save();
    if (action != "poweroff" && action != "savestate") return 0;
  }
  // The VM process carries out the request; wait for it as VBoxManage waits for the progress.
  // A VM that ignores the request only acknowledges it; otherwise wait until its process is gone.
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
  return 0;
}

}  // namespace standin
