// Query commands: --version, showvminfo, showhdinfo/showmediuminfo, list, snapshot, debugvm,
// metrics.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "commands.h"
#include "output.h"
#include "registry.h"
#include "util.h"

namespace standin {

namespace {

// Machine-readable string value: backslash and double quote are escaped.
std::string mr(const std::string& v) {
  // The result carries its own surrounding quotes, so callers must not add more. A newline in the
  // value passes through unescaped. For example, a"b comes out as "a\"b".
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The value is quoted and escaped by mr(), but the key is printed exactly as passed. A caller
// whose key needs quotes, such as the storage slots, has to run the key through mr() itself.
void kv(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), mr(value).c_str());
}
// Prints the value bare, with neither quotes nor escaping. It is used for memory, vram,
// cpuexecutioncap and cpus, so a value passed here must already be in the form the reader expects.
void kn(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
}

// Only states whose display text differs from the internal name are in the table. Any other state,
// such as "running" or "saved", falls through the loop and is returned unchanged.
std::string human_state(const std::string& s) {
  static const char* kNames[][2] = {{"poweroff", "powered off"},
                                    {"gurumeditation", "guru meditation"},
                                    {"livesnapshotting", "live snapshotting"}};
  for (const auto& n : kNames)
    if (s == n[0]) return n[1];
  return s;
}

// The address is computed from the machine's uuid on each call, not stored, so the same uuid gives
// the same address in both output formats. Changing the hash would change the address reported for
// existing machines.
std::string mac_address(const Machine& m) {
  // Each step multiplies by 33 and adds a byte, wrapping on overflow. Only the low 24 bits are
  // kept below, and these come out the same whether unsigned long has 32 or 64 bits.
  unsigned long h = 5381;
  for (char c : m.uuid) h = h * 33 + static_cast<unsigned char>(c);
  // The text is six prefix characters, six hex digits and the terminator, 13 bytes in all. The
  // mask keeps the hash to six digits, and %06lX pads a smaller one with zeros.
  char buf[16];
  std::snprintf(buf, sizeof buf, "080027%06lX", h & 0xffffffUL);
  return buf;
}

// Returns direct children in the order they are stored, or the roots when parent is empty. The
// pointers refer to elements of m.snapshots, so they must not be used after that vector grows or
// shrinks.
std::vector<const Snapshot*> children_of(const Machine& m, const std::string& parent) {
  std::vector<const Snapshot*> out;
  for (const auto& s : m.snapshots)
    if (s.parent == parent) out.push_back(&s);
  return out;
}

// The snapshot tree as VirtualBox prints it; returns false when there are none.
bool print_snapshots(const Machine& m, bool machine_readable, bool details) {
  // Callers rely on this result: snapshot_list turns false into a message and exit status 1, while
  // print_machine_readable ignores it and so adds no snapshot lines.
  if (m.snapshots.empty()) return false;
  std::string current_node;
  // The lambda is held in a std::function captured by reference so that it can call itself. It
  // visits each parent before its children. The node argument carries the machine-readable key,
  // which grows by one "-N" per level, as in SnapshotName-1-2.
  std::function<void(const Snapshot*, int, const std::string&)> walk =
      [&](const Snapshot* s, int level, const std::string& node) {
        if (machine_readable) {
          kv(node, s->name);
          // "SnapshotName" is 12 characters long, so substr(12) leaves just the position suffix.
          // Node SnapshotName-1-2 yields SnapshotUUID-1-2, and the first root yields plain
          // SnapshotUUID. Renaming the prefix means changing the 12 here and on the next line.
          kv("SnapshotUUID" + node.substr(12), s->uuid);
          if (!s->description.empty()) kv("SnapshotDescription" + node.substr(12), s->description);
        } else {
          // A root is indented by 3 spaces and each level adds 3 more, so a grandchild at level 2
          // gets 9.
          std::string indent(3 + 3 * level, ' ');
          std::printf("%sName: %s (UUID: %s)%s\n", indent.c_str(), s->name.c_str(), s->uuid.c_str(),
                      s->uuid == m.current_snapshot ? " *" : "");
          if (!s->description.empty()) {
            // A description with line breaks starts on a line of its own, and its text is printed
            // without indentation.
            if (contains(s->description, "\n"))
              std::printf("%sDescription:\n%s\n", indent.c_str(), s->description.c_str());
            else
              std::printf("%sDescription: %s\n", indent.c_str(), s->description.c_str());
          }
          if (details) std::printf("%s   Taken: %s\n", indent.c_str(), s->taken.c_str());
        }
        // The position of the current snapshot is known only while walking, so it is saved here
        // for the CurrentSnapshotNode line printed after the walk.
        if (s->uuid == m.current_snapshot) current_node = node;
        // Numbering restarts for each parent and begins at 1, because i is incremented before use.
        int i = 0;
        for (const Snapshot* c : children_of(m, s->uuid))
          walk(c, level + 1, node + "-" + std::to_string(++i));
      };
  int roots = 0;
  for (const Snapshot* r : children_of(m, ""))
    walk(r, 0, roots++ ? "SnapshotName-" + std::to_string(roots) : "SnapshotName");
  // These three lines are left out when no current snapshot is set, and also when its uuid matches
  // no stored snapshot.
  if (machine_readable && !m.current_snapshot.empty()) {
    const Snapshot* cur = nullptr;
    for (const auto& s : m.snapshots)
      if (s.uuid == m.current_snapshot) cur = &s;
    if (cur) {
      kv("CurrentSnapshotName", cur->name);
      kv("CurrentSnapshotUUID", cur->uuid);
      kv("CurrentSnapshotNode", current_node);
    }
  }
  return true;
}

// The registry's location for the medium takes precedence, and the path kept in the attachment is
// the fallback when the registry does not know the uuid. With no medium, a hard disk slot reads
// "none" and a removable drive reads "emptydrive".
std::string medium_location(Registry& reg, const Attachment& a) {
  if (a.medium.empty()) return a.type == "hdd" ? "none" : "emptydrive";
  const Medium* md = reg.medium_by_uuid(a.medium);
  return md ? md->location : a.location;
}

// showvminfo --machinereadable: the machine's general settings and state.
void print_general_mr(const Machine& m) {
  kv("name", m.name);
  kv("groups", "/");
  kv("ostype", m.ostype);
  kv("UUID", m.uuid);
  kv("CfgFile", m.cfgfile);
  kv("SnapFldr", m.folder() + "/Snapshots");
  kv("LogFldr", m.folder() + "/Logs");
  kv("hardwareuuid", m.uuid);
  // The literals for memory, cpus and vrdeport are repeated in print_human. Change them in both
  // places, or the two formats will disagree about the same machine.
  kn("memory", m.setting("memory", "128"));
  kv("pagefusion", "off");
  kn("vram", m.setting("vram", "8"));
  kn("cpuexecutioncap", m.setting("cpuexecutioncap", "100"));
  kv("hpet", m.setting("hpet", "off"));
  kv("chipset", m.setting("chipset", "piix3"));
  kv("firmware", "BIOS");
  kn("cpus", m.setting("cpus", "1"));
  kv("pae", m.setting("pae", "on"));
  // No setting is consulted for this one: an ostype containing "_64", such as Ubuntu_64, gives
  // "on", and any other gives "off".
  kv("longmode", contains(m.ostype, "_64") ? "on" : "off");
  kv("bootmenu", "messageandmenu");
  kv("boot1", m.setting("boot1", "floppy"));
  kv("boot2", m.setting("boot2", "dvd"));
  kv("boot3", m.setting("boot3", "disk"));
  kv("boot4", m.setting("boot4", "none"));
  kv("acpi", m.setting("acpi", "on"));
  kv("ioapic", m.setting("ioapic", "on"));
  kv("rtcuseutc", "off");
  kv("hwvirtex", m.setting("hwvirtex", "on"));
  kv("nestedpaging", m.setting("nestedpaging", "on"));
  kv("VMState", m.state);
  // VirtualBox prints the saved-state file's path without escaping it.
  if (m.state == "saved")
    std::printf("VMStateFile=\"%s/Snapshots/{%s}.sav\"\n", m.folder().c_str(), m.uuid.c_str());
  kv("VMStateChangeTime", iso_time(m.state_time, false));
}

// Its storage controllers and what is attached to each port.
void print_storage_mr(Registry& reg, const Machine& m) {
  // Controllers are described in a first pass and slots in a second, so all the storagecontroller
  // lines come before the first attachment line. The index i ties together the lines of one
  // controller.
  for (size_t i = 0; i < m.controllers.size(); ++i) {
    const StorageController& c = m.controllers[i];
    std::string n = std::to_string(i);
    kv("storagecontrollername" + n, c.name);
    kv("storagecontrollertype" + n, c.type);
    kv("storagecontrollerinstance" + n, "0");
    // IDE reports a maximum of 2 and floppy 1, whatever portcount holds. For other buses the
    // maximum equals the configured count.
    kv("storagecontrollermaxportcount" + n, std::to_string(c.bus == "ide"      ? 2
                                                           : c.bus == "floppy" ? 1
                                                                               : c.portcount));
    kv("storagecontrollerportcount" + n, std::to_string(c.portcount));
    kv("storagecontrollerbootable" + n, c.bootable ? "on" : "off");
  }
  for (const auto& c : m.controllers) {
    // IDE and floppy ports take two devices each, other buses one. An IDE controller with 2 ports
    // therefore produces slots 0-0, 0-1, 1-0 and 1-1.
    int devices = c.bus == "ide" || c.bus == "floppy" ? 2 : 1;
    for (int p = 0; p < c.portcount; ++p)
      for (int d = 0; d < devices; ++d) {
        std::string slot = std::to_string(p) + "-" + std::to_string(d);
        // Stays null when nothing is attached, and the slot is then still printed with the value
        // "none". If several attachments claimed the same slot, the last one stored would be
        // shown.
        const Attachment* found = nullptr;
        for (const auto& a : m.attachments)
          if (a.controller == c.name && a.port == p && a.device == d) found = &a;
        // The key holds a controller name that may contain spaces, so it is quoted here, since
        // kv() does not quote keys. An unused slot on a controller named IDE prints as
        // "IDE-0-0"="none".
        kv(mr(c.name + "-" + slot), found ? medium_location(reg, *found) : "none");
        // Written only when a medium is present, so an empty drive has a slot line but no
        // ImageUUID line.
        if (found && !found->medium.empty()) kv(mr(c.name + "-ImageUUID-" + slot), found->medium);
      }
  }
}

// Its network adapters and NAT forwards.
void print_network_mr(const Machine& m) {
  std::string nic = m.setting("nic1", "nat");
  // The line is printed for other attachment types too, with an empty value, so the key is present
  // in every listing.
  kv("natnet1", nic == "nat" ? "nat" : "");
  kv("macaddress1", mac_address(m));
  kv("cableconnected1", m.setting("cableconnected1", "on"));
  kv("nic1", nic);
  kv("nictype1", m.setting("nictype1", "82540EM"));
  kv("nicspeed1", m.setting("nicspeed1", "0"));
  if (nic == "bridged") kv("bridgeadapter1", m.setting("bridgeadapter1", ""));
  // Rules are numbered from 0, and each value holds six comma-separated fields. Empty addresses
  // keep their place: a rule ssh for tcp from port 2222 to 22 reads ssh,tcp,,2222,,22.
  for (size_t i = 0; i < m.forwards.size(); ++i) {
    const PortForward& p = m.forwards[i];
    kv("Forwarding(" + std::to_string(i) + ")", p.name + "," + p.proto + "," + p.hostip + "," +
                                                    p.hostport + "," + p.guestip + "," +
                                                    p.guestport);
  }
  // Only adapter 1 is taken from the machine's settings. Adapters 2 to 8 are written as constant
  // "none" lines.
  for (int n = 2; n <= 8; ++n) kv("nic" + std::to_string(n), "none");
}

// Its other devices, shared folders, bandwidth groups and description.
void print_devices_mr(const Machine& m) {
  kv("uart1", m.setting("uart1", "off"));
  kv("uart2", m.setting("uart2", "off"));
  kv("lpt1", m.setting("lpt1", "off"));
  kv("lpt2", m.setting("lpt2", "off"));
  kv("audio", m.setting("audio", "none"));
  kv("clipboard", m.setting("clipboard", "disabled"));
  kv("draganddrop", m.setting("draganddrop", "disabled"));
  kv("vrde", m.setting("vrde", "off"));
  // The port and authentication lines appear only while the setting is "on"; otherwise the single
  // vrde line stands alone.
  if (m.setting("vrde", "off") == "on") {
    kv("vrdeport", m.setting("vrdeport", "3389"));
    kv("vrdeauthtype", m.setting("vrdeauthtype", "null"));
  }
  kv("usb", m.setting("usb", "off"));
  // Shared folder keys count from 1, whereas the bandwidth groups below count from 0. Both follow
  // the stored order.
  for (size_t i = 0; i < m.shared_folders.size(); ++i) {
    kv("SharedFolderNameMachineMapping" + std::to_string(i + 1), m.shared_folders[i].name);
    kv("SharedFolderPathMachineMapping" + std::to_string(i + 1), m.shared_folders[i].hostpath);
  }
  for (size_t i = 0; i < m.bandwidth_groups.size(); ++i)
    kv("BandwidthGroup" + std::to_string(i), m.bandwidth_groups[i].name + "," +
                                                 m.bandwidth_groups[i].type + "," +
                                                 m.bandwidth_groups[i].limit);
  if (!m.description.empty()) kv("description", m.description);
}

// The order of these calls is the order of the sections in the output. The details flag is passed
// as false because print_snapshots looks at it only in the human-readable branch.
void print_machine_readable(Registry& reg, const Machine& m) {
  print_general_mr(m);
  print_storage_mr(reg, m);
  print_network_mr(m);
  print_devices_mr(m);
  print_snapshots(m, true, false);
}

void print_human(Registry& reg, const Machine& m) {
  // Labels are padded to 29 columns. A longer label is not cut, but its value would start further
  // right, out of line with the others.
  auto row = [](const char* label, const std::string& v) {
    std::printf("%-29s%s\n", label, v.c_str());
  };
  row("Name:", m.name);
  row("Groups:", "/");
  row("Guest OS:", m.ostype);
  row("UUID:", m.uuid);
  row("Config file:", m.cfgfile);
  row("Snapshot folder:", m.folder() + "/Snapshots");
  row("Log folder:", m.folder() + "/Logs");
  row("Memory size:", m.setting("memory", "128") + "MB");
  row("Number of CPUs:", m.setting("cpus", "1"));
  row("State:", human_state(m.state) + " (since " + iso_time(m.state_time, false) + ")");
  if (!m.description.empty()) std::printf("Description:\n%s\n", m.description.c_str());
  std::printf("Storage Controllers:\n");
  // The index is cast because %u expects an unsigned int, while size_t can be wider.
  for (size_t i = 0; i < m.controllers.size(); ++i)
    std::printf("#%u: '%s', Type: %s, Instance: 0, Ports: %d, Bootable\n", static_cast<unsigned>(i),
                m.controllers[i].name.c_str(), m.controllers[i].type.c_str(),
                m.controllers[i].portcount);
  // Only existing attachments are listed here, unlike the machine-readable form, which walks every
  // slot. An empty drive shows "emptydrive" with nothing after "UUID:".
  for (const auto& a : m.attachments)
    std::printf("%s (%d, %d): %s (UUID: %s)\n", a.controller.c_str(), a.port, a.device,
                medium_location(reg, a).c_str(), a.medium.c_str());
  std::string nic = m.setting("nic1", "nat");
  row("NIC 1:", "MAC: " + mac_address(m) + ", Attachment: " +
                    (nic == "nat" ? std::string("NAT")
                                  : "Bridged Interface '" + m.setting("bridgeadapter1", "") + "'") +
                    ", Cable connected: " + m.setting("cableconnected1", "on"));
  for (size_t i = 0; i < m.forwards.size(); ++i) {
    const PortForward& p = m.forwards[i];
    std::printf(
        "NIC 1 Rule(%u):   name = %s, protocol = %s, host ip = %s, host port = %s, guest ip = %s, "
        "guest port = %s\n",
        static_cast<unsigned>(i), p.name.c_str(), p.proto.c_str(), p.hostip.c_str(),
        p.hostport.c_str(), p.guestip.c_str(), p.guestport.c_str());
  }
  row("VRDE:", m.setting("vrde", "off") == "on"
                   ? "enabled (Address 0.0.0.0, Ports " + m.setting("vrdeport", "3389") + ")"
                   : "disabled");
  std::printf("\nShared folders:");
  if (m.shared_folders.empty())
    std::printf("<none>\n");
  else
    std::printf("\n\n");
  for (const auto& f : m.shared_folders)
    std::printf("Name: '%s', Host path: '%s' (machine mapping), %s\n", f.name.c_str(),
                f.hostpath.c_str(), f.readonly ? "readonly" : "writable");
  std::printf("\n");
  // The check comes first so that the heading is not printed above an empty tree.
  if (!m.snapshots.empty()) {
    std::printf("Snapshots:\n\n");
    print_snapshots(m, false, false);
    std::printf("\n");
  }
}

// Judges by the file name alone and never opens the file. The name is lowercased first, so
// Disk.VMDK gives "VMDK", and an unlisted extension gives "RAW".
std::string storage_format(const std::string& location) {
  std::string l = lower(location);
  if (ends_with(l, ".vmdk")) return "VMDK";
  if (ends_with(l, ".vhd")) return "VHD";
  if (ends_with(l, ".vdi")) return "VDI";
  return "RAW";
}

// Serves both the single-medium query and the listings. With listing set, the format variant and
// size on disk rows are left out.
void print_medium(Registry& reg, const Medium& md, bool listing) {
  long long size = file_size(md.location);
  // A negative size means the file could not be measured; it counts as 0 megabytes here and as
  // "inaccessible" in the State row. Otherwise the division rounds down, so 1048575 bytes show as
  // 0 and 10485760 as 10.
  long long mb = size < 0 ? 0 : size / (1024 * 1024);
  auto row = [](const char* label, const std::string& v) {
    std::printf("%-16s%s\n", label, v.c_str());
  };
  row("UUID:", md.uuid);
  if (md.type == "hdd") row("Parent UUID:", "base");
  row("State:", size < 0 ? "inaccessible" : "created");
  // Hard disks and DVDs have their own wording; any other type, such as floppy, is "normal".
  row("Type:", md.type == "hdd" ? "normal (base)" : md.type == "dvd" ? "readonly" : "normal");
  row("Location:", md.location);
  if (md.type == "hdd") {
    row("Storage format:", storage_format(md.location));
    if (!listing) row("Format variant:", "dynamic default");
    row("Capacity:", std::to_string(mb) + " MBytes");
    if (!listing) row("Size on disk:", std::to_string(mb) + " MBytes");
    row("Encryption:", "disabled");
  }
  std::vector<Machine*> users = reg.users_of(md.uuid);
  // The label appears only on the first row. Later rows print an empty string padded to the same
  // 16 columns, which keeps the machine names aligned. With no users nothing is printed.
  for (size_t i = 0; i < users.size(); ++i)
    std::printf("%-16s%s (UUID: %s)\n", i ? "" : "In use by VMs:", users[i]->name.c_str(),
                users[i]->uuid.c_str());
}

// Only the host time is computed. The other figures are constant text and are not read from the
// host.
void print_hostinfo() {
  std::printf("Host Information:\n\nHost time: %s\n", iso_time(now_seconds(), true).c_str());
  std::printf(
      "Processor online count: 4\nProcessor count: 4\nProcessor online core count: 4\nProcessor "
      "core count: 4\n"
      "Processor supports HW virtualization: yes\nProcessor supports PAE: yes\nProcessor supports "
      "long mode: yes\n"
      "Processor supports nested paging: yes\nProcessor supports unrestricted guest: yes\n"
      "Processor supports nested HW virtualization: no\n");
  // The count of 4 has to agree with the processor counts written in the text above.
  for (int i = 0; i < 4; ++i)
    std::printf(
        "Processor#%d speed: 2600 MHz\nProcessor#%d description: Intel(R) Core(TM) i5-4288U CPU @ "
        "2.60GHz\n",
        i, i);
  std::printf(
      "Memory size: 16384 MByte\nMemory available: 8192 MByte\nOperating system: Darwin\n"
      "Operating system version: 15.6.0\n");
}

void print_extpacks(const Config& c) {
  int major, minor, build;
  std::string rev;
  version_numbers(c, major, minor, build, rev);
  char ver[32];
  // Joins the three numbers with dots, so 7, 0 and 14 become "7.0.14". snprintf cuts the text if
  // it does not fit, so it cannot run past the buffer.
  std::snprintf(ver, sizeof ver, "%d.%d.%d", major, minor, build);
  // The setting has three outcomes: "none" reports no pack, "new" uses the newer name and layout,
  // and any other value falls to the older layout. The column spacing differs between the two
  // layouts, so they are kept as separate strings.
  if (c.extpack == "none") {
    std::printf("Extension Packs: 0\n");
  } else if (c.extpack == "new") {
    std::printf(
        "Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\nVersion:        %s\n"
        "Revision:       %s\nEdition:\nDescription:    Oracle Cloud Infrastructure integration, "
        "VirtualBox RDP, "
        "PXE ROM, Disk Encryption, full VM encryption.\nVRDE Module:    VBoxVRDP\nCrypto Module:  "
        "VBoxPuelCrypto\n"
        "Usable:         true\nWhy unusable:\n",
        ver, rev.c_str());
  } else {
    std::printf(
        "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVersion:      %s\n"
        "Revision:     %s\nEdition:      \nDescription:  USB 2.0 and USB 3.0 Host Controller, Host "
        "Webcam, "
        "VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\nVRDE Module:  VBoxVRDP\nUsable:       "
        "true \n"
        "Why unusable: \n",
        ver, rev.c_str());
  }
}

void print_systemproperties(const Invocation& inv) {
  int major, minor, build;
  std::string rev;
  version_numbers(inv.config, major, minor, build, rev);
  auto row = [](const char* label, const std::string& v) {
    std::printf("%-33s%s\n", label, v.c_str());
  };
  // Built from major and minor only and joined by an underscore, so version 7.0.14 gives "7_0".
  row("API version:", std::to_string(major) + "_" + std::to_string(minor));
  row("Minimum guest RAM size:", "4 Megabytes");
  row("Maximum guest RAM size:", "2097152 Megabytes");
  row("Minimum video RAM size:", "0 Megabytes");
  row("Maximum video RAM size:", "256 Megabytes");
  row("Maximum guest monitor count:", "64");
  row("Minimum guest CPU count:", "1");
  row("Maximum guest CPU count:", "32");
  row("Virtual disk limit (info):", "2199022206976 Bytes");
  row("Maximum Serial Port count:", "4");
  row("Maximum Parallel Port count:", "2");
  row("Maximum Boot Position:", "4");
  // These labels are 36 and 35 characters long, more than the 33 columns row() pads to. It would
  // put the value directly against the colon, so the three spaces are written by hand.
  std::printf(
      "Maximum PIIX3 Network Adapter count:   8\nMaximum ICH9 Network Adapter count:   36\n");
  row("Maximum PIIX3 IDE Controllers:", "1");
  row("Maximum PIIX3 SATA Controllers:", "1");
  std::printf("Maximum PIIX3 Floppy Controllers:1\n");
  row("Maximum Floppy Port count:", "1");
  row("Maximum Devices per Floppy Port:", "2");
  row("Default machine folder:", inv.home + "/VirtualBox VMs");
  row("Exclusive HW virtualization use:", "on");
  row("Default hard disk format:", "VDI");
  row("VRDE auth library:", "VBoxAuth");
  row("Webservice auth. library:", "VBoxAuth");
  // Uses the same three-way choice as print_extpacks. The pack names must match the ones printed
  // there.
  row("Remote desktop ExtPack:", inv.config.extpack == "none" ? ""
                                 : inv.config.extpack == "new"
                                     ? "Oracle VirtualBox Extension Pack"
                                     : "Oracle VM VirtualBox Extension Pack");
  row("Log history count:", "3");
  row("Default frontend:", "");
  row("Autostart database path:", "");
  row("Default Guest Additions ISO:", inv.config.guest_additions);
  row("Logging Level:", "all");
  row("Proxy Mode:", "System");
  row("Proxy URL:", "");
}

// Returns false before writing anything when the file cannot be read, which lets cmd_list fall
// back to its built-in text without mixing the two.
bool print_file(const std::string& path) {
  std::string text;
  if (!read_file(path, text)) return false;
  // Writes by length and not through printf, so percent signs and zero bytes in the file come out
  // unchanged.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return true;
}

// Shared first step of the commands that take a machine. On failure it returns null and sets
// status, which the caller must return; on success status is left alone. The machine belongs to
// reg, so the pointer must not outlive it. Callers create the HomeLock first, because load() runs
// in here.
Machine* open_machine(Registry& reg, const Invocation& inv, int& status) {
  if (inv.args.size() < 2) {
    status = syntax_error("Missing VM name or UUID");
    return nullptr;
  }
  reg.load();
  Machine* m = reg.find_machine(inv.args[1]);
  if (!m) status = machine_not_found(inv.args[1]);
  return m;
}

}  // namespace

