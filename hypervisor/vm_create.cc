// Creating the job's VM: an empty VM registered in the slot directory, then
// configured one VBoxManage command at a time from the job description.
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "floppy/floppyio.h"
#include "hypervisor/vboxmanage.h"
#include "init_data/app_init_data.h"
#include "records/vbox_job.h"
#include "runtime/filenames.h"
#include "support/error_numbers.h"
#include "support/network.h"
#include "support/util.h"
#include "support/vboxlog.h"

namespace {

// Turns the job description into a registered, configured but not yet started VM by sending
// VBoxManage commands through runner_. The steps form a chain on one int result: the first
// non-zero code skips the remaining steps and goes back to the caller, while commands sent as
// optional never affect it. Order matters, because modifying needs a registered VM and attaching
// media needs its controller. Some choices are written back for later use: the controller type and
// model, the web application's host port, the remote desktop port and the floppy channel. Nothing
// here undoes a partial creation, so a VM that fails after the first command stays registered.
bool contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

// Controller buses whose host I/O cache is turned off.
bool is_cached_bus(const std::string& type) {
  // The comparison is exact and knows two spellings per bus: "sata" and "SATA" match, "Sata" does
  // not. Any other type, such as "ide", keeps VirtualBox's default cache setting.
  static const char* const kBuses[] = {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"};
  for (const char* bus : kBuses) {
    if (type == bus) return true;
  }
  return false;
}

// The common beginning of every attachment to the disk controller.
const char* const kAttach = "storageattach \"{}\" --storagectl \"Hard Disk Controller\" ";

}  // namespace

namespace vboxmanage {

// Called by run when no VM is registered and no settings file is there to register. Returns 0 only
// when each step succeeded; run goes on to start the VM only then.
int VBOX_VM::create_vm() {
  std::string slot;
  if (!get_slot_directory(slot)) return ERR_NOT_FOUND;

  vboxlog_msg("Create VM. (%s, slot#%d)", vm_master_name_.c_str(), aid_.slot);
  // The steps address the VM by vm_name_, and run assigns that name only after creation, so it has
  // to be set here first.
  vm_name_ = vm_master_name_;
  network_limit_set_ = false;  // a new VM's network runs at its default rate

  // An ISO job may use port 2 of the disk controller for the Guest Additions, while an IDE
  // controller such as PIIX4 has only ports 0 and 1. The change is made in the job itself and
  // before any step runs, because add_storage_controllers reads both fields and derives its SATA
  // options from the type.
  if (job.enable_isocontextualization && job.vm_disk_controller_model == "PIIX4") {
    vboxlog_msg("Updating drive controller type and model for desired configuration.");
    job.vm_disk_controller_type = "sata";
    job.vm_disk_controller_model = "IntelAHCI";
  }

  // Each step issues its commands in order and stops at the first essential
  // one that fails; so does the creation.
  int rc = create_base_vm(slot);
  if (!rc) rc = configure_network();
  if (!rc) {
    disable_unused_devices();
    rc = configure_acceleration();
  }
  // Attachments name their controller, so both controllers must exist before attach_media and
  // add_floppy run.
  if (!rc) rc = add_storage_controllers();
  if (!rc) rc = attach_media(slot);
  if (!rc) rc = add_floppy(slot);
  if (!rc) rc = add_bandwidth_group();
  if (!rc) rc = add_port_forwards();
  if (!rc) rc = enable_remote_desktop();
  if (!rc) rc = add_shared_folders(slot);
  return rc;
}

int VBOX_VM::create_base_vm(const std::string& slot) {
  // With --register the VM is known to VirtualBox at once, which lets the following commands find
  // it by name. The base folder is the slot, so the settings file ends up in the slot's subfolder
  // named after the VM.
  int rc =
      runner_.vbm_essential("createvm --name \"{}\" --basefolder \"{}\" --ostype \"{}\" --register",
                            {vm_name_, slot, job.os_name}, "create");
  if (rc) return rc;

  // The description is only informative, so a failure here does not stop the creation.
  runner_.vbm_optional("modifyvm \"{}\" --description \"{}\" ", {vm_name_, vm_master_description_},
                       "modifydescription");

  // VBoxManage takes whole megabytes; the converted number is used for both the log line and the
  // command, so the two agree.
  int mb = whole_int(job.memory_size_mb);
  vboxlog_msg("Setting Memory Size for VM. (%dMB)", mb);
  rc = runner_.vbm_essential("modifyvm \"{}\" --memory {} ", {vm_name_, std::to_string(mb)},
                             "modifymem");
  if (rc) return rc;

  vboxlog_msg("Setting CPU Count for VM. (%s)", vm_cpu_count_.c_str());
  rc = runner_.vbm_essential("modifyvm \"{}\" --cpus {} ", {vm_name_, vm_cpu_count_}, "modifycpu");
  if (rc) return rc;

  vboxlog_msg("Setting Chipset Options for VM.");
  rc = runner_.vbm_essential("modifyvm \"{}\" --acpi on --ioapic on ", {vm_name_}, "modifychipset");
  if (rc) return rc;

  vboxlog_msg("Setting Boot Options for VM.");
  // A VM with the job's disk starts from the first entry; one that boots from the context ISO
  // depends on dvd being second.
  return runner_.vbm_essential(
      "modifyvm \"{}\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ", {vm_name_},
      "modifyboot");
}

int VBOX_VM::configure_network() {
  // The network adapter; its cable always starts unplugged.
  int rc;
  if (job.network_bridged_mode) {
    vboxlog_msg("Setting Network Configuration for Bridged Mode.");
    rc = runner_.vbm_essential("modifyvm \"{}\" --nic1 bridged --cableconnected1 off ", {vm_name_},
                               "set bridged mode");
    if (rc) return rc;
    std::string interface_name;
    get_default_network_interface(interface_name);
    vboxlog_msg("Setting Bridged Interface. (%s)", interface_name.c_str());
    // Bridged mode needs this second command, since the adapter must be told which host interface
    // to join; NAT needs none.
    rc = runner_.vbm_essential("modifyvm \"{}\" --bridgeadapter1 \"{}\" ",
                               {vm_name_, interface_name}, "set bridged interface");
    if (rc) return rc;
  } else {
    vboxlog_msg("Setting Network Configuration for NAT.");
    // The DNS proxy makes the NAT engine pass the guest's name queries on to the host's DNS
    // servers.
    rc =
        runner_.vbm_essential("modifyvm \"{}\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                              {vm_name_}, "set nat mode");
    if (rc) return rc;
  }

  // A job without network still gets an adapter and differs only in its cable, the same switch
  // that set_network_access operates later.
  if (job.enable_network) {
    vboxlog_msg("Enabling VM Network Access.");
    return runner_.vbm_essential("modifyvm \"{}\" --cableconnected1 on ", {vm_name_},
                                 "enable network");
  }
  vboxlog_msg("Disabling VM Network Access.");
  return runner_.vbm_essential("modifyvm \"{}\" --cableconnected1 off ", {vm_name_},
                               "disable network");
}

void VBOX_VM::disable_unused_devices() {
  // Each template is filled with the VM name alone, so a new row must contain exactly one
  // placeholder. The rows are independent of each other, and a VirtualBox that rejects one option
  // still gets the others.
  static const struct {
    const char* log_line;
    const char* text_template;
    const char* item;
  } kUnusedDevices[] = {
      {"Disabling USB Support for VM.", "modifyvm \"{}\" --usb off ", "modifyusb"},
      {"Disabling COM Port Support for VM.", "modifyvm \"{}\" --uart1 off --uart2 off ",
       "modifycom"},
      {"Disabling LPT Port Support for VM.", "modifyvm \"{}\" --lpt1 off --lpt2 off ", "modifylpt"},
      {"Disabling Audio Support for VM.", "modifyvm \"{}\" --audio none ", "modifyaudio"},
      {"Disabling Clipboard Support for VM.", "modifyvm \"{}\" --clipboard disabled ",
       "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.", "modifyvm \"{}\" --draganddrop disabled ",
       "modifydragdrop"},
  };
  for (const auto& device : kUnusedDevices) {
    vboxlog_msg("%s", device.log_line);
    runner_.vbm_optional(device.text_template, {vm_name_}, device.item);
  }
}

// Collects reasons to switch acceleration off, and a single one is enough. With none it returns 0
// without a command, leaving VirtualBox's default. For example, a host with "vmx" and "hypervisor"
// in its features has the CPU extension but is itself a guest: "Linux26" then gets --hwvirtex off,
// while "Linux26_64" ends the creation with ERR_INVALID_PARAM.
int VBOX_VM::configure_acceleration() {
  // Hardware acceleration (VT-x/AMD-V).
  const std::string features = aid_.host_info.p_features;
  bool disable_acceleration = false;
  // "vmx" is the CPU flag for Intel's extension and "svm" the one for AMD's; either will do.
  if (!contains(features, "vmx") && !contains(features, "svm")) {
    disable_acceleration = true;
    vboxlog_msg(
        "Hardware acceleration CPU extensions not detected. Disabling "
        "VirtualBox hardware acceleration support.");
  }
  if (contains(features, "hypervisor")) {
    disable_acceleration = true;
    vboxlog_msg(
        "Running under Hypervisor. Disabling VirtualBox hardware acceleration "
        "support.");
  }
  // A client that passes this test, such as 7.4.0 (minor 4 is above 2), has its own flag for an
  // earlier acceleration failure. For the others, a CPU count of "1" is taken as the sign of one.
  if (is_quarn_client_version_newer(aid_, 7, 2, 16)) {
    if (aid_.vm_extensions_disabled) {
      disable_acceleration = true;
      vboxlog_msg(
          "Hardware acceleration failed with previous execution. Disabling "
          "VirtualBox hardware acceleration support.");
    }
  } else if (vm_cpu_count_ == "1") {
    vboxlog_msg(
        "Legacy fallback configuration detected. Disabling VirtualBox "
        "hardware acceleration support.");
    disable_acceleration = true;
    vboxlog_msg(
        "NOTE: Upgrading to QUARN 7.2.16 or better may re-enable hardware "
        "acceleration.");
  }
  if (!disable_acceleration) return 0;
  if (contains(job.os_name, "_64")) {
    // A 64-bit guest type cannot run without acceleration.
    vboxlog_msg(
        "ERROR: Invalid configuration.  VM type requires acceleration but "
        "the current configuration cannot support it.");
    return ERR_INVALID_PARAM;
  }
  vboxlog_msg("Disabling hardware acceleration support for virtualization.");
  return runner_.vbm_essential("modifyvm \"{}\" --hwvirtex off ", {vm_name_}, "VT-x/AMD-V support");
}

int VBOX_VM::add_storage_controllers() {
  vboxlog_msg("Adding storage controller(s) to VM.");
  std::string controller =
      "storagectl \"{}\" --name \"Hard Disk Controller\" --add \"{}\" "
      "--controller \"{}\" ";
  // The options are appended directly, so each piece before another must end in a space. A "sata"
  // controller on a VirtualBox newer than 4.3.0 ends up with "--hostiocache off --portcount 3".
  if (is_cached_bus(job.vm_disk_controller_type)) {
    controller += "--hostiocache off ";
  }
  if (job.vm_disk_controller_type == "sata" || job.vm_disk_controller_type == "SATA") {
    // Three ports cover the most that attach_media uses: 0 for the disk or ISO, 1 for the cache
    // disk, 2 for the Guest Additions. An "Unknown" version counts as not newer and gets the older
    // option name.
    controller += is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
  }
  int rc = runner_.vbm_essential(
      controller, {vm_name_, job.vm_disk_controller_type, job.vm_disk_controller_model},
      "add storage controller (fixed disk)");
  if (rc || !job.enable_floppyio) return rc;
  return runner_.vbm_essential("storagectl \"{}\" --name \"Floppy Controller\" --add floppy ",
                               {vm_name_}, "add storage controller (floppy)");
}

int VBOX_VM::attach_guest_additions(const char* port) {
  // No known image is not an error: the VM is simply created without it.
  if (virtualbox_guest_additions_.empty()) return 0;
  vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
  return runner_.vbm_essential(
      std::string(kAttach) + "--port " + port + " --device 0 --type dvddrive --medium \"{}\" ",
      {vm_name_, virtualbox_guest_additions_}, "storage attach (guest additions image)");
}

int VBOX_VM::attach_media(const std::string& slot) {
  // A VM that boots from the context ISO gets no job disk; its cache disk,
  // if any, takes port 1.
  int rc;
  if (!job.enable_isocontextualization) {
    vboxlog_msg("Adding virtual disk drive to VM. (%s)", image_filename_.c_str());
    // VirtualBox refuses two media with the same UUID, which copies of one disk image would share;
    // --setuuid changes it as the disk is attached.
    rc = runner_.vbm_essential(std::string(kAttach) +
                                   "--port 0 --device 0 --type hdd --setuuid \"\" "
                                   "--medium \"{}/{}\" ",
                               {vm_name_, slot, image_filename_}, "storage attach (fixed disk)");
    // Without a cache disk to make room for, the Guest Additions go on port 1.
    return rc ? rc : attach_guest_additions("1");
  }
  vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename_.c_str());
  rc = runner_.vbm_essential(
      std::string(kAttach) + "--port 0 --device 0 --type dvddrive --medium \"{}/{}\" ",
      {vm_name_, slot, iso_image_filename_}, "storage attach (ISO 9660 image)");
  // Port 2 is used even when the job has no cache disk, so port 1 stays reserved for it.
  if (!rc) rc = attach_guest_additions("2");
  if (rc || !job.enable_cache_disk) return rc;
  vboxlog_msg("Adding virtual cache disk drive to VM. (%s)", cache_disk_filename_.c_str());
  return runner_.vbm_essential(std::string(kAttach) +
                                   "--port 1 --device 0 --type hdd --setuuid \"\" "
                                   "--medium \"{}/{}\" ",
                               {vm_name_, slot, cache_disk_filename_},
                               "storage attach (cached disk)");
}

int VBOX_VM::add_floppy(const std::string& slot) {
  if (!job.enable_floppyio) return 0;
  // A fresh, zeroed mailbox image in the slot directory.
  delete floppy_;
  // The handle owns this object, and the destructor deletes it. The image is opened by its bare
  // name but attached below as "<slot>/<name>"; both mean the same file because the slot is the
  // current directory.
  floppy_ = new FloppyIONS::FloppyIO(floppy_image_filename_.c_str(), 0);
  if (!floppy_->ready()) {
    vboxlog_msg("Creating virtual floppy image failed.");
    vboxlog_msg("Error Code '%d' Error Message '%s'", floppy_->error_code,
                floppy_->error_text.c_str());
    return ERR_FWRITE;
  }
  vboxlog_msg("Adding virtual floppy disk drive to VM.");
  return runner_.vbm_essential(
      "storageattach \"{}\" --storagectl \"Floppy Controller\" --port 0 "
      "--device 0 --medium \"{}/{}\" ",
      {vm_name_, slot, floppy_image_filename_}, "storage attach (floppy disk)");
}

int VBOX_VM::add_bandwidth_group() {
  // An older or "Unknown" version skips the group and still counts as success.
  if (!is_virtualbox_version_newer(4, 2, 0)) return 0;
  // The group's limit is changed later by set_network_usage.
  vboxlog_msg(
      "Adding network bandwidth throttle group to VM. (Defaulting to "
      "1024GB)");
  // The group is named after the VM: a VM called "job1" gets "job1_net".
  return runner_.vbm_essential("bandwidthctl \"{}\" add \"{}_net\" --type network --limit 1024G ",
                               {vm_name_, vm_name_}, "network throttle group (add)");
}

int VBOX_VM::add_port_forwards() {
  if (!job.enable_network) return 0;
  if (job.pf_guest_port) {
    // The job's web application; its host port is saved and reported.
    VBOX_PORT_FORWARD pf;
    pf.guest_port = job.pf_guest_port;
    pf.host_port = job.pf_host_port;
    pf.is_remote = false;
    pf.nports = 0;
    // A host port given by the job is kept. A chosen one goes back into the job, so that the rest
    // of the program sees the port actually forwarded.
    if (!pf.host_port) {
      int rc = quarn_get_port(false, pf.host_port);
      if (rc) return rc;
      job.pf_host_port = pf.host_port;
    }
    // Added to the list before the loop, so the web application's forward is issued like the job's
    // own.
    job.port_forwards.push_back(pf);
  }
  for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
    vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
    char rule[256];
    snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1", pf.host_port,
             pf.guest_port);
    int rc = runner_.vbm_essential("modifyvm \"{}\" --natpf1 \"{}\" ", {vm_name_, rule},
                                   "add updated port forwarding rule");
    if (rc) return rc;
  }
  return 0;
}

