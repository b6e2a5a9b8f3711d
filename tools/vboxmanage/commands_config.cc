// Machine configuration commands: createvm, registervm, unregistervm, modifyvm, storagectl,
// storageattach, sharedfolder, bandwidthctl, closemedium.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands.h"
#include "output.h"
#include "registry.h"
#include "util.h"

namespace standin {

// An argument starting with "--" is split at its first '=', so "--description=a=b" gives the value
// "a=b". Matches are appended to `out` in command-line order, repeats included, and cmd_modifyvm
// relies on that order when it applies them one after another. `status` is written only on
// failure.
bool parse_options(const Invocation& inv, size_t from, const std::vector<std::string>& with_value,
                   const std::vector<std::string>& flags, OptionList& out, int& status) {
  const auto& a = inv.args;
  for (size_t i = from; i < a.size(); ++i) {
    std::string opt = a[i], value;
    bool inline_value = false;
    size_t eq = opt.find('=');
    if (starts_with(opt, "--") && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
      inline_value = true;
    }
    // Flags are looked up first. A `with_value` list holding just "*" then accepts any name
    // starting with "--", which leaves judging the name to the caller; cmd_modifyvm uses this to
    // take settings it has no special case for.
    if (std::find(flags.begin(), flags.end(), opt) != flags.end()) {
      out.emplace_back(opt, "");
    } else if (std::find(with_value.begin(), with_value.end(), opt) != with_value.end() ||
               (with_value.size() == 1 && with_value[0] == "*" && starts_with(opt, "--"))) {
      // The separate form takes the next argument whatever it looks like: "--name --register"
      // gives the name "--register". Advancing `i` here keeps the loop from reading the value as
      // an option of its own.
      if (!inline_value) {
        if (i + 1 >= a.size()) {
          status = syntax_error("Missing argument to '" + opt + "'");
          return false;
        }
        value = a[++i];
      }
      out.emplace_back(opt, value);
    } else {
      status = syntax_error("Invalid parameter '" + a[i] + "'");
      return false;
    }
  }
  return true;
}

namespace {

// The last occurrence wins, so "--name a --name b" gives "b". The fallback applies only when the
// option is absent; one given with an empty value returns the empty text.
std::string option(const OptionList& opts, const std::string& key,
                   const std::string& fallback = "") {
  std::string v = fallback;
  for (const auto& o : opts)
    if (o.first == key) v = o.second;
  return v;
}

// Tells an absent option from one given with an empty value, which option() alone cannot do when
// its fallback is empty.
bool has_option(const OptionList& opts, const std::string& key) {
  for (const auto& o : opts)
    if (o.first == key) return true;
  return false;
}

// Loads the registry and finds the machine named by args[index]; prints the error otherwise.
Machine* open_machine(Registry& reg, const Invocation& inv, size_t index, int& status) {
  if (inv.args.size() <= index) {
    status = syntax_error("Missing VM name or UUID");
    return nullptr;
  }
  // Callers take the HomeLock before they get here and hold it until they return, so the lookup,
  // the change and the save form one step under the lock. The pointer returned belongs to `reg`
  // and must not be used after remove_machine().
  reg.load();
  Machine* m = reg.find_machine(inv.args[index]);
  if (!m) status = machine_not_found(inv.args[index]);
  return m;
}

// The configuration commands need the session's write lock, which a running VM holds.
Machine* open_stopped_machine(Registry& reg, const Invocation& inv, size_t index, int& status) {
  Machine* m = open_machine(reg, inv, index, status);
  // A null result with `status` set covers both an unknown machine and a running one, so callers
  // need a single check.
  if (m && m->has_process()) {
    status = session_locked(m->name);
    return nullptr;
  }
  return m;
}

// Gives the exit status directly, so a command can end with it. Changes made to the loaded
// registry are written only here, which is why an early error return leaves the stored settings as
// they were.
int save_or_fail(Registry& reg) {
  if (reg.save()) return 0;
  return vbox_error("Could not save the settings file", 0x80bb0004UL, "MachineWrap", "IMachine",
                    "SaveSettings()", "VBoxManageModifyVM.cpp");
}

int in_use_error(const std::string& text) {
  return vbox_error(text, 0x80bb000cUL, "MediumWrap", "IMedium", "AttachDevice(...)",
                    "VBoxManageStorageController.cpp");
}

// Accepts digits with at most one unit letter after them. For "10M" the first non-digit is at 2,
// and 2 + 1 equals the length; "10MB" fails that test, "M" fails because no digit comes first, and
// "10" has no non-digit at all.
bool valid_limit(const std::string& l) {
  if (l.empty()) return false;
  size_t digits = l.find_first_not_of("0123456789");
  if (digits == 0) return false;
  if (digits == std::string::npos) return true;
  return digits + 1 == l.size() && std::string("kKmMgG").find(l[digits]) != std::string::npos;
}

}  // namespace

int cmd_createvm(Invocation& inv) {
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 1, {"--name", "--basefolder", "--ostype", "--uuid", "--groups"},
                     {"--register", "--default"}, opts, status))
    return status;
  std::string name = option(opts, "--name");
  if (name.empty()) return syntax_error("Parameter --name is required");
  // With base folder "/vms" and name "a", the settings file is "/vms/a/a.vbox". An existing file
  // of that name is refused below, before anything is written.
  std::string base = option(opts, "--basefolder", inv.home + "/VirtualBox VMs");
  std::string folder = absolute_path(base) + "/" + name;
  std::string cfg = folder + "/" + name + ".vbox";
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  reg.load();
  if (file_exists(cfg))
    return vbox_error("Machine settings file '" + cfg + "' already exists", 0x80bb0004UL,
                      "MachineWrap", "IMachine",
                      "CreateMachine(bstrSettingsFile.raw(), Bstr(pszName).raw(), ...)",
                      "VBoxManageMisc.cpp");
  std::unique_ptr<Machine> m(new Machine);
  // The UUID may be given with or without braces; it is kept without them. A new one is made when
  // the option is absent.
  m->uuid = strip_braces(option(opts, "--uuid", new_uuid()));
  m->name = name;
  m->ostype = option(opts, "--ostype", "Other");
  m->cfgfile = cfg;
  m->state_time = now_seconds();
  // Copied out because `m` is moved into the registry before the UUID is printed.
  std::string uuid = m->uuid;
  // The settings file is written even without --register, so that cmd_registervm can take the
  // machine in later from that file.
  if (!make_dirs(folder) || !write_file_atomic(cfg, machine_to_text(*m)))
    return vbox_error("Could not create the machine folder '" + folder + "'", 0x80bb0004UL,
                      "MachineWrap", "IMachine", "SaveSettings()", "VBoxManageMisc.cpp");
  bool reg_it = has_option(opts, "--register");
  if (reg_it) {
    reg.add_machine(std::move(m));
    if (int r = save_or_fail(reg)) return r;
  }
  std::printf("Virtual machine '%s' is created%s.\n", name.c_str(),
              reg_it ? " and registered" : "");
  std::printf("UUID: %s\n", uuid.c_str());
  std::printf("Settings file: '%s'\n", cfg.c_str());
  return 0;
}

