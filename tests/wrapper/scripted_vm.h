// A VM handle for tests of the driver's phases: no VBoxManage runs; the
// operations that change the VM are recorded by name in `ops`, and the
// answers of the others are set by the test.
#ifndef GK_TESTS_WRAPPER_SCRIPTED_VM_H
#define GK_TESTS_WRAPPER_SCRIPTED_VM_H

#include <functional>
#include <string>
#include <vector>

#include "hypervisor/vboxmanage.h"

class ScriptedVm : public vboxmanage::VBOX_VM {
 public:
  ScriptedVm() : vboxmanage::VBOX_VM(no_init_data()) {}
  std::vector<std::string> ops;  // "poweroff", "stop", "cleanup", "snapshot", ...
  int poll_result = 0;
  bool online_after_poll = true;  // what poll finds
  int snapshot_result = 0;
  int pause_result = 0;
  int resume_result = 0;
  unsigned long exit_code = 0;
  bool host_out_of_memory = false;
  bool guest_out_of_memory = false;
  std::function<void()> on_poll;  // called by every poll, before it answers

  int poll(bool) override {
    if (on_poll) on_poll();
    if (poll_result == 0) online = online_after_poll;
    return poll_result;
  }
  int poweroff() override { return halted("poweroff"); }
  int stop() override { return halted("stop"); }
  void cleanup() override {
    ops.push_back("cleanup");
    online = false;
  }
  int create_snapshot(double) override {
    ops.push_back("snapshot");
    return snapshot_result;
  }
  void dump_hypervisor_logs(bool include_logs) override {
    ops.push_back(include_logs ? "dump logs" : "dump");
  }
  int pause() override {
    ops.push_back("pause");
    if (pause_result == 0) suspended = true;
    return pause_result;
  }
  int resume() override {
    ops.push_back("resume");
    if (resume_result == 0) suspended = false;
    return resume_result;
  }
  int get_vm_exit_code(unsigned long& code) override {
    code = exit_code;
    return 0;
  }
  bool is_logged_failure_host_out_of_memory() override { return host_out_of_memory; }
  bool is_logged_failure_guest_job_out_of_memory() override { return guest_out_of_memory; }
  double get_vm_cpu_time() override { return 0; }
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
  int halted(const char* op) {
    ops.push_back(op);
    online = false;
    online_after_poll = false;
    return 0;
  }
};

#endif  // GK_TESTS_WRAPPER_SCRIPTED_VM_H