int cmd_version(Invocation& inv) {
  std::printf("%s\n", inv.config.version.c_str());
  return 0;
}

int cmd_showvminfo(Invocation& inv) {
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 2, {"--log"}, {"--machinereadable", "--details"}, opts, status))
    return status;
  // The lock is declared before the registry, so it is taken before load() and released only after
  // the registry object is destroyed. Options are parsed earlier, so a bad command line returns
  // without locking.
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  Machine* m = open_machine(reg, inv, status);
  if (!m) return status;
  reg.save();  // keeps a crash noticed by load()
  bool machine_readable = false;
  for (const auto& o : opts) machine_readable = machine_readable || o.first == "--machinereadable";
  // VirtualBox's service may answer the state before a change for a while
  // after the VM process logged the change.
  Machine shown = *m;
  // Only the printed copy gets the earlier state; the machine in the registry keeps the real one.
  // With a lag of 2 seconds, a change 1.5 seconds ago still shows the previous state, and one
  // exactly 2 seconds ago shows the new one.
  if (!m->previous_state.empty() && now_seconds() - m->state_time < inv.config.state_answer_lag)
    shown.state = m->previous_state;
  if (machine_readable)
    print_machine_readable(reg, shown);
  else
    print_human(reg, shown);
  return 0;
}