int cmd_registervm(Invocation& inv) {
  if (inv.args.size() != 2) return syntax_error("Incorrect number of parameters");
  std::string cfg = absolute_path(inv.args[1]);
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  reg.load();
  std::string text;
  std::unique_ptr<Machine> m(new Machine);
  if (!read_file(cfg, text) || !machine_from_text(text, *m))
    return vbox_error("Runtime error opening '" + cfg + "' for reading: -102 (File not found.).",
                      0x80bb0004UL, "MachineWrap", "IMachine",
                      "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                      "VBoxManageMisc.cpp");
  // The path used now replaces whatever the settings text may have held, so a machine whose folder
  // was moved is saved to its present place.
  m->cfgfile = cfg;
  // Both keys are checked: the same UUID under another path and the same path under another UUID
  // are each refused.
  if (reg.find_machine(m->uuid) || reg.find_machine_by_cfg(cfg))
    return vbox_error("Cannot register the machine '" + m->name + "' (" + cfg +
                          ") because a machine with the same UUID ({" + m->uuid +
                          "}) already exists",
                      0x80bb000cUL, "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)",
                      "VBoxManageMisc.cpp");
  // The machine's own media registry comes back with it.
  for (auto& a : m->attachments) {
    // An attachment without a medium is an empty drive and has nothing to register.
    if (a.medium.empty() || a.location.empty()) continue;
    std::string mtype = a.type == "hdd" ? "hdd" : a.type == "fdd" ? "floppy" : "dvd";
    // If the registry already has a medium at this location, the attachment takes over that
    // entry's UUID. users_of() looks media up by UUID, so two UUIDs for one file would hide one of
    // its users. Otherwise the medium is added under the UUID the settings file gives.
    if (Medium* known = reg.find_medium(a.location, mtype)) {
      a.medium = known->uuid;
    } else {
      reg.media().push_back(Medium{a.medium, mtype, a.location});
    }
  }
  // A settings file left by a VM whose process was killed describes a crashed VM.
  if (m->has_process() && !process_alive(m->pid)) {
    m->set_state("aborted", now_seconds());
    m->pid = 0;
  }
  reg.add_machine(std::move(m));
  return save_or_fail(reg);
}

int cmd_unregistervm(Invocation& inv) {
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 2, {}, {"--delete", "--delete-all"}, opts, status)) return status;
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  Machine* m = open_machine(reg, inv, 1, status);
  if (!m) return status;
  if (m->has_process())
    return vbox_error(
        "Cannot unregister the machine '" + m->name + "' while it is locked", 0x80bb0007UL,
        "MachineWrap", "IMachine",
        "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))",
        "VBoxManageMisc.cpp");
  bool del = has_option(opts, "--delete") || has_option(opts, "--delete-all");
  // These are copies because remove_machine() ends the life of `m`, while the cleanup below still
  // needs its media and paths.
  std::vector<Attachment> atts = m->attachments;
  std::string folder = m->folder(), cfg = m->cfgfile, name = m->name;
  reg.remove_machine(m);
  // Media known only through this machine are forgotten with it; with --delete its hard disks
  // are deleted, as VirtualBox does.
  for (const auto& a : atts) {
    // Asked after the machine has left the registry, so it doesn't count as a user of its own
    // media. A medium that another machine still uses is kept, both as an entry and as a file.
    if (a.medium.empty() || !reg.users_of(a.medium).empty()) continue;
    Medium* md = reg.medium_by_uuid(a.medium);
    if (!md) continue;
    // Only hard disk files are deleted; DVD and floppy images lose just their registry entry. This
    // must come before remove_medium(), since `md` points to the entry being removed.
    if (del && md->type == "hdd") unlink(md->location.c_str());
    reg.remove_medium(a.medium);
  }
  if (del) {
    unlink(cfg.c_str());
    unlink((cfg + "-prev").c_str());
    remove_tree(folder + "/Logs");
    remove_tree(folder + "/Snapshots");
    // rmdir() removes only an empty directory, so a folder that still holds other files, such as a
    // disk image used elsewhere, stays.
    rmdir(folder.c_str());
  }
  if (int r = save_or_fail(reg)) return r;
  if (del) print_progress();
  return 0;
}

