// A VM handle whose state, owned by the hypervisor layer, a test can also set
// directly: to start a case from a given state, or to play the part of the
// VM's answers. `Handle` is VBOX_BASE or one of its implementations.
#ifndef GK_TESTS_TESTKIT_OPEN_HANDLE_H
#define GK_TESTS_TESTKIT_OPEN_HANDLE_H

#include "hypervisor/vboxmanage.h"

template <class Handle>
class OpenHandle : public Handle {
 public:
  using Handle::crashed_;
  using Handle::floppy_;
  using Handle::Handle;
  using Handle::network_limit_set_;
  using Handle::network_suspended_;
  using Handle::online_;
  using Handle::restoring_;
  using Handle::saved_;
  using Handle::saving_;
  using Handle::started_successfully_;
  using Handle::suspended_;
  using Handle::virtualbox_guest_additions_;
  using Handle::virtualbox_home_directory_;
  using Handle::virtualbox_scratch_directory_;
  using Handle::virtualbox_version_display_;
  using Handle::virtualbox_version_raw_;
  using Handle::vm_cpu_time_;
  using Handle::vm_log_;
  using Handle::vm_log_lines_at_timestamp_;
  using Handle::vm_log_timestamp_;
  using Handle::vm_pid_;
};

// The VBoxManage handle, open so.
using OpenVm = OpenHandle<vboxmanage::VBOX_VM>;

#endif  // GK_TESTS_TESTKIT_OPEN_HANDLE_H
