// Finding, registering and removing the job's VM and its media.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "hypervisor/vboxmanage.h"
#include "init_data/app_init_data.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/vboxlog.h"

namespace {

// The text after `marker` in `text` up to the next ")" (or the end), or empty
// when `marker` is absent.
std::string uuid_after(const std::string& text, const char* marker) {
  std::string::size_type start = text.find(marker);
  if (start == std::string::npos) return std::string();
  start += std::char_traits<char>::length(marker);
  std::string::size_type end = text.find(')', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Deletes `path` and, when it is a directory, everything in it (links are
// deleted, never followed). False when something could not be deleted.
bool remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ok = remove_tree(path + "/" + name) && ok;
  }
  closedir(dir);
  return rmdir(path.c_str()) == 0 && ok;
}

// A name that stands for one entry of a directory, never the directory
// itself or its parent.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool VBOX_BASE::discard_unstarted_vm() {
  int r = is_registered();
  if (r == 0) {
    vboxlog_msg("VM registered before the job ever ran; creating it anew.");
    vm_name_ = vm_master_name_;
    deregister_vm(false);
    r = is_registered();
    if (r == 0) return false;
  }
  // Only when VirtualBox has said it does not know the VM: the folder of a
  // VM it still knows is not taken away from under it.
  if (r != ERR_NOT_FOUND || !is_plain_name(vm_master_name_)) return true;
  std::string slot;
  if (!get_slot_directory(slot)) return true;
  const std::string folder = slot + "/" + vm_master_name_;
  if (is_dir(folder.c_str()) && !remove_tree(folder)) {
    vboxlog_msg("Could not delete the folder of the unfinished VM. (%s)", folder.c_str());
  }
  return true;
}

namespace vboxmanage {

bool VBOX_VM::is_vm_machine_configuration_available() {
  std::string slot;
  if (!get_slot_directory(slot)) return false;
  std::string path = slot + "/" + vm_master_name_ + "/" + vm_master_name_ + ".vbox";
  return quarn_file_exists(path.c_str());
}

int VBOX_VM::is_registered() {
  std::string output;
  VBM_COMMAND cmd = vbm_command("showvminfo \"{}\" --machinereadable ", {vm_master_name_});
  int rc = runner_.vbm_popen(cmd, output, "registration detection", false, false, true);
  // A query that did not finish says nothing about the VM, whatever it
  // printed before it was stopped.
  if (rc == ERR_TIMEOUT) return rc;
  if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) {
    return ERR_NOT_FOUND;
  }
  if (rc == 0 && output.find("name=\"" + vm_master_name_ + "\"") != std::string::npos) {
    return 0;
  }
  vboxlog_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc, cmd.text.c_str(),
              output.c_str());
  return rc;
}

bool VBOX_VM::is_disk_image_registered() {
  std::string slot;
  if (!get_slot_directory(slot)) return false;
  auto known = [&](const std::string& file) {
    std::string output;
    VBM_COMMAND cmd = vbm_command("showhdinfo \"{}/{}\" ", {slot, file});
    int rc = runner_.vbm_popen(cmd, output, "hdd registration", false, false, true);
    return rc == 0 && output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
           output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           output.find("does not match the value") == std::string::npos;
  };
  if (known(image_filename_)) return true;
  if (job.enable_isocontextualization && job.enable_cache_disk) {
    return known(cache_disk_filename_);
  }
  return false;
}

int VBOX_VM::register_vm() {
  std::string slot;
  if (!get_slot_directory(slot)) return ERR_NOT_FOUND;
  vboxlog_msg("Register VM. (%s, slot#%d)", vm_master_name_.c_str(), aid_.slot);
  vm_name_ = vm_master_name_;
  return runner_.vbm_essential("registervm \"{}/{}/{}.vbox\" ", {slot, vm_name_, vm_name_},
                               "register");
}

namespace {

// Keeps the first result of a removal command that was cut: the VM or the
// medium it was to remove may still be registered.
void note_cut(int rc, int& cut) {
  if (cut == 0 && (rc == ERR_TIMEOUT || rc == RUN_NEEDS_CLEANUP)) cut = rc;
}

}  // namespace