int cmd_showmediuminfo(Invocation& inv) {
  // Index of the medium argument: 1 by default, or 2 when a type word comes first.
  size_t i = 1;
  std::string type;
  // The word "disk" is translated to the registry's "hdd"; the other two are used as they are. The
  // comma keeps ++i inside the if. A type word with nothing after it leaves i at 2 with only two
  // arguments, which the size check below reports as a missing medium.
  if (inv.args.size() > i &&
      (inv.args[i] == "disk" || inv.args[i] == "dvd" || inv.args[i] == "floppy"))
    type = inv.args[i] == "disk" ? "hdd" : inv.args[i], ++i;
  if (inv.args.size() != i + 1) return syntax_error("Medium name or UUID not specified");
  // The command name showhdinfo implies a hard disk when no type word was given. Under other names
  // the type stays empty for the lookup.
  if (type.empty() && inv.args[0] == "showhdinfo") type = "hdd";
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  reg.load();
  Medium* md = reg.find_medium(inv.args[i], type);
  if (md) {
    print_medium(reg, *md, false);
    return 0;
  }
  // VirtualBox opens a medium file it does not know yet for the query, without registering it.
  std::string location = absolute_path(inv.args[i]);
  if (!file_exists(location)) return file_not_found(location);
  // Without a type the file is described as a hard disk. The object exists only for this call, and
  // its uuid is newly generated, not read from the file.
  Medium temp{new_uuid(), type.empty() ? "hdd" : type, location};
  print_medium(reg, temp, false);
  return 0;
}