int cmd_modifyvm(Invocation& inv) {
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 2, {"*"}, {}, opts, status)) return status;
  if (opts.empty()) return syntax_error("No options given");
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  Machine* m = open_stopped_machine(reg, inv, 1, status);
  if (!m) return status;
  static const char* kOnOff[] = {"acpi",         "ioapic", "usb", "hwvirtex",     "cableconnected1",
                                 "natdnsproxy1", "vrde",   "pae", "nestedpaging", "hpet",
                                 "largepages",   "vtxvpid"};
  // Options take effect in the order given, on the loaded machine only. If a later one is refused,
  // the function returns before the save, so the earlier ones are not stored either.
  for (const auto& o : opts) {
    // Cutting two characters is valid because the "*" list lets through only names that start with
    // "--".
    std::string key = o.first.substr(2), v = o.second;
    if (key == "name")
      m->name = v;
    else if (key == "description")
      m->description = v;
    else if (key == "ostype")
      m->ostype = v;
    else if (key == "natpf1") {
      // "delete web" removes the rule named "web": six characters are cut off and the rest is
      // trimmed. A rule deleted earlier in the command is gone by the time a later --natpf1 is
      // checked, so one command can replace a rule.
      if (starts_with(v, "delete")) {
        std::string rule = trim(v.substr(6));
        auto it = std::find_if(m->forwards.begin(), m->forwards.end(),
                               [&](const PortForward& p) { return p.name == rule; });
        if (it == m->forwards.end())
          return vbox_error("Unknown rule '" + rule + "'", 0x80070057UL, "NATEngineWrap",
                            "INATEngine", "RemoveRedirect(Bstr(ValueUnion.psz).raw())",
                            "VBoxManageModifyVM.cpp");
        m->forwards.erase(it);
        continue;
      }
      PortForward p;
      if (!parse_nat_rule(v, p)) return syntax_error("Invalid NAT rule '" + v + "'");
      // A new rule conflicts when its name is taken, or when host port, host address and protocol
      // all match. The same host port is therefore allowed once for each protocol.
      for (const auto& e : m->forwards)
        if (e.name == p.name ||
            (e.hostport == p.hostport && e.hostip == p.hostip && e.proto == p.proto))
          return vbox_error("A NAT rule for this host port and this host IP already exists",
                            0x80070057UL, "NATEngineWrap", "INATEngine", "AddRedirect(...)",
                            "VBoxManageModifyVM.cpp");
      m->forwards.push_back(p);
    } else {
      if ((key == "memory" || key == "cpus" || key == "cpuexecutioncap" || key == "vrdeport") &&
          !is_number(v))
        return syntax_error("Invalid --" + key + " argument '" + v + "'");
      // is_number() has passed by now, so atoi() reads a real number: "0" and "33" are refused,
      // "1" and "32" accepted.
      if (key == "cpus" && (std::atoi(v.c_str()) < 1 || std::atoi(v.c_str()) > 32))
        return vbox_error("Invalid virtual CPU count: " + v + " (must be in range [1, 32])",
                          0x80070057UL, "MachineWrap", "IMachine",
                          "COMSETTER(CPUCount)(ValueUnion.u32)", "VBoxManageModifyVM.cpp");
      for (const char* k : kOnOff)
        if (key == k && v != "on" && v != "off")
          return syntax_error("Invalid --" + key + " argument '" + v + "'");
      // Settings are kept as text under the name without its dashes. A name that none of the
      // checks above knows is stored as it stands.
      m->settings[key] = v;
    }
  }
  m->dirty = true;
  return save_or_fail(reg);
}

