// Following the VM's state, starting it, and stopping, powering off, pausing
// and resuming it.
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "hypervisor/vboxmanage.h"
#include "hypervisor/vm_logs.h"
#include "hypervisor/vm_state.h"
#include "init_data/app_init_data.h"
#include "support/env.h"
#include "support/error_numbers.h"
#include "support/str_util.h"
#include "support/util.h"
#include "support/vboxlog.h"
#include "support/wait.h"

namespace {

// Seconds a VM may take to leave the online state after savestate/poweroff.
const double kStopWait = 300.0;
// One-second checks for the VM process's ID after startvm.
const int kStartChecks = 46;

struct HaltTexts {
  const char* first_line;
  const char* text_template;
  const char* item;
  const char* still_online;
  // A request cut at its time limit may still be carried out, and is waited
  // for: saving a large VM takes a while, and a VM killed while it writes
  // its saved state loses it. A power-off has no such work to finish.
  bool wait_after_cut;
};

// Pauses or resumes the VM (the command retried like every essential one);
// the command's code.
int set_paused(vboxmanage::VBOX_VM& vm, bool paused) {
  std::string output;
  VBM_COMMAND cmd =
      vbm_command(paused ? "controlvm \"{}\" pause" : "controlvm \"{}\" resume", {vm.vm_name()});
  int rc = vm.runner().vbm_popen(cmd, output, paused ? "pause VM" : "resume VM", true, true, true);
  return rc;
}

// Sends a savestate or poweroff request to a VM that may be up and waits
// for it to go down; a VM that stays up is killed by its process ID, at
// once after a request that failed or was cut (unless texts.wait_after_cut).
int halt(vboxmanage::VBOX_VM& vm, const HaltTexts& texts) {
  vboxlog_msg("%s", texts.first_line);
  if (!vm.may_be_up()) return 0;

  std::string output;
  VBM_COMMAND cmd = vbm_command(texts.text_template, {vm.vm_name()});
  int rc = vm.runner().vbm_popen(cmd, output, texts.item, true, false, true);
  if (rc == 0 || (rc == ERR_TIMEOUT && texts.wait_after_cut)) {
    double deadline = env().now() + kStopWait;
    for (;;) {
      vm.poll(false);
      if (!vm.may_be_up() && !vm.saving()) break;
      // Stopping the VM is the reaction to a stop itself: nothing ends it early.
      pause_for(1.0, 0);
      if (env().now() >= deadline) break;
    }
  } else {
    // A refused request ("not currently running") may mean that the VM
    // has already stopped: only a VM that may still be up is killed.
    vm.poll(false);
  }

  if (vm.may_be_up()) {
    vboxlog_msg("%s", texts.still_online);
    rc = kill_program(vm.vm_pid());
    if (rc) {
      vboxlog_msg("VM was NOT successfully terminated.");
      return rc;
    }
    vboxlog_msg("VM was successfully terminated.");
    return 0;
  }
  vboxlog_msg("Successfully stopped VM.");
  return 0;
}

}  // namespace

namespace vboxmanage {

int VBOX_VM::poll(bool log_state) {
  int result = 0;
  const bool ask =
      state_watch_.poll_due(vm_master_name_ + "/Logs/VBox.log", started_successfully_ ? vm_pid_ : 0,
                            runner_.commands_sent(), env().now());
  // The watch has just looked at the VM process (its pidfd or kqueue, or a
  // probe where neither is available): no probe of its own here.
  if (started_successfully_ && vm_pid_ != 0 && state_watch_.process_gone()) {
    vboxlog_msg("Status Report: virtualbox/vboxheadless is no longer running.");
  }
  if (ask) {
    std::string state;
    result = query_state(log_state, state);
    state_watch_.polled(state, env().now());
  }
  // The log's tail and the guest's lines in it change only when the log
  // does; a pass that asked VirtualBox refreshes them all the same. Both come
  // from what the watch has just read of the log: it is read once a pass.
  if (ask || state_watch_.log_moved()) {
    std::string_view tail = state_watch_.log_tail(kVmLogTailBytes);
    trim_partial_first_line(tail, kVmLogTailBytes);
    vm_log_.assign(tail.data(), tail.size());
    std::string_view recent = state_watch_.log_tail(kGuestLogTailBytes);
    trim_partial_first_line(recent, kGuestLogTailBytes);
    echo_guest_log_lines(recent);
  }
  return result;
}

int VBOX_VM::query_state(bool log_state, std::string& state) {
  std::string output;
  VBM_COMMAND cmd = vbm_command("showvminfo \"{}\" --machinereadable ", {vm_name_});
  int rc = runner_.vbm_popen(cmd, output, "VM state", false, false, false);
  // A query ended because the job is to stop says nothing about the VM: the
  // flags stay as they are, and the caller follows the request.
  if (rc == RUN_NEEDS_CLEANUP) return 0;

  static const char kMarker[] = "VMState=\"";
  std::string::size_type start = output.find(kMarker);
  std::string::size_type end = std::string::npos;
  if (start != std::string::npos) {
    start += sizeof(kMarker) - 1;
    end = output.find('"', start);
  }
  if (rc != 0 || end == std::string::npos) return ERR_EXEC;

  state = output.substr(start, end - start);
  VM_STATE_FLAGS flags;
  vm_state_flags(state, flags);
  if (flags.online) seen_online_since_start_ = true;
  online_ = flags.online;
  suspended_ = flags.suspended;
  saving_ = flags.saving;
  restoring_ = flags.restoring;
  crashed_ = flags.crashed;
  saved_ = flags.saved;
  if (!online_ && !crashed_ && log_state) {
    vboxlog_msg("VM is no longer is a running state. It is in '%s'.", state.c_str());
  }
  if (log_state && state != last_logged_state_) {
    vboxlog_msg("VM state change detected. (old = '%s', new = '%s')", last_logged_state_.c_str(),
                state.c_str());
    last_logged_state_ = state;
  }
  return 0;
}

int VBOX_VM::start() {
  vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name_.c_str(), aid_.slot);