int cmd_list(Invocation& inv) {
  if (inv.args.size() < 2) return syntax_error("Missing subcommand for 'list'");
  std::string what = inv.args[1];
  // Checked before the subcommand is looked at, so an unknown option is reported without any
  // listing being printed.
  for (size_t i = 2; i < inv.args.size(); ++i)
    if (inv.args[i] != "--long" && inv.args[i] != "-l" && inv.args[i] != "--sorted" &&
        inv.args[i] != "-s")
      return syntax_error("Invalid parameter '" + inv.args[i] + "'");
  // The host, extension pack, system property and bridged interface queries need only the
  // configuration. They return before the lock is taken and the registry loaded.
  if (what == "hostinfo") {
    // A configured file replaces the built-in text completely. If none is set or it cannot be
    // read, print_hostinfo() supplies the output.
    if (inv.config.hostinfo_file.empty() || !print_file(inv.config.hostinfo_file)) print_hostinfo();
    return 0;
  }
  // The function returns void, so the comma expression runs it and then yields 0 as the exit
  // status.
  if (what == "extpacks") return print_extpacks(inv.config), 0;
  if (what == "systemproperties") return print_systemproperties(inv), 0;
  if (what == "bridgedifs") {
    if (inv.config.bridgedifs_file.empty() || !print_file(inv.config.bridgedifs_file)) {
      const char* names[] = {"en0: Ethernet", "en1: Wi-Fi (AirPort)"};
      // Both entries share one format, with i supplying the differences. For i = 1 the GUID ends
      // in 2, Wireless reads Yes, and a leading newline separates the entry from the first.
      for (int i = 0; i < 2; ++i)
        std::printf(
            "%sName:            %s\nGUID:            00000000-0000-0000-0000-00000000000%d\nDHCP:  "
            "          Disabled\n"
            "IPAddress:       192.168.1.%d\nNetworkMask:     255.255.255.0\nIPV6Address:\n"
            "IPV6NetworkMaskPrefixLength: 0\nHardwareAddress: 3c:07:54:00:00:0%d\nMediumType:      "
            "Ethernet\n"
            "Wireless:        %s\nStatus:          Up\nVBoxNetworkName: "
            "HostInterfaceNetworking-en%d\n",
            i ? "\n" : "", names[i], i + 1, 10 + i, i + 1, i ? "Yes" : "No", i);
    }
    return 0;
  }
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  reg.load();
  if (what == "vms" || what == "runningvms") {
    // The filter for runningvms is has_process(), not a comparison with the state "running".
    for (auto& m : reg.machines())
      if (what == "vms" || m->has_process())
        std::printf("\"%s\" {%s}\n", m->name.c_str(), m->uuid.c_str());
    return 0;
  }
  // Translates the plural subcommand into the type stored with each medium. An empty result means
  // the word is unknown and ends in the syntax error below.
  std::string type = what == "hdds"       ? "hdd"
                     : what == "dvds"     ? "dvd"
                     : what == "floppies" ? "floppy"
                                          : "";
  if (type.empty()) return syntax_error("Unknown subcommand '" + what + "'");
  for (const auto& md : reg.media())
    if (md.type == type) {
      print_medium(reg, md, true);
      std::printf("\n");
    }
  return 0;
}