int cmd_storagectl(Invocation& inv) {
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 2,
                     {"--name", "--add", "--controller", "--portcount", "--sataportcount",
                      "--hostiocache", "--bootable"},
                     {"--remove", "--rename"}, opts, status))
    return status;
  std::string name = option(opts, "--name");
  if (name.empty()) return syntax_error("Storage controller name not specified");
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  Machine* m = open_stopped_machine(reg, inv, 1, status);
  if (!m) return status;
  // Null when the machine has no controller of this name. Removing and changing need it to exist,
  // while --add needs it to be absent.
  StorageController* c = m->controller(name);
  if (has_option(opts, "--remove")) {
    if (!c)
      return vbox_error("Could not find a storage controller named '" + name + "'", 0x80bb0001UL,
                        "MachineWrap", "IMachine", "RemoveStorageController(Bstr(pszCtl).raw())",
                        "VBoxManageStorageController.cpp");
    // Attachments refer to their controller by name, so they go with it; otherwise they would
    // point to nothing, or reappear on a later controller of the same name.
    m->attachments.erase(std::remove_if(m->attachments.begin(), m->attachments.end(),
                                        [&](const Attachment& a) { return a.controller == name; }),
                         m->attachments.end());
    // `c` points into the vector, so its distance from data() is the index to erase. The erase
    // makes `c` invalid, and the branch returns without using it again.
    m->controllers.erase(m->controllers.begin() + (c - m->controllers.data()));
    m->dirty = true;
    return save_or_fail(reg);
  }
  if (has_option(opts, "--add")) {
    std::string bus = lower(option(opts, "--add"));
    // Each row gives the bus, its default controller type and its default port count: "--add sata"
    // makes an IntelAhci controller with 30 ports.
    static const char* kBuses[][3] = {{"ide", "PIIX4", "2"},      {"sata", "IntelAhci", "30"},
                                      {"scsi", "LsiLogic", "16"}, {"sas", "LsiLogicSas", "8"},
                                      {"floppy", "I82078", "1"},  {"usb", "USB", "8"},
                                      {"pcie", "NVMe", "1"}};
    const char* const* known = nullptr;
    for (const auto& b : kBuses)
      if (bus == b[0]) known = b;
    if (!known) return syntax_error("Invalid --add argument '" + option(opts, "--add") + "'");
    if (c)
      return vbox_error("Storage controller named '" + name + "' already exists", 0x80bb000cUL,
                        "MachineWrap", "IMachine",
                        "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + bus + ", ...)",
                        "VBoxManageStorageController.cpp");
    StorageController n;
    n.name = name, n.bus = bus, n.type = known[1], n.portcount = std::atoi(known[2]);
    m->controllers.push_back(n);
    // Taken after push_back(), which may move the elements. Control then goes on to the options
    // below, so one command can add a controller and also set its type, ports and cache.
    c = &m->controllers.back();
  }
  if (!c)
    return vbox_error("Could not find a storage controller named '" + name + "'", 0x80bb0001UL,
                      "MachineWrap", "IMachine",
                      "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())",
                      "VBoxManageStorageController.cpp");
  static const char* kTypes[] = {"PIIX3",    "PIIX4",    "ICH6",      "IntelAhci",
                                 "LsiLogic", "BusLogic", "I82078",    "LsiLogicSas",
                                 "USB",      "NVMe",     "VirtioSCSI"};
  // Matching ignores case and stores the spelling of the table, so "intelahci" is kept as
  // "IntelAhci". The type is not compared with the controller's bus.
  if (has_option(opts, "--controller")) {
    std::string t = option(opts, "--controller");
    bool ok = false;
    for (const char* k : kTypes)
      if (lower(t) == lower(k)) t = k, ok = true;
    if (!ok) return syntax_error("Invalid --type argument '" + t + "'");
    c->type = t;
  }
  // --portcount wins when both spellings are given.
  std::string ports = has_option(opts, "--portcount") ? option(opts, "--portcount")
                                                      : option(opts, "--sataportcount");
  if (!ports.empty()) {
    if (!is_number(ports) || std::atoi(ports.c_str()) < 1)
      return vbox_error("Invalid port count " + ports, 0x80070057UL, "StorageControllerWrap",
                        "IStorageController", "COMSETTER(PortCount)(portcount)",
                        "VBoxManageStorageController.cpp");
    c->portcount = std::atoi(ports.c_str());
  }
  // Any value other than "on" turns the setting off; without the option it stays as it was.
  if (has_option(opts, "--hostiocache")) c->hostiocache = option(opts, "--hostiocache") == "on";
  if (has_option(opts, "--bootable")) c->bootable = option(opts, "--bootable") == "on";
  m->dirty = true;
  return save_or_fail(reg);
}