  std::string output;
  VBM_COMMAND cmd =
      vbm_command(headless_ ? "startvm \"{}\" --type headless" : "startvm \"{}\"", {vm_name_}, 0);
  int rc = runner_.vbm_popen(cmd, output, "start VM", true, false, true);
  if (rc) {
    vboxlog_msg("VM failed to start.");
    // A start that was ended (the job is to stop) or never finished may
    // still have brought the VM up: it is powered off, and the job is left
    // for later.
    if (rc != RUN_NEEDS_CLEANUP && rc != ERR_TIMEOUT) return rc;
    poll(false);
    poweroff();
    return RUN_NEEDS_CLEANUP;
  }
  // A new VM process: its own log and process to watch, and not yet seen
  // online.
  state_watch_.reset();
  seen_online_since_start_ = false;
  // The new VM process starts a new log whose time stamps begin again at 0;
  // the newest line copied from an earlier process's log would otherwise
  // hold back the guest's lines until the new log's clock passed it.
  vm_log_timestamp_ = VBOX_LOG_TIMESTAMP();
  vm_log_lines_at_timestamp_ = 0;

  for (int i = 0; i < kStartChecks; ++i) {
    if (pause_for(1.0) == WaitEnd::kStopped) {
      // The job is to stop before the VM's process is known: as for a start
      // that was ended, the VM is powered off and the caller follows the request.
      vboxlog_msg("VM failed to start.");
      poll(false);
      poweroff();
      return RUN_NEEDS_CLEANUP;
    }
    if (get_vm_process_id() == 0 && vm_pid_ != 0) {
      vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid_);
      started_successfully_ = true;
      return 0;
    }
  }
  vboxlog_msg("VM failed to start.");
  return ERR_TIMEOUT;
}

bool VBOX_VM::may_be_up() const {
  if (online_) return true;
  return started_successfully_ && !seen_online_since_start_ && process_exists(vm_pid_);
}

int VBOX_VM::stop() {
  static const HaltTexts kTexts = {"Stopping VM.", "controlvm \"{}\" savestate", "stop VM",
                                   "VM did not stop when requested.", true};
  return halt(*this, kTexts);
}

int VBOX_VM::poweroff() {
  static const HaltTexts kTexts = {"Powering off VM.", "controlvm \"{}\" poweroff", "poweroff VM",
                                   "VM did not power off when requested.", false};
  return halt(*this, kTexts);
}

int VBOX_VM::pause() {
  reset_vm_process_priority();
  const int rc = set_paused(*this, true);
  if (rc == 0) suspended_ = true;
  return rc;
}

int VBOX_VM::resume() {
  lower_vm_process_priority();
  const int rc = set_paused(*this, false);
  if (rc == 0) suspended_ = false;
  return rc;
}

int VBOX_VM::get_vm_process_id() {
  std::string log;
  get_vm_log(log, false, 8192);
  static const char kMarker[] = "Process ID: ";
  std::string::size_type start = log.find(kMarker);
  if (start == std::string::npos) return ERR_NOT_FOUND;
  start += sizeof(kMarker) - 1;
  std::string::size_type end = log.find('\n', start);
  std::string text = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
  strip_whitespace(text);
  if (text.empty()) return ERR_NOT_FOUND;
  // Only a positive number that fits a process ID is taken: 0 or a negative
  // value would address a whole process group in kill() and waitpid().
  errno = 0;
  long pid = strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || pid <= 0 || pid > INT_MAX) return ERR_NOT_FOUND;
  vm_pid_ = static_cast<int>(pid);
  return 0;
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
  exit_code = 0;
  // waitpid() with 0 or a negative ID would reap some other child.
  if (vm_pid_ <= 0) return 0;
  int status = 0;
  if (waitpid(vm_pid_, &status, WNOHANG) > 0) {
    exit_code = static_cast<unsigned long>(static_cast<unsigned int>(status));
  }
  return 0;
}

void VBOX_VM::dump_hypervisor_status_reports() {}

}  // namespace vboxmanage
