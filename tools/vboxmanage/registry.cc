/*
 * Keeps machines and media between runs of the program in text files: an index in the home folder
 * and one settings file per machine. load reads the index, then each machine's file, and marks
 * machines whose process has vanished as aborted. Commands change the objects in memory, and save
 * writes back the machines marked dirty and then the index. Each record is one line of fields
 * whose first field names its kind. This code takes no lock itself, so a load, change and save
 * sequence needs one around it.
 */
#include "registry.h"

#include <cstdlib>
#include <sstream>

#include "util.h"

namespace standin {

namespace {

const char* kRegistryFile = "/standin_registry.txt";
// Opens each settings file and is checked on reading. Its leading "#" makes the record loop pass
// over it as a comment.
const char* kMachineMagic = "# VBoxManage stand-in machine settings";

// Fixed notation with six decimals, so 1.5 is stored as 1.500000 and times keep their
// microseconds.
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Empty or non-numeric text gives 0, which is what a missing field turns into.
int to_int(const std::string& s) { return std::atoi(s.c_str()); }

}  // namespace

// Only a matching pair is removed: "{ab}" gives "ab", while "{ab" stays as it is.
std::string strip_braces(const std::string& s) {
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') return s.substr(1, s.size() - 2);
  return s;
}

std::string Machine::folder() const { return dir_name(cfgfile); }

// The fallback stands in for an absent key only; a setting stored as empty text comes back empty.
std::string Machine::setting(const std::string& key, const std::string& fallback) const {
  auto it = settings.find(key);
  return it == settings.end() ? fallback : it->second;
}

// While running, the time since the stamp is added: guesttime 100, stamp 5000 and now 5030 give
// 130. In other states, without a stamp, or when the clock is behind the stamp, the stored time
// stands.
double Machine::guest_now(double now) const {
  if (state == "running" && guesttime_stamp > 0 && now > guesttime_stamp)
    return guesttime + (now - guesttime_stamp);
  return guesttime;
}

// Setting the state a machine already has keeps state_time and previous_state, so the time of the
// real change is not lost; the machine is still marked for saving.
void Machine::set_state(const std::string& s, double now) {
  if (s != state) {
    state_time = now;
    previous_state = state;
  }
  state = s;
  dirty = true;
}

// load relies on this list to find crashed machines. A new state that has a live process must be
// added here, or the loss of that process goes unnoticed.
bool Machine::has_process() const {
  return state == "running" || state == "paused" || state == "starting" || state == "stopping" ||
         state == "saving" || state == "restoring" || state == "gurumeditation" ||
         state == "livesnapshotting";
}

StorageController* Machine::controller(const std::string& n) {
  for (auto& c : controllers)
    if (c.name == n) return &c;
  return nullptr;
}

// All UUIDs are tried before the names, so a snapshot named like another's UUID cannot hide it.
// Names are compared with the key as given, braces included, and the first of several equal names
// wins.
Snapshot* Machine::snapshot(const std::string& key) {
  std::string k = strip_braces(key);
  for (auto& s : snapshots)
    if (s.uuid == k) return &s;
  for (auto& s : snapshots)
    if (s.name == key) return &s;
  return nullptr;
}

// Prefers the folder named "shared", then the first one; null when the machine has none.
const SharedFolder* Machine::guest_share() const {
  for (const auto& f : shared_folders)
    if (f.name == "shared") return &f;
  return shared_folders.empty() ? nullptr : &shared_folders.front();
}

// Reads name, protocol, host address, host port, guest address and guest port: "ssh,tcp,,2222,,22"
// leaves both addresses empty. An empty name is built from the rest, so ",tcp,,2222,,22" is named
// "tcp_2222_22". `out` is untouched when the result is false.
bool parse_nat_rule(const std::string& text, PortForward& out) {
  std::vector<std::string> f;
  size_t pos = 0;
  // Keeps empty fields, also a last one after a closing comma, because the check below needs
  // exactly six.
  for (;;) {
    size_t c = text.find(',', pos);
    f.push_back(text.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  if (f.size() != 6 || (f[1] != "tcp" && f[1] != "udp") || !is_number(f[3]) || !is_number(f[5]))
    return false;
  out = PortForward{f[0], f[1], f[2], f[3], f[4], f[5]};
  if (out.name.empty()) out.name = out.proto + "_" + out.hostport + "_" + out.guestport;
  return true;
}

// machine_from_text reads these fields by position, so both must change together. A new field
// belongs at the end of its record: older files then read as empty there and the other positions
// hold. The settings file's own path is not written; load takes it from the index.
std::string machine_to_text(const Machine& m) {
  std::ostringstream o;
  o << kMachineMagic << "\n";
  auto line = [&o](const std::vector<std::string>& f) { o << join_fields(f) << "\n"; };
  line({"uuid", m.uuid});
  line({"name", m.name});
  line({"ostype", m.ostype});
  line({"description", m.description});
  for (const auto& kv : m.settings) line({"set", kv.first, kv.second});
  for (const auto& c : m.controllers)
    line({"controller", c.name, c.bus, c.type, std::to_string(c.portcount),
          c.hostiocache ? "on" : "off", c.bootable ? "on" : "off"});
  for (const auto& a : m.attachments)
    line({"attach", a.controller, std::to_string(a.port), std::to_string(a.device), a.type,
          a.medium, a.location});
  for (const auto& f : m.shared_folders)
    line({"sharedfolder", f.name, f.hostpath, f.readonly ? "1" : "0", f.automount ? "1" : "0"});
  for (const auto& p : m.forwards)
    line({"natpf1", p.name, p.proto, p.hostip, p.hostport, p.guestip, p.guestport});
  for (const auto& b : m.bandwidth_groups) line({"bwgroup", b.name, b.type, b.limit});
  for (const auto& s : m.snapshots)
    line({"snapshot", s.uuid, s.name, s.description, s.parent, s.taken, s.online ? "1" : "0",
          num(s.guesttime)});
  line({"current_snapshot", m.current_snapshot});
  line({"state", m.state, num(m.state_time), m.previous_state});
  line({"pid", std::to_string(m.pid)});
  line({"guesttime", num(m.guesttime), num(m.guesttime_stamp)});
  line({"request", m.request});
  line({"net_sent", num(m.net_sent)});
  line({"powerup_failed", m.powerup_failed ? "1" : "0"});
  return o.str();
}

// List records are appended to `m`, so it must be a fresh Machine, or entries would double.
// Records of an unknown kind are skipped. On false `m` may be partly filled.
bool machine_from_text(const std::string& text, Machine& m) {
  if (!starts_with(text, kMachineMagic)) return false;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (l.empty() || l[0] == '#') continue;
    std::vector<std::string> f = split_fields(l);
    const std::string k = f[0];
    // Short records are padded with empty strings, so the fixed indexes below always exist.
    f.resize(9);
    if (k == "uuid")
      m.uuid = f[1];
    else if (k == "name")
      m.name = f[1];
    else if (k == "ostype")
      m.ostype = f[1];
    else if (k == "description")
      m.description = f[1];
    else if (k == "set")
      m.settings[f[1]] = f[2];
    else if (k == "controller") {
      StorageController c;
      c.name = f[1], c.bus = f[2], c.type = f[3], c.portcount = to_int(f[4]);
      // A missing field counts as on here, since only "off" turns it off; the "1" flags of the
      // other records count as false when missing.
      c.hostiocache = f[5] != "off", c.bootable = f[6] != "off";
      m.controllers.push_back(c);
    } else if (k == "attach") {
      Attachment a;
      a.controller = f[1], a.port = to_int(f[2]), a.device = to_int(f[3]), a.type = f[4],
      a.medium = f[5];
      a.location = f[6];
      m.attachments.push_back(a);
    } else if (k == "sharedfolder") {
      SharedFolder s;
      s.name = f[1], s.hostpath = f[2], s.readonly = f[3] == "1", s.automount = f[4] == "1";
      m.shared_folders.push_back(s);
    } else if (k == "natpf1") {
      m.forwards.push_back(PortForward{f[1], f[2], f[3], f[4], f[5], f[6]});
    } else if (k == "bwgroup") {
      m.bandwidth_groups.push_back(BandwidthGroup{f[1], f[2], f[3]});
    } else if (k == "snapshot") {
      Snapshot s;
      s.uuid = f[1], s.name = f[2], s.description = f[3], s.parent = f[4], s.taken = f[5];
      s.online = f[6] == "1", s.guesttime = std::atof(f[7].c_str());
      m.snapshots.push_back(s);
    } else if (k == "current_snapshot")
      m.current_snapshot = f[1];
    else if (k == "state")
      m.state = f[1], m.state_time = std::atof(f[2].c_str()), m.previous_state = f[3];
    else if (k == "pid")
      m.pid = std::atol(f[1].c_str());
    else if (k == "guesttime")
      m.guesttime = std::atof(f[1].c_str()), m.guesttime_stamp = std::atof(f[2].c_str());
    else if (k == "request")
      m.request = f[1];
    else if (k == "net_sent")
      m.net_sent = std::atof(f[1].c_str());
    else if (k == "powerup_failed")
      m.powerup_failed = f[1] == "1";
  }
  // A machine without a UUID or a name could not be looked up, so such a file is rejected.
  return !m.uuid.empty() && !m.name.empty();
}

// Drops all objects first, so Machine and Medium pointers obtained earlier are invalid afterwards.
// A missing index gives an empty registry.
void Registry::load() {
  machines_.clear();
  media_.clear();
  std::string text;
  loaded_text_.clear();
  if (!read_file(home_ + kRegistryFile, text)) return;
  // Kept so that save can tell whether the index has changed.
  loaded_text_ = text;
  std::istringstream in(text);
  std::string l;
  double now = now_seconds();
  while (std::getline(in, l)) {
    if (l.empty() || l[0] == '#') continue;
    std::vector<std::string> f = split_fields(l);
    f.resize(4);
    if (f[0] == "machine") {
      std::string data;
      auto m = std::unique_ptr<Machine>(new Machine);
      // A settings file that vanished (its folder was deleted) leaves no machine behind.
      if (!read_file(f[2], data) || !machine_from_text(data, *m)) continue;
      m->cfgfile = f[2];
      // A VM whose process is gone without a clean stop has crashed, as VirtualBox reports it.
      // A VM still starting has its process recorded right after the launch.
      if (m->has_process() && !process_alive(m->pid) &&
          !(m->state == "starting" && m->pid == 0 && now - m->state_time < 30)) {
        // The 30 seconds cover the gap between launch and recorded pid: "starting" with pid 0 is
        // left alone after 10 seconds and aborted after 31. set_state also marks the machine
        // dirty, so the next save stores the result.
        m->set_state("aborted", now);
        m->pid = 0;
        m->request.clear();
      }
      machines_.push_back(std::move(m));
    } else if (f[0] == "medium") {
      media_.push_back(Medium{f[1], f[2], f[3]});
    }
  }
}

// Settings files are written before the index, so a new machine's file is in place when the index
// first names it.
bool Registry::save() {
  bool ok = true;
  std::string text = "# VBoxManage stand-in registry\n";
  for (auto& m : machines_) {
    // The write stands left of "&& ok", so one failure does not keep later machines from being
    // written. A deleted machine is passed over, as writing would bring its settings file back.
    if (m->dirty && !m->deleted) ok = write_file_atomic(m->cfgfile, machine_to_text(*m)) && ok;
    m->dirty = false;
    text += join_fields({"machine", m->uuid, m->cfgfile}) + "\n";
  }
  for (const auto& md : media_)
    text += join_fields({"medium", md.uuid, md.type, md.location}) + "\n";
  // A command that changed neither the machine list nor the media leaves the index file alone.
  if (text == loaded_text_) return ok;
  ok = write_file_atomic(home_ + kRegistryFile, text) && ok;
  // Updated only on success, so that a failed write is tried again by the next save.
  if (ok) loaded_text_ = text;
  return ok;
}

// Tries UUIDs, with or without braces, across all machines before names, which must match exactly.
// Null when neither fits.
Machine* Registry::find_machine(const std::string& key) {
  std::string k = strip_braces(key);
  for (auto& m : machines_)
    if (m->uuid == k) return m.get();
  for (auto& m : machines_)
    if (m->name == key) return m.get();
  return nullptr;
}

// Compares the path text exactly, so the caller must pass the same form that was stored.
Machine* Registry::find_machine_by_cfg(const std::string& cfgfile) {
  for (auto& m : machines_)
    if (m->cfgfile == cfgfile) return m.get();
  return nullptr;
}

// Takes ownership and marks the machine dirty, so that the first save creates its file. The
// returned pointer survives later additions, because the list holds pointers and not the objects.
// Equal names or UUIDs are not checked for.
Machine* Registry::add_machine(std::unique_ptr<Machine> m) {
  m->dirty = true;
  machines_.push_back(std::move(m));
  return machines_.back().get();
}

// Destroys the object, so `m` must not be used afterwards. The index loses the entry at the next
// save; the settings file is not touched here.
void Registry::remove_machine(Machine* m) {
  for (auto it = machines_.begin(); it != machines_.end(); ++it)
    if (it->get() == m) {
      machines_.erase(it);
      return;
    }
}

// An empty type matches every medium. The key is tried as a UUID, then as a path put through
// absolute_path, as add_medium did when storing it, so both sides compare in the same form. The
// result points into media_ and should not be held across changes to it.
Medium* Registry::find_medium(const std::string& key, const std::string& type) {
  std::string k = strip_braces(key);
  for (auto& md : media_)
    if ((type.empty() || md.type == type) && md.uuid == k) return &md;
  std::string loc = absolute_path(key);
  for (auto& md : media_)
    if ((type.empty() || md.type == type) && md.location == loc) return &md;
  return nullptr;
}

Medium* Registry::medium_by_uuid(const std::string& uuid) {
  for (auto& md : media_)
    if (md.uuid == uuid) return &md;
  return nullptr;
}

// Adds an entry with a new UUID even if the location is already listed, so look it up with
// find_medium first.
Medium* Registry::add_medium(const std::string& location, const std::string& type) {
  media_.push_back(Medium{new_uuid(), type, absolute_path(location)});
  return &media_.back();
}

// Attachments that name this UUID stay as they are; users_of tells whether there are some.
void Registry::remove_medium(const std::string& uuid) {
  for (auto it = media_.begin(); it != media_.end(); ++it)
    if (it->uuid == uuid) {
      media_.erase(it);
      return;
    }
}

std::vector<Machine*> Registry::users_of(const std::string& uuid) {
  std::vector<Machine*> out;
  for (auto& m : machines_)
    for (const auto& a : m->attachments)
      if (a.medium == uuid) {
        out.push_back(m.get());
        // One hit is enough: a machine that has the medium attached at two ports is listed once.
        break;
      }
  return out;
}

}  // namespace standin