namespace {

// Having no snapshots is reported as text on standard output with exit status 1, in either output
// format.
int snapshot_list(Invocation& inv, Machine& m) {
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 3, {}, {"--machinereadable", "--details"}, opts, status)) return status;
  bool mr_out = false, details = false;
  for (const auto& o : opts)
    mr_out |= o.first == "--machinereadable", details |= o.first == "--details";
  if (!print_snapshots(m, mr_out, details)) {
    std::printf("This machine does not have any snapshots\n");
    return 1;
  }
  return 0;
}

// Records the machine's present condition as a new snapshot under the current one and makes it
// current. Its online flag and guest time are what snapshot_restore later reads back.
int snapshot_take(Invocation& inv, Registry& reg, Machine& m, double now) {
  if (inv.args.size() < 4) return syntax_error("Missing snapshot name");
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 4, {"--description", "--uniquename"}, {"--live", "--pause"}, opts,
                     status))
    return status;
  Snapshot s;
  s.uuid = new_uuid();
  s.name = inv.args[3];
  // When --description is repeated, the last one wins.
  for (const auto& o : opts)
    if (o.first == "--description") s.description = o.second;
  // Must be read before current_snapshot is moved to the new uuid below, or the snapshot would
  // become its own parent. With no current snapshot the parent is empty, which makes this one a
  // root.
  s.parent = m.current_snapshot;
  s.taken = iso_time(now, true);
  s.online = m.has_process();
  s.guesttime = m.guest_now(now);
  // Adding to the vector may move its elements, so Snapshot pointers obtained earlier are no
  // longer valid after this.
  m.snapshots.push_back(s);
  m.current_snapshot = s.uuid;
  m.dirty = true;
  reg.save();
  print_progress();
  std::printf("Snapshot taken. UUID: %s\n", s.uuid.c_str());
  return 0;
}

