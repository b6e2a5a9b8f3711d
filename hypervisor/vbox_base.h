// The VM handle: the job description, the handle's own state, and the
// operations the driver calls on the job's VM.
//
// Result conventions of the int operations: 0 is success; otherwise a
// VirtualBox/COM result code read from VBoxManage's answer (top bit set, so
// negative as an int: 0x80BB0007 another process holds the VM's session,
// 0x800706BA the VirtualBox service stopped answering), a negative code of
// support/error_numbers.h, or RUN_NEEDS_CLEANUP (-1000, see
// hypervisor/command_runner.h). No operation throws. Every operation runs on the driver's
// thread; none is thread-safe.
#ifndef GK_HYPERVISOR_VBOX_BASE_H
#define GK_HYPERVISOR_VBOX_BASE_H

#include <string>
#include <string_view>
#include <vector>

#include "hypervisor/command_runner.h"
#include "hypervisor/vbm_runner.h"
#include "init_data/app_init_data.h"
#include "records/vbox_job.h"

namespace FloppyIONS {
class FloppyIO;
}

// Time stamp of a VM log line ("%d:%d:%d.%d" at the start of the line).
struct VBOX_LOG_TIMESTAMP {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int fraction = 0;
};

class VBOX_BASE {
 public:
  // The job description, read from "vbox_job.xml" at start-up. The handle
  // owns it; creating the VM may settle what the job left open (the disk
  // controller for a context ISO, the web application's host port).
  VBOX_JOB job;
  // ---- The handle's own state, set by the hypervisor layer alone ----
  bool online() const { return online_; }
  bool saving() const { return saving_; }
  bool restoring() const { return restoring_; }
  bool crashed() const { return crashed_; }
  int vm_pid() const { return vm_pid_; }
  // Highest CPU time seen so far.
  double vm_cpu_time() const { return vm_cpu_time_; }
  // Tail of the VM's execution log.
  const std::string& vm_log() const { return vm_log_; }
  // "major.minor.release" or "Unknown".
  const std::string& virtualbox_version_raw() const { return virtualbox_version_raw_; }
  const std::string& virtualbox_version_display() const { return virtualbox_version_display_; }
  bool suspended() const { return suspended_; }
  bool network_suspended() const { return network_suspended_; }
  // The VM's network may be held below its default rate: true until the handle
  // creates the VM or lifts its limit (a limit outlives the run).
  bool network_limit_set() const { return network_limit_set_; }
  // Off with its state saved (hypervisor/vm_state.h).
  bool saved() const { return saved_; }
  bool started_successfully() const { return started_successfully_; }
  // Newest guest-log line echoed.
  const VBOX_LOG_TIMESTAMP& vm_log_timestamp() const { return vm_log_timestamp_; }
  // Guest-log lines echoed with that stamp.
  int vm_log_lines_at_timestamp() const { return vm_log_lines_at_timestamp_; }
  const std::string& virtualbox_home_directory() const { return virtualbox_home_directory_; }
  const std::string& virtualbox_scratch_directory() const { return virtualbox_scratch_directory_; }
  const std::string& virtualbox_guest_additions() const { return virtualbox_guest_additions_; }
  // Owned; deleted by the destructor.
  FloppyIONS::FloppyIO* floppy() const { return floppy_; }
  // ---- What the driver sets: the VM's names and files, how it runs ----
  const std::string& vm_master_name() const { return vm_master_name_; }
  void set_vm_master_name(const std::string& value) { vm_master_name_ = value; }
  const std::string& vm_master_description() const { return vm_master_description_; }
  void set_vm_master_description(const std::string& value) { vm_master_description_ = value; }
  // Name used in every command.
  const std::string& vm_name() const { return vm_name_; }
  void set_vm_name(const std::string& value) { vm_name_ = value; }
  const std::string& vm_cpu_count() const { return vm_cpu_count_; }
  void set_vm_cpu_count(const std::string& value) { vm_cpu_count_ = value; }
  const std::string& image_filename() const { return image_filename_; }
  void set_image_filename(const std::string& value) { image_filename_ = value; }
  const std::string& iso_image_filename() const { return iso_image_filename_; }
  void set_iso_image_filename(const std::string& value) { iso_image_filename_ = value; }
  const std::string& cache_disk_filename() const { return cache_disk_filename_; }
  void set_cache_disk_filename(const std::string& value) { cache_disk_filename_ = value; }
  const std::string& floppy_image_filename() const { return floppy_image_filename_; }
  void set_floppy_image_filename(const std::string& value) { floppy_image_filename_ = value; }
  bool register_only() const { return register_only_; }
  void set_register_only(bool value) { register_only_ = value; }
  int rd_host_port() const { return rd_host_port_; }
  void set_rd_host_port(int value) { rd_host_port_ = value; }
  bool headless() const { return headless_; }
  void set_headless(bool value) { headless_ = value; }
  // `aid` is the client's init data as the driver keeps it (refreshed when
  // the client announces new preferences); it must outlive the handle.
  explicit VBOX_BASE(const APP_INIT_DATA& aid);
  // Deletes the floppy channel, if any, and clears the pointer.
  virtual ~VBOX_BASE();
  VBOX_BASE(const VBOX_BASE&) = delete;
  VBOX_BASE& operator=(const VBOX_BASE&) = delete;