namespace {

// The medium `medium` (of the attachment's type) looked up or registered and
// put into `a`: 0, or the answer when it is missing or in use elsewhere.
int attach_medium(Invocation& inv, Registry& reg, Machine& m, const OptionList& opts,
                  std::string medium, Attachment& a) {
  // The word "additions" stands for the path set in the configuration. If that is empty, the next
  // line treats the request as an empty drive.
  if (medium == "additions") medium = inv.config.guest_additions;
  // Success with `a` untouched: the drive is attached with no medium in it.
  if (medium.empty() || medium == "emptydrive") return 0;
  std::string mtype = a.type == "hdd" ? "hdd" : a.type == "fdd" ? "floppy" : "dvd";
  Medium* md = reg.find_medium(medium, mtype);
  if (!md) {
    // A medium not yet known is registered on first use, but only if its file exists. The new
    // entry is stored when the caller saves, so a refusal further down leaves no trace of it.
    if (!file_exists(medium)) return file_not_found(absolute_path(medium));
    md = reg.add_medium(medium, mtype);
  }
  std::string uuid = md->uuid, location = md->location;
  // A hard disk may be attached in one place only, whereas DVD and floppy images can be shared
  // between machines and slots.
  if (mtype == "hdd") {
    for (Machine* user : reg.users_of(uuid))
      if (user != &m)
        return in_use_error("Medium '" + location +
                            "' is already attached to the virtual machine '" + user->name +
                            "' ({" + user->uuid + "})");
    // The slot being filled is left out of the search, so attaching a disk again where it already
    // sits succeeds.
    bool here_elsewhere =
        std::any_of(m.attachments.begin(), m.attachments.end(), [&](const Attachment& x) {
          return x.medium == uuid &&
                 !(x.controller == a.controller && x.port == a.port && x.device == a.device);
        });
    if (here_elsewhere)
      return in_use_error("Medium '" + location + "' is already attached to this virtual machine");
  }
  // The UUID changes only while no machine uses the medium, since attachments hold it as their
  // link to the entry. An empty value asks for a newly made one.
  if (has_option(opts, "--setuuid") && reg.users_of(uuid).empty()) {
    std::string fresh = strip_braces(option(opts, "--setuuid"));
    md->uuid = fresh.empty() ? new_uuid() : fresh;
    uuid = md->uuid;
  }
  a.medium = uuid;
  a.location = location;
  return 0;
}

// 0 when `port` and `device` exist on controller `c`, else VirtualBox's answer.
int check_port(const StorageController& c, int port, int device) {
  // IDE and floppy controllers take devices 0 and 1 on each port, the others only device 0. An IDE
  // controller with 2 ports thus has four places, and a SATA one with 30 ports accepts ports 0 to
  // 29.
  int max_dev = c.bus == "ide" || c.bus == "floppy" ? 1 : 0;
  if (port >= 0 && port < c.portcount && device >= 0 && device <= max_dev) return 0;
  char msg[256];
  std::snprintf(msg, sizeof msg,
                "The port and/or device parameter are out of range: port=%d (must be in range "
                "[0, %d]), device=%d (must be in range [0, %d])",
                port, c.portcount - 1, device, max_dev);
  return vbox_error(msg, 0x80070057UL, "MachineWrap", "IMachine", "AttachDevice(...)",
                    "VBoxManageStorageController.cpp");
}

}  // namespace

