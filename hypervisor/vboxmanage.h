// The VM handle implemented on VirtualBox's VBoxManage tool. Each operation
// runs its commands through the handle's VBM_RUNNER (hypervisor/vbm_runner.h);
// contracts and result codes are those stated in vbox_base.h.
//
// Units: discovery.cc (initialize, version, host readiness, extension pack,
// Guest Additions, network interface), resources.cc (throttles, traffic,
// CPU time, priority), vm_create.cc, vm_register.cc, vm_power.cc,
// snapshots.cc.
#ifndef GK_HYPERVISOR_VBOXMANAGE_H
#define GK_HYPERVISOR_VBOXMANAGE_H

#include <string>

#include "hypervisor/vbox_base.h"
#include "hypervisor/vm_watch.h"

namespace vboxmanage {

class VBOX_VM : public VBOX_BASE {
 public:
  explicit VBOX_VM(const APP_INIT_DATA& aid) : VBOX_BASE(aid) {}
  ~VBOX_VM() override;

  int initialize() override;
  int create_vm() override;
  int register_vm() override;
  int deregister_vm(bool delete_media) override;
  int deregister_stale_vm() override;
  int poll(bool log_state) override;
  int start() override;
  int stop() override;
  int poweroff() override;
  int pause() override;
  int resume() override;
  int create_snapshot(double elapsed_time) override;
  int cleanup_snapshots(bool delete_active) override;
  int restore_snapshot() override;
  void dump_hypervisor_status_reports() override;
  int is_registered() override;
  bool is_system_ready(std::string& message) override;
  bool is_vm_machine_configuration_available() override;
  bool is_disk_image_registered() override;
  bool is_extpack_installed() override;
  int get_guest_additions(std::string& path) override;
  int get_default_network_interface(std::string& name) override;
  int get_vm_network_bytes_sent(double& bytes) override;
  int get_vm_network_bytes_received(double& bytes) override;
  int get_vm_process_id() override;
  int get_vm_exit_code(unsigned long& exit_code) override;
  double get_vm_cpu_time() override;
  double follow_vm_cpu_time() override;
  int set_network_access(bool enabled) override;
  int set_cpu_usage(int percent) override;
  int set_network_usage(int kilobytes) override;
  void lower_vm_process_priority() override;
  void reset_vm_process_priority() override;

  // Whether the VM may be up, and so is powered off before anything that
  // needs it down: VirtualBox's last answer says it is online; or this
  // process started it, VirtualBox has not yet answered that it is online
  // (its service may not answer yet, or still answer the state before the
  // start), and the VM's process is still there.
  bool may_be_up() const;

  // Runs "--version" and fills both strings from the first output line that
  // starts with three dot-separated numbers ("Unknown" when none does).
  // Returns the command's code; on failure both strings are unchanged.
  int get_version_information(std::string& version_raw, std::string& version_display);

 private:
  // The full state query (showvminfo): 0 with the flags set from the word it
  // read into `state`, or -148 with the flags kept.
  int query_state(bool log_state, std::string& state);
  // Runs the statistics query for `pattern` and sums the counters' values
  // into `bytes`; on failure returns the code and leaves `bytes` unchanged.
  int get_vm_network_bytes(const char* pattern, const char* item, double& bytes);
  // Runs the command that sets the network limit (0: the default rate);
  // its result code.
  int apply_network_limit(int kilobytes);

  // The steps of create_vm, in the order it takes them. Each issues its
  // commands in order and returns 0, or the code of the first essential
  // command that fails (or its own error, as create_vm describes).
  // createvm, then description, memory, processors, chipset, boot order.
  int create_base_vm(const std::string& slot);
  // The network adapter (NAT or bridged) and its cable.
  int configure_network();
  // USB, serial and parallel ports, audio, clipboard, drag and drop: off;
  // results not examined.
  void disable_unused_devices();
  // Hardware acceleration off where the host or the client's init data
  // asks for it; -178 for a 64-bit guest type that would need it.
  int configure_acceleration();
  // The disk controller and, for a floppy mailbox, the floppy controller.
  int add_storage_controllers();
  // The job's disk, or the context ISO with its cache disk, and the Guest
  // Additions image when VirtualBox has one.
  int attach_media(const std::string& slot);
  // The Guest Additions image on `port` of the disk controller (nothing
  // when VirtualBox has none).
  int attach_guest_additions(const char* port);
  // A fresh floppy mailbox image, attached (-105 when it cannot be made).
  int add_floppy(const std::string& slot);
  // The network bandwidth group at 1024G (VirtualBox newer than 4.2.0).
  int add_bandwidth_group();
  // The job's forwards on loopback, with a free host port for the web
  // application when it has none yet (quarn_get_port's error).
  int add_port_forwards();
  // The remote desktop on a fresh loopback port, when the extension pack is
  // installed.
  int enable_remote_desktop();
  // The "shared" and "scratch" shared folders the job asks for.
  int add_shared_folders(const std::string& slot);

  // The VM process's own CPU time, and the tree's and the process's at the
  // last get_vm_cpu_time (-1: the process could not be read then).
  platform::process_cpu_reader cpu_reader_;
  double tree_cpu_at_reading_ = 0;
  double own_cpu_at_reading_ = -1;
  // Whether a pass asks VirtualBox for the state (see vm_watch.h).
  VM_STATE_WATCH state_watch_;
  // The state that poll logged last (a new VM counts as powered off).
  std::string last_logged_state_ = "poweroff";
  // A state query has answered an online state since the VM was started:
  // from then on the flags describe the VM (see may_be_up).
  bool seen_online_since_start_ = false;
};

// The search path with VirtualBox's install folder in front: "/usr/bin/"
// when `usr_bin` (VBoxManage is in /usr/bin), else "/usr/local/bin/" when
// `local_bin`, followed by ":" and `old_path` unless that is empty. False
// (leave PATH alone) when neither folder holds VBoxManage and PATH is unset
// (`old_path` null). Pure.
bool virtualbox_search_path(const char* old_path, bool local_bin, bool usr_bin, std::string& path);

// VirtualBox's home for the user whose home folder is `home` when
// VBOX_USER_HOME is not set: "<home>/.VirtualBox" while that folder exists
// (an older installation's), else the platform's default folder.
std::string virtualbox_home_for(const std::string& home);

}  // namespace vboxmanage

#endif  // GK_HYPERVISOR_VBOXMANAGE_H