  // ---- The operations, in the order of their slots ----
  // The pure virtual ones are the interface that the implementation on
  // VBoxManage (hypervisor/vboxmanage.h) provides; the others are the
  // handle's own, built on them. Of those, the clean-up, the log dump and
  // the failure tests stay replaceable, so that the driver's phases can be
  // tested on a handle whose VM is scripted.

  // Finds VirtualBox (PATH, VBOX_USER_HOME), reads the version and the Guest
  // Additions path. 0, or the version command's result code.
  virtual int initialize() = 0;
  // Creates, registers and configures the VM from the job description.
  virtual int create_vm() = 0;
  // Registers the VM whose settings file is already in the slot directory.
  virtual int register_vm() = 0;
  // Removes the VM and closes (optionally deletes) its media. Other
  // failures are ignored; 0, or what left the removal incomplete: the code
  // of the first removal command (unregister, close medium) that was cut,
  // at its time limit (-182) or because the job is to stop (-1000), or -149
  // when the VM still runs and cannot be removed.
  virtual int deregister_vm(bool delete_media) = 0;
  // Removes whatever VM still holds the job's disk image.
  virtual int deregister_stale_vm() = 0;
  // Reads the VM's state into the flags: 0, or -148 (no state; flags kept).
  virtual int poll(bool log_state) = 0;
  // Starts the VM and learns vm_pid: 0, the command's code, or -182. Once
  // started, guest-log lines are copied from the new VM log's beginning.
  virtual int start() = 0;
  // Saves the VM's state and stops it: 0 or kill_program's error.
  virtual int stop() = 0;
  // Powers the VM off: 0 or kill_program's error.
  virtual int poweroff() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  virtual int create_snapshot(double elapsed_time) = 0;
  virtual int cleanup_snapshots(bool delete_active) = 0;
  virtual int restore_snapshot() = 0;