int cmd_storageattach(Invocation& inv) {
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 2,
                     {"--storagectl", "--port", "--device", "--type", "--medium", "--setuuid",
                      "--mtype", "--nonrotational", "--discard", "--hotpluggable", "--comment",
                      "--passthrough", "--tempeject", "--forceunmount"},
                     {}, opts, status))
    return status;
  std::string ctl = option(opts, "--storagectl");
  if (ctl.empty()) return syntax_error("Storage controller name not specified");
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  Machine* m = open_stopped_machine(reg, inv, 1, status);
  if (!m) return status;
  StorageController* c = m->controller(ctl);
  if (!c)
    return vbox_error("Could not find a controller named '" + ctl + "'", 0x80bb0001UL,
                      "MachineWrap", "IMachine",
                      "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())",
                      "VBoxManageStorageController.cpp");
  int port = std::atoi(option(opts, "--port", "0").c_str());
  int device = std::atoi(option(opts, "--device", "0").c_str());
  status = check_port(*c, port, device);
  if (status != 0) return status;
  // The attachment now in this slot, if there is one. The iterator is used again after
  // attach_medium(), which must therefore not add to or remove from m->attachments.
  auto existing =
      std::find_if(m->attachments.begin(), m->attachments.end(), [&](const Attachment& a) {
        return a.controller == ctl && a.port == port && a.device == device;
      });
  // Without --type, a floppy controller implies "fdd", and a slot in use keeps its present type.
  // An empty slot on another bus has nothing to go by, and the check below asks for the option.
  std::string type = option(opts, "--type");
  if (type.empty())
    type = c->bus == "floppy" ? "fdd" : existing != m->attachments.end() ? existing->type : "";
  std::string medium = option(opts, "--medium");
  // Handled before the type check, so detaching needs no --type. Detaching from an empty slot also
  // succeeds.
  if (medium == "none") {
    if (existing != m->attachments.end()) m->attachments.erase(existing);
    m->dirty = true;
    return save_or_fail(reg);
  }
  if (type != "hdd" && type != "dvddrive" && type != "fdd")
    return syntax_error(type.empty() ? "Argument --type must be specified"
                                     : "Invalid --type argument '" + type + "'");
  Attachment a;
  a.controller = ctl, a.port = port, a.device = device, a.type = type;
  status = attach_medium(inv, reg, *m, opts, medium, a);
  if (status != 0) return status;
  // The whole record is replaced, so nothing of the old medium remains in the slot.
  if (existing != m->attachments.end())
    *existing = a;
  else
    m->attachments.push_back(a);
  m->dirty = true;
  return save_or_fail(reg);
}