// Deletes snapshot `s`: its children move up to its parent.
int snapshot_delete(Registry& reg, Machine& m, Snapshot* s) {
  auto kids = children_of(m, s->uuid);
  // Deletion is refused before anything changes when there are two or more children. With one
  // child or none it goes ahead.
  if (kids.size() > 1)
    return vbox_error(
        "Snapshot '" + s->name + "' of the machine '" + m.name +
            "' has more than one child snapshot (" + std::to_string(kids.size()) + ")",
        0x80004005UL, "SnapshotWrap", "ISnapshot",
        "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", "VBoxManageSnapshot.cpp");
  // Copies are needed because s points into m.snapshots, and the erase below removes that element.
  // In a chain A, B, C, deleting B gives C the parent A, and if B was current, A becomes current.
  std::string uuid = s->uuid, parent = s->parent;
  for (auto& other : m.snapshots)
    if (other.parent == uuid) other.parent = parent;
  // Deleting a current root leaves this empty, meaning that no snapshot is current.
  if (m.current_snapshot == uuid) m.current_snapshot = parent;
  // Turns the pointer into an index by subtracting the start of the vector, so s must be an
  // element of this machine's own snapshots.
  m.snapshots.erase(m.snapshots.begin() + (s - m.snapshots.data()));
  m.dirty = true;
  reg.save();
  print_progress();
  return 0;
}

