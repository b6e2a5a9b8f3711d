// links: gk_hypervisor
// VirtualBox's log files as the VM handle reads them after a failure or on
// each poll: the VM's execution log (tail windows, guest-log echo by time
// stamp, the VM process ID, the failure signatures), the startup and service
// logs and the log dump. The first input byte picks the tail window; the
// rest is the log, written into the VM folder and the VirtualBox home of the
// working directory.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>

#include "fuzz/fuzz_files.h"
#include "fuzz/quiet_log.h"
#include "hypervisor/vboxmanage.h"
#include "hypervisor/vm_logs.h"

namespace {

void make_dirs() {
  static bool done = false;
  if (done) return;
  done = true;
  mkdir("quarn_fuzz", 0755);
  mkdir("quarn_fuzz/Logs", 0755);
  mkdir("vbox_home", 0755);
  if (!fuzz_file_is_dir("quarn_fuzz/Logs") || !fuzz_file_is_dir("vbox_home")) abort();
}

}  // namespace

// The VBoxManage handle with the state the target sets itself.
class FuzzVm : public vboxmanage::VBOX_VM {
 public:
  using VBOX_VM::VBOX_VM;
  using VBOX_VM::virtualbox_home_directory_;
  using VBOX_VM::vm_log_;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  make_dirs();
  // Windows around the reader's own sizes, including ones smaller than the
  // slack kept for a partial first line.
  static const unsigned int kWindows[] = {0, 1, 64, 115, 116, 200, 8192, 16384};
  const unsigned int window = kWindows[data[0] % 8];
  const std::string log(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz_write_file("quarn_fuzz/Logs/VBox.log", log);
  fuzz_write_file("quarn_fuzz/Logs/VBoxStartup.log", log);
  fuzz_write_file("vbox_home/VBoxSVC.log", log);

  APP_INIT_DATA aid;

  FuzzVm vm(aid);
  vm.set_vm_master_name("quarn_fuzz");
  vm.set_vm_name("quarn_fuzz");
  vm.virtualbox_home_directory_ = "vbox_home";

  std::string text;
  vm.get_vm_log(text, true, window);
  vm.get_vm_log(vm.vm_log_, true, 8192);
  vm.is_logged_failure_vm_extensions_disabled();
  vm.is_logged_failure_vm_extensions_in_use();
  vm.is_logged_failure_vm_extensions_not_supported();
  vm.is_logged_failure_vm_powerup();
  vm.is_logged_failure_host_out_of_memory();
  vm.is_logged_failure_guest_job_out_of_memory();
  vm.dump_vmguestlog_entries();
  vm.dump_vmguestlog_entries();  // nothing newer the second time
  vm.get_vm_process_id();
  vm.dump_hypervisor_logs(true);

  std::string line = log;
  trim_partial_first_line(line, window);
  VBOX_LOG_TIMESTAMP ts;
  parse_log_timestamp(log, ts);
  VBOX_BASE::sanitize_format(line);
  return 0;
}