int cmd_sharedfolder(Invocation& inv) {
  if (inv.args.size() < 3 || (inv.args[1] != "add" && inv.args[1] != "remove"))
    return syntax_error("Usage: sharedfolder add|remove <vm> --name <name> [--hostpath <path>]");
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 3, {"--name", "--hostpath", "--auto-mount-point"},
                     {"--readonly", "--automount", "--transient"}, opts, status))
    return status;
  std::string name = option(opts, "--name");
  if (name.empty()) return syntax_error("Parameter --name is required");
  bool add = inv.args[1] == "add";
  if (add && !has_option(opts, "--hostpath"))
    return syntax_error("Parameter --hostpath is required");
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  Machine* m = open_machine(reg, inv, 2, status);
  if (!m) return status;
  bool transient = has_option(opts, "--transient");
  // The two kinds of folder need opposite states: a transient one is accepted only while the
  // machine runs, a permanent one only while it is stopped. This is why the plain open_machine()
  // is used above.
  if (transient && !m->has_process()) return not_running(m->name);
  if (!transient && m->has_process()) return session_locked(m->name);
  auto it = std::find_if(m->shared_folders.begin(), m->shared_folders.end(),
                         [&](const SharedFolder& f) { return f.name == name; });
  if (add) {
    if (it != m->shared_folders.end())
      return vbox_error(
          "Shared folder named '" + name + "' already exists", 0x80bb000cUL, "MachineWrap",
          "IMachine",
          "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount, ...)",
          "VBoxManageMisc.cpp");
    SharedFolder f;
    f.name = name, f.hostpath = absolute_path(option(opts, "--hostpath"));
    f.readonly = has_option(opts, "--readonly"), f.automount = has_option(opts, "--automount");
    m->shared_folders.push_back(f);
  } else {
    if (it == m->shared_folders.end())
      return vbox_error("Could not find a shared folder named '" + name + "'", 0x80bb0001UL,
                        "MachineWrap", "IMachine", "RemoveSharedFolder(Bstr(name).raw())",
                        "VBoxManageMisc.cpp");
    m->shared_folders.erase(it);
  }
  m->dirty = true;
  return save_or_fail(reg);
}

