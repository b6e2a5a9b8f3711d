// A VM handle for tests of the driver's phases: a scripted fake of the
// handle's interface (hypervisor/vbox_base.h), with no VBoxManage code and
// no stand-in behind it. Every operation answers from the script; by
// default it succeeds. The operations that change the running VM (power-off,
// stop, clean-up, snapshot, pause, resume, the log dumps) are recorded by
// name in `ops`. Tests of the driver through the real VBoxManage code use
// StandinVm (standin_vm.h).
#ifndef GK_TESTS_DRIVER_SCRIPTED_VM_H
#define GK_TESTS_DRIVER_SCRIPTED_VM_H

#include <functional>
#include <string>

#include "hypervisor/vbox_base.h"
#include "recorded_ops.h"
#include "support/error_numbers.h"
#include "testkit/open_handle.h"

class ScriptedVm : public OpenHandle<VBOX_BASE>, public RecordedOps {
 public:
  ScriptedVm() : OpenHandle<VBOX_BASE>(no_init_data()) {}
  // `aid` must outlive the handle.
  explicit ScriptedVm(const APP_INIT_DATA& aid) : OpenHandle<VBOX_BASE>(aid) {}
  int poll_result = 0;
  bool online_after_poll = true;  // what poll finds
  int snapshot_result = 0;
  int pause_result = 0;
  int cleanup_result = 0;  // what cleanup reports: 0, the removal completed
  int resume_result = 0;
  unsigned long exit_code = 0;
  double cpu_time = 0;                        // what get_vm_cpu_time answers
  double bytes_sent = 0, bytes_received = 0;  // the VM's network totals
  bool host_out_of_memory = false;
  bool guest_out_of_memory = false;
  std::function<void()> on_poll;  // called by every poll, before it answers

  // Finding VirtualBox, registering and creating the VM.
  int initialize() override { return 0; }
  int create_vm() override { return 0; }
  int register_vm() override { return 0; }
  int deregister_vm(bool) override { return 0; }
  int deregister_stale_vm() override { return 0; }
  int is_registered() override { return 0; }
  bool is_system_ready(std::string&) override { return true; }
  bool is_vm_machine_configuration_available() override { return true; }
  bool is_disk_image_registered() override { return false; }
  bool is_extpack_installed() override { return false; }
  int get_guest_additions(std::string&) override { return ERR_NOT_FOUND; }
  int get_default_network_interface(std::string&) override { return ERR_NOT_FOUND; }

  // Its state and power.
  int poll(bool) override {
    if (on_poll) on_poll();
    if (poll_result == 0) online_ = online_after_poll;
    return poll_result;
  }
  int start() override { return 0; }
  int poweroff() override { return halted("poweroff"); }
  int stop() override { return halted("stop"); }
  int pause() override {
    did("pause");
    if (pause_result == 0) suspended_ = true;
    return pause_result;
  }
  int resume() override {
    did("resume");
    if (resume_result == 0) suspended_ = false;
    return resume_result;
  }
  int cleanup() override {
    did("cleanup");
    online_ = false;
    return cleanup_result;
  }

  // Snapshots.
  int create_snapshot(double) override {
    did("snapshot");
    return snapshot_result;
  }
  int cleanup_snapshots(bool) override { return 0; }
  int restore_snapshot() override { return 0; }

  // Reports and logs.
  void dump_hypervisor_logs(bool include_logs) override {
    did(include_logs ? "dump logs" : "dump");
  }
  void dump_hypervisor_status_reports() override {}
  // Scripted, or found in vm_log as the handle's own search finds them.
  bool is_logged_failure_host_out_of_memory() override {
    return host_out_of_memory || VBOX_BASE::is_logged_failure_host_out_of_memory();
  }
  bool is_logged_failure_guest_job_out_of_memory() override {
    return guest_out_of_memory || VBOX_BASE::is_logged_failure_guest_job_out_of_memory();
  }

  // The VM's process: its log never names it.
  int get_vm_process_id() override { return ERR_NOT_FOUND; }
  int get_vm_exit_code(unsigned long& code) override {
    code = exit_code;
    return 0;
  }
  double get_vm_cpu_time() override { return cpu_time; }
  double follow_vm_cpu_time() override { return vm_cpu_time_; }
  void lower_vm_process_priority() override {}
  void reset_vm_process_priority() override {}

  // Network and throttles.
  int get_vm_network_bytes_sent(double& bytes) override {
    bytes = bytes_sent;
    return 0;
  }
  int get_vm_network_bytes_received(double& bytes) override {
    bytes = bytes_received;
    return 0;
  }
  int set_network_access(bool) override { return 0; }
  int set_cpu_usage(int) override { return 0; }
  int set_network_usage(int) override { return 0; }

 private:
  int halted(const char* op) {
    did(op);
    online_ = false;
    online_after_poll = false;
    return 0;
  }
};

#endif  // GK_TESTS_DRIVER_SCRIPTED_VM_H