// restore NAME / restorecurrent.
int snapshot_restore(Invocation& inv, Registry& reg, Machine& m, const std::string& sub,
                     double now) {
  // Checked before any field is touched, so a machine that has a process keeps its state and its
  // current snapshot.
  if (m.has_process())
    return vbox_error("Cannot delete the current state of the running machine (machine state: " +
                          human_state(m.state) + ")",
                      0x80bb0002UL, "MachineWrap", "IMachine",
                      "RestoreSnapshot(pSnapshot, pProgress.asOutParam())",
                      "VBoxManageSnapshot.cpp");
  // For "restore", cmd_snapshot has already checked that args[3] exists and names a snapshot.
  // "restorecurrent" arrives without such a lookup, so the null check below covers a machine with
  // no current snapshot.
  Snapshot* s = sub == "restore" ? m.snapshot(inv.args[3]) : m.snapshot(m.current_snapshot);
  if (!s) {
    std::printf("This machine does not have any snapshots\n");
    return 1;
  }
  std::printf("Restoring snapshot '%s' (%s)\n", s->name.c_str(), s->uuid.c_str());
  // No snapshot is removed. Later snapshots stay in the tree, and the next one taken becomes a
  // child of the restored one, which is how a snapshot gets several children.
  m.current_snapshot = s->uuid;
  m.guesttime = s->guesttime;
  m.guesttime_stamp = 0;
  // A snapshot taken while the machine had a process comes back as "saved", any other as
  // "poweroff". The machine is not started here.
  m.set_state(s->online ? "saved" : "poweroff", now);
  reg.save();
  print_progress();
  return 0;
}

}  // namespace

