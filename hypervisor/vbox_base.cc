// The VM handle's own operations: construction, run, cleanup, directory
// queries, the floppy mailbox and direct launches.
#include "hypervisor/vbox_base.h"

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "floppy/floppyio.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/env.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/util.h"
#include "support/vboxlog.h"
#include "support/wait.h"

VBOX_BASE::VBOX_BASE(const APP_INIT_DATA& aid) : aid_(aid) {}

VBOX_BASE::~VBOX_BASE() {
  delete floppy_;
  floppy_ = nullptr;
}

int VBOX_BASE::run(bool restore) {
  int r = is_registered();
  if (r == ERR_TIMEOUT || r == RUN_NEEDS_CLEANUP) return RUN_NEEDS_CLEANUP;
  if (r == ERR_NOT_FOUND) {
    if (is_vm_machine_configuration_available()) {
      r = register_vm();
    } else {
      if (is_disk_image_registered()) {
        r = deregister_stale_vm();
        if (r) return r;
      }
      r = create_vm();
    }
    if (r) return r;
  }

  if (register_only_) return ERR_FOPEN;

  vm_name_ = vm_master_name_;

  poll(false);
  if (online_) {
    if (poweroff()) return ERR_NOT_EXITED;
  }

  if (restore) {
    r = restore_snapshot();
    // A restore that never finished is left for later, as a start is.
    if (r == ERR_TIMEOUT || r == RUN_NEEDS_CLEANUP) return RUN_NEEDS_CLEANUP;
    if (r) return r;
  }

  if (quarn_status.no_heartbeat || quarn_status.quit_request) {
    return RUN_NEEDS_CLEANUP;
  }
  return start();
}

int VBOX_BASE::cleanup() {
  // The clean-up after a final result is the program's own reaction: a quit
  // or an abort that comes meanwhile must not cut its commands, or the VM
  // would stay registered for good once the job has finished.
  runner_.set_run_to_end(true);
  poweroff();
  const int removal = deregister_vm(true);
  pause_for(5.0, 0);
  runner_.set_run_to_end(false);
  return removal;
}

bool VBOX_BASE::is_virtualbox_version_newer(int major, int minor, int release) {
  int vmaj = 0, vmin = 0, vrel = 0;
  if (sscanf(virtualbox_version_raw_.c_str(), "%d.%d.%d", &vmaj, &vmin, &vrel) != 3) {
    return false;
  }
  if (vmaj != major) return vmaj > major;
  if (vmin != minor) return vmin > minor;
  return vrel > release;
}

bool VBOX_BASE::get_slot_directory(std::string& dir) {
  // The whole path however deep: an empty one would make every slot path
  // ("<slot>/<disk>") name the root folder.
  if (current_directory(dir)) return true;
  const int err = errno;
  vboxlog_msg("ERROR: Cannot read the slot directory's path: %s", strerror(err));
  return false;
}

bool VBOX_BASE::get_scratch_directory(std::string& dir) const {
  dir = aid_.project_dir;
  dir += "/scratch";
  return !dir.empty();
}

int VBOX_BASE::read_floppy(std::string& data) {
  if (!job.enable_floppyio || !floppy_) return 1;
  data = floppy_->receive();
  return 0;
}

int VBOX_BASE::write_floppy(std::string& data) {
  if (!job.enable_floppyio || !floppy_) return 1;
  floppy_->send(data);
  return 0;
}

int VBOX_BASE::launch_vboxsvc() { return ERR_EXEC; }

int VBOX_BASE::launch_vboxvm() {
  const std::string program = headless_ ? "VboxHeadless.exe" : "VirtualBox.exe";
  const std::string option = headless_ ? "--vrde config" : "--no-startvm-errormsgbox";
  std::string startvm = "--startvm";
  std::string name = vm_name_;
  std::string prog = program;
  std::string opt = option;
  char* argv[] = {&prog[0], &startvm[0], &name[0], &opt[0], nullptr};

  int result = 0;
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(errno);
  }
  if (pid < 0) {
    int err = errno;
    vboxlog_msg("Status Report: Launching virtualbox/vboxheadless failed!.");
    vboxlog_msg("        Error: %s (%d)", strerror(err), err);
    result = ERR_FORK;
  } else {
    vm_pid_ = static_cast<int>(pid);
  }
  VBM_RUNNER::vbm_trace(program + " --startvm " + vm_name_ + " " + option, "", result);
  return result;
}

bool is_quarn_client_version_newer(const APP_INIT_DATA& aid, int major, int minor, int release) {
  if (aid.major_version != major) return aid.major_version > major;
  if (aid.minor_version != minor) return aid.minor_version > minor;
  return aid.release > release;
}
