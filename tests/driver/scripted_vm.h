// A VM handle for tests of the driver's phases: no VBoxManage runs; the
// operations that change the VM are recorded by name in `ops`, and the
// answers of the others are set by the test.
#ifndef GK_TESTS_DRIVER_SCRIPTED_VM_H
#define GK_TESTS_DRIVER_SCRIPTED_VM_H

#include <functional>
#include <string>
#include <vector>

#include "hypervisor/vboxmanage.h"
#include "support/env.h"
#include "support/error_numbers.h"
#include "testkit/open_handle.h"

class ScriptedVm : public OpenVm {
 public:
  ScriptedVm() : OpenVm(no_init_data()) {}
  std::vector<std::string> ops;  // "poweroff", "stop", "cleanup", "snapshot", ...
  std::vector<double> op_times;  // env().now() at each of ops
  int poll_result = 0;
  bool online_after_poll = true;  // what poll finds
  int snapshot_result = 0;
  int pause_result = 0;
  int cleanup_result = 0;  // what cleanup reports: 0, the removal completed
  int resume_result = 0;
  unsigned long exit_code = 0;
  double cpu_time = 0;  // what get_vm_cpu_time answers
  bool host_out_of_memory = false;
  bool guest_out_of_memory = false;
  std::function<void()> on_poll;  // called by every poll, before it answers
  bool real_start = false;  // start() is the handle's own (else it succeeds at once)

  int poll(bool) override {
    if (on_poll) on_poll();
    if (poll_result == 0) online_ = online_after_poll;
    return poll_result;
  }
  int is_registered() override { return 0; }
  int start() override { return real_start ? vboxmanage::VBOX_VM::start() : 0; }
  // The VM's log never names its process.
  int get_vm_process_id() override { return ERR_NOT_FOUND; }
  int poweroff() override { return halted("poweroff"); }
  int stop() override { return halted("stop"); }
  int cleanup() override {
    did("cleanup");
    online_ = false;
    return cleanup_result;
  }
  int create_snapshot(double) override {
    did("snapshot");
    return snapshot_result;
  }
  void dump_hypervisor_logs(bool include_logs) override {
    did(include_logs ? "dump logs" : "dump");
  }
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
  int get_vm_exit_code(unsigned long& code) override {
    code = exit_code;
    return 0;
  }
  bool is_logged_failure_host_out_of_memory() override { return host_out_of_memory; }
  bool is_logged_failure_guest_job_out_of_memory() override { return guest_out_of_memory; }
  double get_vm_cpu_time() override { return cpu_time; }
  int set_cpu_usage(int) override { return 0; }
  int set_network_usage(int) override { return 0; }
  int set_network_access(bool) override { return 0; }
  void lower_vm_process_priority() override {}
  void reset_vm_process_priority() override {}

 private:
  static const APP_INIT_DATA& no_init_data() {
    static const APP_INIT_DATA aid;
    return aid;
  }
  void did(const char* op) {
    ops.push_back(op);
    op_times.push_back(env().now());
  }
  int halted(const char* op) {
    did(op);
    online_ = false;
    online_after_poll = false;
    return 0;
  }
};

#endif  // GK_TESTS_DRIVER_SCRIPTED_VM_H