int cmd_snapshot(Invocation& inv) {
  if (inv.args.size() < 3)
    return syntax_error("Usage: snapshot <vm> take|delete|restore|restorecurrent|list ...");
  const std::string sub = inv.args[2];
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  int status = 0;
  Machine* m = open_machine(reg, inv, status);
  if (!m) return status;
  // The clock is read once and passed on, so that the values one command records refer to the same
  // moment.
  double now = now_seconds();
  if (sub == "list") return snapshot_list(inv, *m);
  if (sub == "take") return snapshot_take(inv, reg, *m, now);
  // The name is looked up here for both subcommands, so an unknown name is reported before
  // snapshot_restore checks for a process. A valid "restore" falls through to the next test.
  if (sub == "delete" || sub == "restore") {
    if (inv.args.size() != 4) return syntax_error("Missing snapshot name or UUID");
    Snapshot* s = m->snapshot(inv.args[3]);
    if (!s)
      return vbox_error("Could not find a snapshot named '" + inv.args[3] + "'", 0x80bb0001UL,
                        "MachineWrap", "IMachine",
                        "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())",
                        "VBoxManageSnapshot.cpp");
    if (sub == "delete") return snapshot_delete(reg, *m, s);
  }
  if (sub == "restore" || sub == "restorecurrent") return snapshot_restore(inv, reg, *m, sub, now);
  // Reached only after the machine has been opened, so a wrong machine name is reported ahead of a
  // wrong subcommand.
  return syntax_error("Invalid parameter '" + sub + "'");
}

int cmd_debugvm(Invocation& inv) {
  if (inv.args.size() < 3 || inv.args[2] != "statistics")
    return syntax_error("Usage: debugvm <vm> statistics ...");
  OptionList opts;
  int status = 0;
  if (!parse_options(inv, 3, {"--pattern"}, {"--reset", "--descriptions"}, opts, status))
    return status;
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  Machine* m = open_machine(reg, inv, status);
  if (!m) return status;
  // Statistics need a machine with a process; others are turned away before any XML is written.
  if (!m->has_process()) return not_running(m->name);
  std::string pattern = "*";
  bool reset = false;
  for (const auto& o : opts) {
    if (o.first == "--pattern") pattern = o.second;
    reset = reset || o.first == "--reset";
  }
  // Returns success without output, even when a pattern was given too, and leaves the machine's
  // counters as they are.
  if (reset) return 0;
  // Both counters come from this one figure, converted to the type %lld expects. With 1000 bytes
  // sent, ReceiveBytes shows 2000 and TransmitBytes 1000.
  long long sent = static_cast<long long>(m->net_sent);
  struct Counter {
    const char* name;
    long long value;
  } counters[] = {{"/Devices/e1000#0/ReceiveBytes", 2 * sent},
                  {"/Devices/e1000#0/TransmitBytes", sent}};
  std::printf("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n");
  for (const auto& c : counters) {
    // The pattern is split at each '|' and a counter is printed once if any part matches its name.
    // An empty pattern yields no parts, so nothing matches and the Statistics element stays empty.
    bool match = false;
    std::istringstream parts(pattern);
    std::string p;
    while (std::getline(parts, p, '|')) match = match || glob_match(p.c_str(), c.name);
    if (match) std::printf("<Counter c=\"%lld\" unit=\"bytes\" name=\"%s\"/>\n", c.value, c.name);
  }
  std::printf("</Statistics>\n");
  return 0;
}

int cmd_metrics(Invocation& inv) {
  if (inv.args.size() < 2) return syntax_error("Usage: metrics list|setup|query|collect ...");
  const std::string& sub = inv.args[1];
  // Accepted as successful without output, before the lock and the registry are needed.
  if (sub == "setup" || sub == "enable" || sub == "disable") return 0;
  if (sub != "list" && sub != "query" && sub != "collect")
    return syntax_error("Invalid parameter '" + sub + "'");
  HomeLock lock(inv.home);
  Registry reg(inv.home);
  reg.load();
  std::printf(
      "Object          Metric                                   Values\n"
      "--------------- ---------------------------------------- "
      "--------------------------------------------\n");
  // A third argument selects machines by exact name or uuid, and "*" or no argument selects all.
  // If nothing matches, the table has only its heading and the status is still 0.
  for (auto& m : reg.machines()) {
    if (inv.args.size() > 2 && inv.args[2] != "*" && inv.args[2] != m->name &&
        inv.args[2] != m->uuid)
      continue;
    // The load is not measured: the state "running" gives 5.00% and any other state 0.00%. Names
    // longer than 15 characters are not cut and push the later columns right.
    std::printf("%-15s %-40s %s\n", m->name.c_str(), "Guest/CPU/Load/User",
                m->state == "running" ? "5.00%" : "0.00%");
  }
  return 0;
}

}  // namespace standin