int VBOX_VM::enable_remote_desktop() {
  if (!job.enable_remotedesktop) return 0;
  vboxlog_msg("Enabling remote desktop for VM.");
  // A missing extension pack costs the job only its console: creation goes on and rd_host_port_ is
  // left unchanged.
  if (!is_extpack_installed()) {
    vboxlog_msg(
        "Required extension pack not installed, remote desktop not "
        "enabled.");
    return 0;
  }
  // The port must be known before the command that puts it into the VM's settings; rd_host_port()
  // later reports the same one.
  int rc = quarn_get_port(false, rd_host_port_);
  if (rc) return rc;
  rc = runner_.vbm_essential(
      "modifyvm \"{}\" --vrde on --vrdeextpack default "
      "--vrdeauthlibrary default --vrdeauthtype null --vrdeport {} ",
      {vm_name_, std::to_string(rd_host_port_)}, "remote desktop");
  if (rc) return rc;
  // The console has no authentication and its port is reported as a
  // loopback address: the server listens on loopback only.
  return runner_.vbm_essential("modifyvm \"{}\" --vrdeproperty \"TCP/Address=127.0.0.1\" ",
                               {vm_name_}, "remote desktop");
}

int VBOX_VM::add_shared_folders(const std::string& slot) {
  int rc = 0;
  if (job.enable_shared_directory) {
    vboxlog_msg("Enabling shared directory for VM.");
    // The same constant is the share's name and the folder's name under the slot. The guest mounts
    // by share name, so changing it affects the guest too.
    rc = runner_.vbm_essential("sharedfolder add \"{}\" --name \"{}\" --hostpath \"{}/{}\"",
                               {vm_name_, kSharedDir, slot, kSharedDir}, "enable shared dir");
  }
  if (rc || !job.enable_scratch_directory) return rc;
  vboxlog_msg("Enabling scratch shared directory for VM.");
  // Unlike the shared folder, this host path does not lie under the slot path but is taken whole
  // from virtualbox_scratch_directory_, which must be set before the VM is created.
  return runner_.vbm_essential("sharedfolder add \"{}\" --name \"scratch\" --hostpath \"{}\"",
                               {vm_name_, virtualbox_scratch_directory_},
                               "enable scratch shared dir");
}

}  // namespace vboxmanage