  // Registers the VM held in the slot directory or creates a new one,
  // restores the current snapshot when `restore`, and starts it. The first
  // failing step's code; -108 after registration when register_only is set;
  // -149 when a running VM of this name could not be powered off; -1000 when
  // the client has gone or asked to quit (also for a timed-out registration
  // query).
  int run(bool restore);
  // For a job that has never run in its VM: a start ended while it created
  // the VM leaves it registered, or only its settings, without part of its
  // configuration. Unregisters such a VM (its media closed, not deleted) and
  // deletes its folder in the slot directory (settings file, logs), so that
  // run creates the VM anew. False when the VM stays registered (another
  // process holds it); true otherwise, also when nothing was left.
  bool discard_unstarted_vm();
  // Powers off, removes the VM and deletes its media, then waits 5 seconds.
  // Each command runs to its end or its time limit. deregister_vm's result:
  // 0 when the removal completed, else the VM may still be registered.
  virtual int cleanup();
  // Writes VirtualBox's logs (with `include_logs`) and the VM's non-zero exit
  // code to standard error.
  virtual void dump_hypervisor_logs(bool include_logs);
  // Does nothing in the VBoxManage implementation.
  virtual void dump_hypervisor_status_reports() = 0;
  // Copies the guest-log lines not copied yet into the wrapper log: those
  // newer than vm_log_timestamp, and those with that stamp beyond the first
  // vm_log_lines_at_timestamp of them.
  void dump_vmguestlog_entries();
  // The same for `log`, the end of the VM's log as read with the guest-log
  // window (kGuestLogTailBytes). VirtualBox writes the log's lines in the
  // order of their stamps: the lines up to the last one older than
  // vm_log_timestamp are passed over unread.
  void echo_guest_log_lines(std::string_view log);
  // 0 registered, -161 not registered, else the query's code (-182 included).
  virtual int is_registered() = 0;
  // False with `message` set to the reason for the user when the hypervisor
  // does not answer sensibly.
  virtual bool is_system_ready(std::string& message) = 0;
  // Whether "<slot>/<vm_master_name>/<vm_master_name>.vbox" exists.
  virtual bool is_vm_machine_configuration_available() = 0;
  virtual bool is_disk_image_registered() = 0;
  virtual bool is_extpack_installed() = 0;
  // Failure signatures searched in vm_log (as of the last poll).
  virtual bool is_logged_failure_vm_extensions_disabled();
  virtual bool is_logged_failure_vm_extensions_in_use();
  virtual bool is_logged_failure_vm_extensions_not_supported();
  virtual bool is_logged_failure_vm_powerup();
  virtual bool is_logged_failure_host_out_of_memory();
  virtual bool is_logged_failure_guest_job_out_of_memory();
  // Installed version strictly newer than the one given; false for "Unknown".
  bool is_virtualbox_version_newer(int major, int minor, int release);
  // 0 with `path` set, the command's code with `path` set, or -161: no label
  // (`path` unchanged), an empty value, or no such file (`path` cleared).
  virtual int get_guest_additions(std::string& path) = 0;
  // The current directory, however long (current_directory); false, with
  // `dir` empty and an ERROR line logged, when it cannot be read. Nothing is
  // asked of VirtualBox with an empty slot path.
  bool get_slot_directory(std::string& dir);
  // 0 with `name` set, -161 (none found), or the command's code.
  virtual int get_default_network_interface(std::string& name) = 0;
  // Totals over the VM's network devices; on failure `bytes` is unchanged.
  virtual int get_vm_network_bytes_sent(double& bytes) = 0;
  virtual int get_vm_network_bytes_received(double& bytes) = 0;
  // 0 with vm_pid set from the VM log, or -161.
  virtual int get_vm_process_id() = 0;
  // Raw wait status of vm_pid without waiting (0 if none). Always 0.
  virtual int get_vm_exit_code(unsigned long& exit_code) = 0;
  // CPU seconds of the VM's process tree; never less than an earlier answer.
  virtual double get_vm_cpu_time() = 0;
  // The same brought up to date between two of its readings at the cost of
  // one system call: the tree as get_vm_cpu_time last found it plus the VM
  // process's own CPU time since. Never less than an earlier answer of
  // either; unchanged when the process cannot be read (it has ended), so
  // that the last answer before the VM's end stands for it.
  virtual double follow_vm_cpu_time() = 0;
  // Log readers: the whole file, or with `tail_only` its last `buffer_size`
  // bytes without a partial first line. 0 (also for a missing file, `log`
  // then unchanged); get_trace_log gives -161 for a missing trace file. A
  // read error leaves `log` empty.
  int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size);
  int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size);
  int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size);
  int get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size);
  // Connects or disconnects the VM's network cable; network_suspended is set
  // to !enabled first, whatever the command's result.
  virtual int set_network_access(bool enabled) = 0;
  virtual int set_cpu_usage(int percent) = 0;
  // KB per second; 0 restores the default. Records in network_limit_set
  // whether a limit may be in force afterwards.
  virtual int set_network_usage(int kilobytes) = 0;
  // 0 with the guest's message, or 1 when the job has no floppy mailbox
  // (`data` unchanged).
  int read_floppy(std::string& data);
  // 0 when sent (the send's result is not examined), 1 without a mailbox.
  int write_floppy(std::string& data);
  // Nice value 10 / 0 for vm_pid; nothing when vm_pid is 0; errors ignored.
  virtual void lower_vm_process_priority() = 0;
  virtual void reset_vm_process_priority() = 0;
  // Nothing to launch on this platform: -148.
  int launch_vboxsvc();
  // Starts the VM's front end directly (not used by the program): 0 with
  // vm_pid set, or -147.
  int launch_vboxvm();

  // The runner through which the handle's commands go.
  VBM_RUNNER& runner() { return runner_; }

  // Doubles every "%" so that `text` can be passed as a format.
  static void sanitize_format(std::string& text);
  // The project directory of the init data followed by "/scratch"; true
  // when `dir` is not empty afterwards.
  bool get_scratch_directory(std::string& dir) const;

 protected:
  // Reads one log file as the get_*_log operations describe (-161 for a
  // missing file when `missing_is_error`).
  int read_log_file(const std::string& path, std::string& log, bool tail_only,
                    unsigned int buffer_size, bool missing_is_error);
  // Whether vm_log contains any of the `count` texts.
  bool vm_log_contains_any(const char* const* texts, int count) const;
  // Where the lines of `log` that echo_guest_log_lines may echo begin: just
  // past the last finished line stamped earlier than vm_log_timestamp.
  size_t unechoed_lines_start(std::string_view log) const;

  // The state behind the getters above (same names, see there).
  bool online_ = false;
  bool saving_ = false;
  bool restoring_ = false;
  bool crashed_ = false;
  int vm_pid_ = 0;
  double vm_cpu_time_ = 0;
  std::string vm_log_;
  std::string virtualbox_version_raw_;
  std::string virtualbox_version_display_;
  bool suspended_ = false;
  bool network_suspended_ = false;
  bool network_limit_set_ = true;
  bool saved_ = false;
  bool started_successfully_ = false;
  VBOX_LOG_TIMESTAMP vm_log_timestamp_;
  int vm_log_lines_at_timestamp_ = 0;
  std::string virtualbox_home_directory_;
  std::string virtualbox_scratch_directory_;
  std::string virtualbox_guest_additions_;
  FloppyIONS::FloppyIO* floppy_ = nullptr;
  // The settings behind the setters above (same names, see there).
  std::string vm_master_name_;
  std::string vm_master_description_;
  std::string vm_name_;
  std::string vm_cpu_count_;
  std::string image_filename_;
  std::string iso_image_filename_;
  std::string cache_disk_filename_;
  std::string floppy_image_filename_;
  bool register_only_ = false;
  int rd_host_port_ = 0;
  bool headless_ = true;
  // The client's init data, handed in by the driver.
  const APP_INIT_DATA& aid_;
  // Runs the handle's VBoxManage commands.
  VBM_RUNNER runner_;
};

// Whether the client's version in `aid` is strictly newer than the one given.
bool is_quarn_client_version_newer(const APP_INIT_DATA& aid, int major, int minor, int release);

#endif  // GK_HYPERVISOR_VBOX_BASE_H
