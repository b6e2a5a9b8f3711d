// The driver's handle on the real VBoxManage implementation
// (hypervisor/vboxmanage.h), for the tests that run the driver through that
// code against the VBoxManage stand-in (tools/) and read what the stand-in
// recorded: integration tests of the two. A test derives from it to script
// what the stand-in cannot play (the VM's own process); what it scripts it
// records in `ops`. Tests that check only the driver's decisions use
// ScriptedVm (scripted_vm.h), with no VBoxManage code behind it.
#ifndef GK_TESTS_DRIVER_STANDIN_VM_H
#define GK_TESTS_DRIVER_STANDIN_VM_H

#include "hypervisor/vboxmanage.h"
#include "recorded_ops.h"
#include "testkit/open_handle.h"

class StandinVm : public OpenVm, public RecordedOps {
 public:
  StandinVm() : OpenVm(no_init_data()) {}
  // `aid` must outlive the handle.
  explicit StandinVm(const APP_INIT_DATA& aid) : OpenVm(aid) {}
};

#endif  // GK_TESTS_DRIVER_STANDIN_VM_H
