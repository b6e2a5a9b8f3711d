// Throttling the VM (CPU cap, bandwidth, network cable), its traffic
// counters, the CPU time of its process tree and its scheduling priority.
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdlib>
#include <string>

#include "hypervisor/vboxmanage.h"
#include "runtime/procinfo.h"
#include "support/platform.h"
#include "support/vboxlog.h"

namespace vboxmanage {

int VBOX_VM::set_network_access(bool enabled) {
  network_suspended_ = !enabled;
  vboxlog_msg(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
  const char* item = enabled ? "enable network" : "disable network";
  const char* state = enabled ? "on" : "off";
  // VirtualBox refuses modifyvm on a running VM (its session is locked), so
  // a running VM gets its link state changed through controlvm instead.
  VBM_COMMAND command =
      online_ ? vbm_command("controlvm \"{}\" setlinkstate1 {} ", {vm_name_, state})
              : vbm_command("modifyvm \"{}\" --cableconnected1 {} ", {vm_name_, state});
  std::string output;
  return runner_.vbm_popen(command, output, item, true, true, true);
}

int VBOX_VM::set_cpu_usage(int percent) {
  vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percent);
  VBM_COMMAND command =
      vbm_command("controlvm \"{}\" cpuexecutioncap {} ", {vm_name_, std::to_string(percent)});
  std::string output;
  return runner_.vbm_popen(command, output, "CPU throttle", true, true, true);
}

int VBOX_VM::set_network_usage(int kilobytes) {
  if (kilobytes) {
    vboxlog_msg("Setting network throttle for VM. (%dKB)", kilobytes);
  } else {
    vboxlog_msg("Setting network throttle for VM. (1024GB)");
  }
  int rc = apply_network_limit(kilobytes);
  // A failed change leaves whatever limit there was.
  network_limit_set_ = kilobytes != 0 || rc != 0;
  return rc;
}

int VBOX_VM::apply_network_limit(int kilobytes) {
  std::string output;
  if (is_virtualbox_version_newer(4, 2, 0)) {
    const std::string group = vm_name_ + "_net";
    if (kilobytes) {
      VBM_COMMAND command = vbm_command("bandwidthctl \"{}\" set \"{}\" --limit {}K ",
                                        {vm_name_, group, std::to_string(kilobytes)});
      return runner_.vbm_popen(command, output, "network throttle (set)", true, true, true);
    }
    VBM_COMMAND command =
        vbm_command("bandwidthctl \"{}\" set \"{}\" --limit 1024G ", {vm_name_, group});
    return runner_.vbm_popen(command, output, "network throttle (set default value)", true, true,
                             true);
  }
  VBM_COMMAND command =
      vbm_command("modifyvm \"{}\" --nicspeed1 {} ", {vm_name_, std::to_string(kilobytes)});
  return runner_.vbm_popen(command, output, "network throttle", true, true, true);
}

int VBOX_VM::get_vm_network_bytes(const char* pattern, const char* item, double& bytes) {
  VBM_COMMAND command =
      vbm_command("debugvm \"{}\" statistics --pattern \"{}\" ", {vm_name_, pattern});
  std::string output;
  int rc = runner_.vbm_popen(command, output, item, true, true, true);
  if (rc) return rc;

  // Sum the value attributes (c="...") of every counter in the listing.
  double total = 0;
  const std::string key = "c=\"";
  for (size_t pos = output.find(key); pos != std::string::npos; pos = output.find(key, pos)) {
    pos += key.size();  // just after the opening quote
    size_t end = output.find('"', pos);
    total +=
        atof(output.substr(pos, end == std::string::npos ? std::string::npos : end - pos).c_str());
  }
  bytes = total;
  return 0;
}

int VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
  return get_vm_network_bytes("/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
  return get_vm_network_bytes("/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

double VBOX_VM::get_vm_cpu_time() {
  double t = process_tree_cpu_time(vm_pid_);
  tree_cpu_at_reading_ = t;
  own_cpu_at_reading_ = platform::read_process_cpu(cpu_reader_, vm_pid_);
  if (t > vm_cpu_time_) vm_cpu_time_ = t;
  return vm_cpu_time_;
}

double VBOX_VM::follow_vm_cpu_time() {
  const double own = platform::read_process_cpu(cpu_reader_, vm_pid_);
  if (own < 0 || own_cpu_at_reading_ < 0) return vm_cpu_time_;
  const double t = tree_cpu_at_reading_ + (own - own_cpu_at_reading_);
  if (t > vm_cpu_time_) vm_cpu_time_ = t;
  return vm_cpu_time_;
}

VBOX_VM::~VBOX_VM() { platform::close_process_cpu(cpu_reader_); }

void VBOX_VM::lower_vm_process_priority() {
  if (vm_pid_) setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid_), 10);
}

void VBOX_VM::reset_vm_process_priority() {
  if (vm_pid_) setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid_), 0);
}

}  // namespace vboxmanage
