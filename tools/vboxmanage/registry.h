// The stand-in's VirtualBox registry: registered machines (each kept in its own settings file)
// and known media. Callers hold HomeLock around load() .. save().
#ifndef GK_TOOLS_VBOXMANAGE_REGISTRY_H
#define GK_TOOLS_VBOXMANAGE_REGISTRY_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

struct StorageController {
  std::string name, bus, type;  // bus: ide, sata, scsi, sas, floppy, usb, pcie
  int portcount = 0;
  bool hostiocache = true;
  bool bootable = true;
};

struct Attachment {
  std::string controller;
  int port = 0, device = 0;
  std::string type;      // hdd, dvddrive, fdd
  std::string medium;    // UUID, empty for an empty drive
  std::string location;  // the medium's file, so registervm can re-register it
};

struct SharedFolder {
  std::string name, hostpath;
  bool readonly = false, automount = false;
};

struct PortForward {
  std::string name, proto, hostip, hostport, guestip, guestport;
};

struct BandwidthGroup {
  std::string name, type, limit;
};

struct Snapshot {
  std::string uuid, name, description, parent, taken;
  bool online = false;
  double guesttime = 0;
};

struct Machine {
  std::string uuid, name, ostype, description, cfgfile;
  std::map<std::string, std::string> settings;  // modifyvm values by option name without "--"
  std::vector<StorageController> controllers;
  std::vector<Attachment> attachments;
  std::vector<SharedFolder> shared_folders;
  std::vector<PortForward> forwards;
  std::vector<BandwidthGroup> bandwidth_groups;
  std::vector<Snapshot> snapshots;
  std::string current_snapshot;
  // Run state.
  std::string state = "poweroff";
  double state_time = 0;
  std::string previous_state;  // the state before the last change ("" for none)
  long pid = 0;
  double guesttime = 0;        // guest seconds at guesttime_stamp
  double guesttime_stamp = 0;  // wall time of the guesttime value
  std::string request;         // poweroff / savestate asked of the VM process
  double net_sent = 0;         // bytes the guest sent since its VM process started
  bool powerup_failed = false;
  bool dirty = false;
  bool deleted = false;

  std::string folder() const;  // directory of the settings file
  std::string setting(const std::string& key, const std::string& fallback) const;
  // Guest seconds now: runs on while the state is running.
  double guest_now(double now) const;
  void set_state(const std::string& s, double now);
  bool has_process() const;  // a state in which a VM process exists
  StorageController* controller(const std::string& name);
  Snapshot* snapshot(const std::string& name_or_uuid);
  const SharedFolder* guest_share() const;  // "shared", else the first one
};

struct Medium {
  std::string uuid, type, location;  // type: hdd, dvd, floppy
};

// Reads a NAT rule "name,proto,hostip,hostport,guestip,guestport"; an empty name becomes
// "<proto>_<hostport>_<guestport>". False when the text is not such a rule.
bool parse_nat_rule(const std::string& text, PortForward& out);

// Serialises a machine's settings file.
std::string machine_to_text(const Machine& m);
// Parses a settings file; false when it is not one.
bool machine_from_text(const std::string& text, Machine& m);

class Registry {
 public:
  explicit Registry(const std::string& home) : home_(home) {}
  // Reads the registry and every registered machine; VMs whose process died become aborted.
  void load();
  // Writes every changed machine, and the registry when its text changed. False on a write
  // failure.
  bool save();

  const std::string& home() const { return home_; }
  std::vector<std::unique_ptr<Machine>>& machines() { return machines_; }
  std::vector<Medium>& media() { return media_; }

  Machine* find_machine(const std::string& name_or_uuid);
  Machine* find_machine_by_cfg(const std::string& cfgfile);
  Machine* add_machine(std::unique_ptr<Machine> m);
  void remove_machine(Machine* m);  // forgets it (its file stays unless m->deleted is handled)

  Medium* find_medium(const std::string& location_or_uuid, const std::string& type);
  Medium* medium_by_uuid(const std::string& uuid);
  Medium* add_medium(const std::string& location, const std::string& type);
  void remove_medium(const std::string& uuid);
  // Machines that have the medium attached.
  std::vector<Machine*> users_of(const std::string& medium_uuid);

 private:
  std::string home_;
  std::vector<std::unique_ptr<Machine>> machines_;
  std::vector<Medium> media_;
  std::string loaded_text_;
};

// Strips surrounding braces of "{uuid}".
std::string strip_braces(const std::string& s);

}  // namespace standin

#endif