int cmd_bandwidthctl(Invocation& inv) {
  if (inv.args.size() < 3) return syntax_error("Usage: bandwidthctl <vm> add|set|remove|list ...");
  const std::string& sub = inv.args[2];
  OptionList opts;
  int status = 0;
  // "list" has no group name, so its options start one argument earlier than those of the other
  // subcommands.
  size_t from = sub == "list" ? 3 : 4;
  if (sub != "list" && inv.args.size() < 4)
    return syntax_error("Bandwidth group name not specified");
  if (!parse_options(inv, from, {"--type", "--limit"}, {"--machinereadable"}, opts, status))
    return status;
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  Machine* m = open_machine(reg, inv, 1, status);
  if (!m) return status;
  if (sub == "list") {
    for (const auto& b : m->bandwidth_groups) {
      std::string limit = b.limit;
      char unit = limit.empty() ? 'M' : limit.back();
      if (!std::isdigit(static_cast<unsigned char>(unit)))
        limit.pop_back();
      else
        unit = 'M';
      std::printf("Name: '%s', Type: %s, Limit: %s %cbytes/sec\n", b.name.c_str(),
                  b.type == "network" ? "Network" : "Disk", limit.c_str(),
                  static_cast<char>(std::toupper(static_cast<unsigned char>(unit))));
    }
    return 0;
  }
  const std::string& name = inv.args[3];
  auto it = std::find_if(m->bandwidth_groups.begin(), m->bandwidth_groups.end(),
                         [&](const BandwidthGroup& b) { return b.name == name; });
  std::string limit = option(opts, "--limit");
  // A limit is required for "add" and checked wherever it is given. "set" without --limit passes
  // and leaves the group's limit unchanged.
  if ((sub == "add" || has_option(opts, "--limit")) && !valid_limit(limit))
    return syntax_error("Limit '" + limit + "' is invalid");
  // "set" is left out on purpose of this test: a group's limit can be changed while the machine
  // runs, but groups cannot be added or removed then.
  if ((sub == "add" || sub == "remove") && m->has_process()) return session_locked(m->name);
  if (sub == "add") {
    std::string type = option(opts, "--type");
    if (type != "network" && type != "disk")
      return syntax_error("Invalid bandwidth group type '" + type + "'");
    if (it != m->bandwidth_groups.end())
      return vbox_error("Bandwidth group named '" + name + "' already exists", 0x80bb000cUL,
                        "BandwidthControlWrap", "IBandwidthControl",
                        "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)",
                        "VBoxManageBandwidthControl.cpp");
    m->bandwidth_groups.push_back(BandwidthGroup{name, type, limit});
  } else if (sub == "set" || sub == "remove") {
    if (it == m->bandwidth_groups.end())
      return vbox_error("Could not find a bandwidth group named '" + name + "'", 0x80bb0001UL,
                        "BandwidthControlWrap", "IBandwidthControl",
                        "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())",
                        "VBoxManageBandwidthControl.cpp");
    if (sub == "remove")
      m->bandwidth_groups.erase(it);
    else if (!limit.empty())
      it->limit = limit;
  } else {
    return syntax_error("Invalid parameter '" + sub + "'");
  }
  m->dirty = true;
  return save_or_fail(reg);
}

int cmd_closemedium(Invocation& inv) {
  size_t i = 1;
  std::string type;
  // The type word is optional. "disk" becomes "hdd", the name the registry uses, and the target
  // moves to the next argument; without the word the lookup is made with an empty type.
  if (inv.args.size() > i &&
      (inv.args[i] == "disk" || inv.args[i] == "dvd" || inv.args[i] == "floppy"))
    type = inv.args[i] == "disk" ? "hdd" : inv.args[i], ++i;
  if (inv.args.size() <= i) return syntax_error("Medium name or UUID not specified");
  std::string target = inv.args[i];
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, i + 1, {}, {"--delete"}, opts, status)) return status;
  bool del = has_option(opts, "--delete");
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  reg.load();
  Medium* md = reg.find_medium(target, type);
  // Copied here because the entry is gone after remove_medium(), while --delete still needs the
  // path. A target that isn't registered is taken as a file path and must exist.
  std::string location = md ? md->location : absolute_path(target);
  if (!md && !file_exists(location)) return file_not_found(location);
  if (md) {
    // A medium still in use is refused before anything changes, so neither its entry nor its file
    // is lost to the machines that hold it.
    size_t users = reg.users_of(md->uuid).size();
    if (users)
      return vbox_error("Cannot close medium '" + location + "' because it is still attached to " +
                            std::to_string(users) + " virtual machines",
                        0x80bb000cUL, "MediumWrap", "IMedium", "Close()", "VBoxManageDisk.cpp");
    reg.remove_medium(md->uuid);
  }
  if (del) {
    unlink(location.c_str());
    print_progress();
  }
  return save_or_fail(reg);
}

}  // namespace standin