int VBOX_VM::deregister_vm(bool delete_media) {
  std::string slot;
  // The media are named by their slot paths: none is removed without them.
  if (!get_slot_directory(slot)) return ERR_NOT_FOUND;
  // Best effort (vbm_optional): results are ignored, but a removal command
  // that was cut is reported.
  const std::string del = delete_media ? "--delete " : "";
  int cut = 0;

  vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name_.c_str(), aid_.slot);

  // VirtualBox refuses to change or remove a VM whose process still runs;
  // the state flags may be stale, so ask, and power the VM off first.
  poll(false);
  if (may_be_up()) {
    const int off = poweroff();
    poll(false);
    if (off != 0 || online_) {
      vboxlog_msg("VM is still running and cannot be removed.");
      return ERR_NOT_EXITED;
    }
  }

  const int snapshots_left = cleanup_snapshots(true);

  if (is_virtualbox_version_newer(4, 2, 0)) {
    vboxlog_msg("Removing network bandwidth throttle group from VM.");
    runner_.vbm_optional("bandwidthctl \"{}\" remove \"{}_net\" ", {vm_name_, vm_name_},
                         "network throttle group (remove)");
  }

  vboxlog_msg("Removing storage controller(s) from VM.");
  int detached = runner_.vbm_optional("storagectl \"{}\" --name \"Hard Disk Controller\" --remove ",
                                      {vm_name_}, "deregister storage controller (fixed disk)");
  if (job.enable_floppyio) {
    runner_.vbm_optional("storagectl \"{}\" --name \"Floppy Controller\" --remove ", {vm_name_},
                         "deregister storage controller (floppy disk)");
  }

  // "--delete" also deletes every hard disk still attached to the VM or to
  // one of its snapshots. When the job's disks are to be kept and could not
  // be detached, or snapshots that may hold them remain, the VM is
  // unregistered without deleting its files.
  vboxlog_msg("Removing VM from VirtualBox.");
  if ((detached != 0 || snapshots_left != 0) && !delete_media) {
    note_cut(runner_.vbm_optional("unregistervm \"{}\" ", {vm_name_}, "delete VM"), cut);
  } else {
    note_cut(runner_.vbm_optional("unregistervm \"{}\" --delete ", {vm_name_}, "delete VM"), cut);
  }

  if (job.enable_isocontextualization) {
    vboxlog_msg("Removing virtual ISO 9660 disk from VirtualBox.");
    note_cut(runner_.vbm_optional("closemedium dvd \"{}/{}\" " + del, {slot, iso_image_filename_},
                                  "remove virtual ISO 9660 disk"),
             cut);
    if (job.enable_cache_disk) {
      vboxlog_msg("Removing virtual cache disk from VirtualBox.");
      note_cut(runner_.vbm_optional("closemedium disk \"{}/{}\" " + del,
                                    {slot, cache_disk_filename_}, "remove virtual cache disk"),
               cut);
    }
  } else {
    vboxlog_msg("Removing virtual disk drive from VirtualBox.");
    note_cut(runner_.vbm_optional("closemedium disk \"{}/{}\" " + del, {slot, image_filename_},
                                  "remove virtual disk"),
             cut);
  }
  if (job.enable_floppyio) {
    vboxlog_msg("Removing virtual floppy disk from VirtualBox.");
    note_cut(runner_.vbm_optional("closemedium floppy \"{}/{}\" " + del,
                                  {slot, floppy_image_filename_}, "remove virtual floppy disk"),
             cut);
  }
  return cut;
}

int VBOX_VM::deregister_stale_vm() {
  std::string slot;
  if (!get_slot_directory(slot)) return ERR_NOT_FOUND;
  const std::string& disk =
      job.enable_isocontextualization ? cache_disk_filename_ : image_filename_;
  std::string output;
  VBM_COMMAND cmd = vbm_command("showhdinfo \"{}/{}\" ", {slot, disk});
  int rc = runner_.vbm_popen(cmd, output, "get HDD info", true, true, true);
  if (rc) return rc;

  // The first VM listed as using the disk holds it.
  std::string uuid = uuid_after(output, "(UUID: ");
  if (!uuid.empty()) {
    vm_name_ = uuid;
    // A VM left registered shows when the job's VM is created next.
    deregister_vm(false);
    return 0;
  }
  if (job.enable_isocontextualization) return 0;

  // No VM uses the disk: only VirtualBox's media registry remembers it.
  runner_.vbm_optional("closemedium disk \"{}/{}\" ", {slot, image_filename_},
                       "remove virtual disk");
  if (job.enable_floppyio) {
    runner_.vbm_optional("closemedium floppy \"{}/{}\" ", {slot, floppy_image_filename_},
                         "remove virtual floppy disk");
  }
  return 0;
}

}  // namespace vboxmanage
