// The job checker. The job file is read once, by VBOX_JOB::parse itself,
// with an observer that sees every element and its line as the reader meets
// it: what the reader passes over (unknown names, values that do not
// convert, stray text) and the values it takes (numbers the program treats
// specially). The record it builds is then checked as the run would use it:
// guest file names, combinations of elements, and the files in the slot.
#include "inspect/job_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "inspect/job_scan.h"
#include "records/guest_file_roles.h"
#include "records/vbox_job.h"
#include "runtime/filenames.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/str_util.h"
#include "support/util.h"
#include "support/xml_parser.h"

namespace {

std::string format(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// A message line, cut at 1023 bytes.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat_text(fmt, args);
  va_end(args);
  if (text.size() > 1023) text.resize(1023);
  return text;
}

std::vector<std::string> job_element_names() {
  std::vector<std::string> names;
  for (int i = 0; i < kVboxJobElementCount; i++) names.push_back(kVboxJobElements[i].name);
  return names;
}

std::vector<std::string> port_forward_names() {
  return std::vector<std::string>(std::begin(kPortForwardElements), std::end(kPortForwardElements));
}

// A tag's bare name: without the leading '/' of an end tag or the trailing
// '/' of a self-closing one.
std::string bare_name(const char* token) {
  std::string name = token;
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// Whether a tag's text is the self-closing form "name/".
bool is_self_closing(const char* token) {
  size_t n = strlen(token);
  return n > 0 && token[n - 1] == '/';
}

std::string quoted_text(const char* text) {
  std::string t = text;
  for (char& c : t) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (t.size() > 40) t = t.substr(0, 37) + "...";
  return "'" + t + "'";
}

// The ports of one port_forward as the reader keeps them.
struct FORWARD {
  int line;
  int host_port;
  long count;
};

// How many of the unknown elements being passed over an end tag is looked
// for in.
constexpr long kUnknownSearchDepth = 64;

// A finding's kind, for the cap on findings of a kind: its text without the
// names, values and numbers in it.
std::string kind_of(bool error, const std::string& text) {
  std::string kind = error ? "e" : "w";
  char close = 0;
  for (char c : text) {
    if (close) {
      if (c == close) close = 0;
      continue;
    }
    if (c == '\'') close = '\'';
    if (c == '<') close = '>';
    if (!isdigit(static_cast<unsigned char>(c))) kind += c;
  }
  return kind;
}

// Collects the findings while the file is scanned and read, then checks the
// record.
class JOB_CHECKER : public VBOX_JOB_OBSERVER, public JOB_SCAN_SINK {
 public:
  explicit JOB_CHECKER(VBOX_JOB& job) : job_(job) {}

  void met(int line, const char* parent, const char* token, bool is_tag, bool taken) override;
  void port_forward(int line, const VBOX_PORT_FORWARD& pf, int result) override;
  void scan_finding(int line, int column, bool error, const std::string& text) override {
    add(line, column, error, text);
  }

  JOB_SCAN_RESULT& scan() { return scan_; }
  void check_record(int root_line);
  void check_slot(const std::string& slot, int vmimage, int root_line);
  // The files to copy into the shared folder, and that folder.
  void check_shared_files(const std::string& slot, int root_line);
  void error(int line, const std::string& text) { add(line, 0, true, text); }
  void warning(int line, const std::string& text) { add(line, 0, false, text); }
  std::vector<JOB_FINDING> findings() const;

 private:
  // Counts the finding and keeps it while its kind has fewer than
  // kMaxFindingsOfAKind; `kind` when given names the kind, else its text.
  void add(int line, int column, bool error, const std::string& text, const char* kind = nullptr);
  // Whether a finding of `kind` would only be counted now.
  bool full(bool error, const char* kind) const;
  void passed_over(int line, const char* parent, const char* token, bool is_tag);
  void unknown_element(int line, bool in_forward, const std::string& name);
  void bad_value(int line, const char* parent, const std::string& name, const char* token);
  void taken(int line, const std::string& name);
  void check_number(int line, const VBOX_JOB_ELEMENT& e);
  void check_flag(int line, const VBOX_JOB_ELEMENT& e);
  void check_memory(int line, double value);
  // One guest file name of a role, and the line it stands on.
  struct USE {
    const GUEST_FILE_ROLE* role;
    std::string name;
    int line;
  };
  std::vector<USE> guest_names() const;
  void check_names();
  void check_name(const GUEST_FILE_ROLE& role, const std::string& name, int line);
  void check_duplicates(const std::vector<USE>& uses);
  void check_combinations();
  void check_ports();
  int line_of(const char* name, size_t index = SIZE_MAX) const;
  bool has(const char* name) const { return lines_.count(name) != 0; }

  VBOX_JOB& job_;
  JOB_SCAN_RESULT scan_;
  std::vector<JOB_FINDING> findings_;
  // Per kind: the index of its first finding in findings_, and how many.
  struct KIND {
    size_t first;
    long count;
  };
  std::unordered_map<std::string, KIND> kinds_;
  std::map<std::string, std::vector<int>> lines_;  // lines of each element taken
  std::set<std::string> mentioned_;                // known elements met, taken or not
  std::vector<std::string> unknown_open_;          // unknown elements being passed over
  std::vector<FORWARD> forwards_;
  long forwarded_ports_ = 0;
};

void JOB_CHECKER::add(int line, int column, bool error, const std::string& text,
                      const char* kind) {
  std::string key = kind ? std::string(error ? "e" : "w") + kind : kind_of(error, text);
  auto it = kinds_.find(key);
  if (it == kinds_.end()) {
    kinds_.emplace(key, KIND{findings_.size(), 1});
  } else if (++it->second.count > kMaxFindingsOfAKind) {
    findings_[it->second.first].more++;
    return;
  }
  findings_.push_back({line, column, error, text});
}

bool JOB_CHECKER::full(bool error, const char* kind) const {
  auto it = kinds_.find(std::string(error ? "e" : "w") + kind);
  return it != kinds_.end() && it->second.count >= kMaxFindingsOfAKind;
}

std::vector<JOB_FINDING> JOB_CHECKER::findings() const {
  std::vector<JOB_FINDING> sorted = findings_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const JOB_FINDING& a, const JOB_FINDING& b) {
                     return a.line != b.line ? a.line < b.line : a.column < b.column;
                   });
  return sorted;
}

int JOB_CHECKER::line_of(const char* name, size_t index) const {
  auto it = lines_.find(name);
  if (it == lines_.end() || it->second.empty()) return 0;
  if (index >= it->second.size()) return it->second.back();
  return it->second[index];
}

void JOB_CHECKER::met(int line, const char* parent, const char* token, bool is_tag, bool taken) {
  if (!taken) {
    passed_over(line, parent, token, is_tag);
  } else if (strcmp(parent, "vbox_job") == 0) {
    this->taken(line, token);
  }
}

void JOB_CHECKER::passed_over(int line, const char* parent, const char* token, bool is_tag) {
  // What an element swallowed by the one before it holds: the scan said so.
  if (scan_.in_swallowed(line)) return;
  bool in_forward = strcmp(parent, "port_forward") == 0;
  if (!is_tag) {
    if (unknown_open_.empty()) warning(line, "stray text " + quoted_text(token) + " is ignored");
    return;
  }
  std::string name = bare_name(token);
  bool end_tag = token[0] == '/';
  // A <vbox_job> nested in the root: the scan tells where the reading stops.
  if (name == "vbox_job" && !in_forward) return;
  // Looked for among the innermost few only, which keeps a deeply nested
  // file linear.
  auto deepest = unknown_open_.size() > kUnknownSearchDepth
                     ? unknown_open_.rbegin() + kUnknownSearchDepth
                     : unknown_open_.rend();
  auto open = std::find(unknown_open_.rbegin(), deepest, name);
  if (end_tag && open != deepest) {
    unknown_open_.erase(open.base() - 1, unknown_open_.end());
    return;
  }
  if (!unknown_open_.empty()) return;  // inside an element already reported
  bool known = in_forward ? std::count(std::begin(kPortForwardElements),
                                       std::end(kPortForwardElements), name) != 0
                          : find_vbox_job_element(name.c_str()) != nullptr;
  if (known) {
    // The end tag of a value that did not convert comes on its own.
    if (!end_tag) bad_value(line, parent, name, token);
    mentioned_.insert(name);
    return;
  }
  if (end_tag) {
    warning(line, "</" + name + "> closes no element");
  } else if (name.empty()) {
    warning(line, "an empty tag <" + std::string(token) + "> is ignored");
  } else {
    unknown_element(line, in_forward, name);
    if (!is_self_closing(token)) unknown_open_.push_back(name);
  }
}

void JOB_CHECKER::unknown_element(int line, bool in_forward, const std::string& name) {
  // The nearest name costs a little per known name: not worked out for
  // findings that are only counted.
  if (full(false, "unknown element")) {
    add(line, 0, false, "", "unknown element");
    return;
  }
  std::string where = in_forward ? " in <port_forward>" : "";
  std::string text = "unknown element <" + name + ">" + where + " is ignored";
  std::string suggestion =
      nearest_name(name, in_forward ? port_forward_names() : job_element_names());
  if (!suggestion.empty()) text += "; did you mean <" + suggestion + ">?";
  add(line, 0, false, text, "unknown element");
}

void JOB_CHECKER::bad_value(int line, const char* parent, const std::string& name,
                            const char* token) {
  if (scan_.explained.count({line, name})) return;
  const VBOX_JOB_ELEMENT* e = find_vbox_job_element(name.c_str());
  bool self_closing = is_self_closing(token);
  if (strcmp(parent, "port_forward") == 0) {
    if (name == "is_remote") {
      error(line,
            "port_forward: is_remote takes <is_remote/> or a number (0 is false); this "
            "value is ignored and the forward stays local");
    } else {
      error(line, "port_forward: " + name + " is not a whole number; it is ignored");
    }
    return;
  }
  if (self_closing) {
    error(line, "<" + name + "/> holds no value; the element is ignored");
  } else if (e->kind == JOB_FLAG) {
    error(line, format("%s takes <%s/> or a number (0 is false); this value is not read, and "
                       "%s stays %s",
                       e->name, e->name, e->name, job_.*(e->flag) ? "true" : "false"));
  } else if (e->kind == JOB_NUMBER) {
    error(line, format("%s is not a number; the element is ignored and %s stays %g", e->name,
                       e->name, job_.*(e->number)));
  } else if (e->kind == JOB_PORT) {
    error(line, format("%s is not a whole number; the element is ignored and %s stays %d", e->name,
                       e->name, job_.*(e->port)));
  } else {
    error(line, name +
                    ": the value does not read (an element inside it, or too long); the "
                    "element is ignored");
  }
}

void JOB_CHECKER::taken(int line, const std::string& name) {
  const VBOX_JOB_ELEMENT* e = find_vbox_job_element(name.c_str());
  if (!e) return;
  mentioned_.insert(name);
  std::vector<int>& seen = lines_[name];
  bool single =
      e->kind != JOB_NAME_LIST && e->kind != JOB_UPLOAD_LIST && e->kind != JOB_PORT_FORWARD;
  if (single && !seen.empty()) {
    warning(line,
            format("<%s> again (first on line %d): the last one counts", e->name, seen.front()));
  }
  seen.push_back(line);
  if (e->kind == JOB_NUMBER || e->kind == JOB_PORT) check_number(line, *e);
  if (e->kind == JOB_FLAG) check_flag(line, *e);
}

// A number other than 0 and 1 for a boolean: any but 0 is true.
void JOB_CHECKER::check_flag(int line, const VBOX_JOB_ELEMENT& e) {
  auto value = scan_.values.find({line, e.name});
  if (value == scan_.values.end()) return;
  const std::string& text = value->second;
  if (text.empty() || text == "0" || text == "1") return;
  warning(line, format("%s '%s' reads as %s: every number but 0 is true, and only <%s/> and 1 "
                       "say so plainly",
                       e.name, text.c_str(), job_.*(e.flag) ? "true" : "false", e.name));
}

void JOB_CHECKER::check_number(int line, const VBOX_JOB_ELEMENT& e) {
  std::string name = e.name;
  if (e.kind == JOB_PORT) {
    int port = job_.*(e.port);
    if (port < 0 || port > kMaxPort) {
      error(line, format("%s %d is not a port number (1 to %d)", e.name, port, kMaxPort));
    } else if (name == "pf_host_port" && port != 0) {
      warning(line,
              "pf_host_port has no effect: the program takes the port saved in "
              "vbox_checkpoint.xml, or chooses a free one");
    }
    return;
  }
  double value = job_.*(e.number);
  if (name == "job_duration") {
    if (!std::isfinite(value) || value < 0) {
      warning(line, "job_duration is negative or not finite: it becomes 0 (the guest decides)");
    }
  } else if (name == "memory_size_mb") {
    check_memory(line, value);
  } else if (name == "minimum_checkpoint_interval") {
    if (!std::isfinite(value) || value < 0) {
      warning(line,
              "minimum_checkpoint_interval is negative or not finite: only the client's "
              "checkpoint period spaces the checkpoints");
    }
  }
}

void JOB_CHECKER::check_memory(int line, double value) {
  if (!std::isfinite(value) || value < 0) {
    error(line,
          "memory_size_mb is negative or not finite: VirtualBox refuses the memory size "
          "unless the client passes --memory_size_mb");
  } else if (value == 0) {
    auto text = scan_.values.find({line, "memory_size_mb"});
    bool empty = text != scan_.values.end() && text->second.empty();
    warning(line, format("memory_size_mb %s: the VM gets no memory unless the client passes "
                         "--memory_size_mb",
                         empty ? "is empty, which reads as 0" : "is 0"));
  } else if (value < 1) {
    error(line, format("memory_size_mb %g becomes --memory 0 (the program passes whole "
                       "megabytes and rounds up only from 1 on), which VirtualBox refuses",
                       value));
  } else if (value > INT_MAX) {
    warning(line, format("memory_size_mb is cut to %d", INT_MAX));
  } else if (value != round_down(value)) {
    warning(line, format("memory_size_mb %g becomes %.0f: the program rounds up to whole "
                         "megabytes",
                         value, round_up(value)));
  }
}

void JOB_CHECKER::port_forward(int line, const VBOX_PORT_FORWARD& pf, int result) {
  unknown_open_.clear();
  if (result != 0 && pf.host_port == 0) {
    error(line, "port_forward without host_port: it is kept with host port 0, which cannot work");
  } else if (result != 0 && pf.guest_port == 0) {
    error(line, "port_forward without guest_port: it is kept with guest port 0, which cannot work");
  }
  if (pf.host_port < 0 || pf.host_port > kMaxPort || pf.guest_port < 0 ||
      pf.guest_port > kMaxPort) {
    error(line, format("port_forward %d->%d: not port numbers (1 to %d)", pf.host_port,
                       pf.guest_port, kMaxPort));
  }
  if (pf.nports < 0) {
    warning(line,
            format("port_forward: nports %d is negative, so the forward is dropped", pf.nports));
    return;
  }
  long count = pf.nports == 0 ? 1 : pf.nports;
  long top = std::max(pf.host_port, pf.guest_port);
  if (pf.nports > 0 && top + count - 1 > kMaxPort) {
    count = std::max(0L, kMaxPort - top + 1);
    warning(line,
            format("port_forward: the range of %d ports is cut at port %d", pf.nports, kMaxPort));
  }
  if (forwarded_ports_ + count > kMaxForwardedPorts) {
    warning(line, format("port_forward: more than %d forwarded ports in all; the rest are "
                         "dropped",
                         kMaxForwardedPorts));
    count = std::max(0L, kMaxForwardedPorts - forwarded_ports_);
  }
  forwarded_ports_ += count;
  if (count > 0) forwards_.push_back({line, pf.host_port, count});
}

void JOB_CHECKER::check_name(const GUEST_FILE_ROLE& role, const std::string& name, int line) {
  const char* refusal = guest_name_refusal(name, role.list_entry);
  if (refusal) {
    error(line,
          format("%s '%s' is refused when the job runs: %s", role.element, name.c_str(), refusal));
    return;
  }
  if (name.find('/') == std::string::npos) return;
  switch (role.folder_part) {
    case FOLDER_PART_WORKS:
      break;
    case FOLDER_PART_REFUSED:
      error(line, format("%s '%s' has a folder part; the client's upload takes a plain file name "
                         "and refuses it",
                         role.element, name.c_str()));
      break;
    case FOLDER_PART_NOT_MADE:
      error(line, format("%s '%s' has a folder part; the program copies into \"shared\" without "
                         "making folders, so the copy fails",
                         role.element, name.c_str()));
      break;
    case FOLDER_PART_IN_VARIETY:
      warning(line, format("%s '%s' has a folder part, which becomes part of the trickle's variety",
                           role.element, name.c_str()));
      break;
  }
}

// Every guest file name of every role, with its line, in file order.
std::vector<JOB_CHECKER::USE> JOB_CHECKER::guest_names() const {
  std::vector<USE> uses;
  for (const GUEST_FILE_ROLE& role : kGuestFileRoles) {
    if (!has(role.element)) continue;
    std::vector<std::string> names = guest_file_names(job_, role);
    bool single = role.shape == GUEST_FILE_SINGLE;
    // A single name given empty ("<completion_trigger_file/>") names no
    // file: it is reported too.
    if (single && names.empty()) names.push_back("");
    for (size_t i = 0; i < names.size(); i++) {
      uses.push_back({&role, names[i], line_of(role.element, single ? SIZE_MAX : i)});
    }
  }
  std::stable_sort(uses.begin(), uses.end(),
                   [](const USE& a, const USE& b) { return a.line < b.line; });
  return uses;
}

void JOB_CHECKER::check_names() {
  std::vector<USE> uses = guest_names();
  for (const USE& use : uses) check_name(*use.role, use.name, use.line);
  check_duplicates(uses);
}

// The same name in two roles, or twice in one list: reported where it comes
// again, pointing back to where it came first.
void JOB_CHECKER::check_duplicates(const std::vector<USE>& uses) {
  std::unordered_map<std::string, const USE*> first;
  first.reserve(uses.size());
  for (const USE& use : uses) {
    if (use.name.empty()) continue;
    auto seen = first.emplace(use.name, &use);
    if (seen.second) continue;
    const USE& earlier = *seen.first->second;
    std::string text = format("'%s' is named again (%s on line %d)", use.name.c_str(),
                              earlier.role->element, earlier.line);
    if (earlier.role == use.role) {
      warning(use.line, text);
    } else {
      error(use.line, text + format(": one file cannot serve as %s too", use.role->element));
    }
  }
}

void JOB_CHECKER::check_combinations() {
  bool shared = job_.enable_shared_directory;
  if (job_.enable_scratch_directory && !shared) {
    error(line_of("enable_scratch_directory"),
          "enable_scratch_directory without enable_shared_directory: the scratch folder is made "
          "only with the shared folder, so sharing it fails");
  }
  if (!job_.enable_network) {
    if (job_.pf_guest_port != 0) {
      error(line_of("pf_guest_port"),
            "pf_guest_port without enable_network: the program forwards ports only with a "
            "network");
    }
    if (!forwards_.empty()) {
      error(forwards_.front().line,
            "port_forward without enable_network: the program forwards ports only with a network");
    }
    if (job_.network_bridged_mode) {
      warning(line_of("network_bridged_mode"),
              "network_bridged_mode without enable_network has no effect: the cable stays "
              "unplugged");
    }
  }
  if (job_.enable_lumo_dataformat && job_.job_duration == 0) {
    error(line_of("enable_lumo_dataformat"),
          "enable_lumo_dataformat without job_duration: its \"output\" file is written when "
          "job_duration is reached, so it never is");
  }
  if (job_.enable_cache_disk && !job_.enable_isocontextualization) {
    warning(line_of("enable_cache_disk"),
            "enable_cache_disk without enable_isocontextualization has no effect: the cache disk "
            "is attached only beside the context ISO");
  }
  for (const GUEST_FILE_ROLE& role : kGuestFileRoles) {
    if (shared || !role.needs_shared || !has(role.element)) continue;
    error(line_of(role.element, 0), format("%s without enable_shared_directory: there is no "
                                           "shared folder for the file",
                                           role.element));
  }
}

// Two forwards of one host port: VirtualBox refuses the second rule.
void JOB_CHECKER::check_ports() {
  for (size_t i = 0; i < forwards_.size(); i++) {
    const FORWARD& a = forwards_[i];
    if (job_.enable_network && job_.pf_guest_port != 0 && job_.pf_host_port != 0 &&
        job_.pf_host_port >= a.host_port &&
        job_.pf_host_port < a.host_port + a.count) {
      error(a.line, format("host port %d is also pf_host_port", job_.pf_host_port));
    }
    for (size_t j = 0; j < i; j++) {
      const FORWARD& b = forwards_[j];
      if (a.host_port < b.host_port + b.count && b.host_port < a.host_port + a.count) {
        error(a.line, format("port_forward: a host port here is forwarded already (line %d); "
                             "VirtualBox refuses a host port twice",
                             b.line));
        break;
      }
    }
  }
}

void JOB_CHECKER::check_record(int root_line) {
  check_names();
  check_combinations();
  check_ports();
  if (job_.memory_size_mb == 0 && mentioned_.count("memory_size_mb") == 0) {
    warning(root_line,
            "no memory_size_mb: the VM gets no memory unless the client passes "
            "--memory_size_mb");
  }
  if (job_.completion_trigger_file.empty() && job_.job_duration == 0) {
    warning(root_line,
            "neither completion_trigger_file nor job_duration: a guest that powers off ends the "
            "job as a success, whatever its work's exit status; have the guest write the "
            "completion file with the status before it powers off (\"gk-guest run JOB\" does)");
  }
}

void JOB_CHECKER::check_slot(const std::string& slot, int vmimage, int root_line) {
  auto missing = [&](const std::string& name) {
    return !quarn_file_exists((slot + "/" + name).c_str());
  };
  bool standalone = missing(kInitDataFile);
  // The clean-up after a job's final exit deletes its disks with the VM:
  // in a slot whose job has ended they are gone by right.
  if (!missing(kFinishCalledFile)) {
    check_shared_files(slot, root_line);
    return;
  }
  if (job_.enable_isocontextualization) {
    if (missing(kIsoImageFile)) {
      error(line_of("enable_isocontextualization"),
            format("the context ISO %s is not in %s", kIsoImageFile, slot.c_str()));
    }
    if (job_.enable_cache_disk && missing(kCacheDiskFile)) {
      error(line_of("enable_cache_disk"),
            format("the cache disk %s is not in %s", kCacheDiskFile, slot.c_str()));
    }
  } else {
    std::string image = disk_image_file(standalone ? 0 : vmimage);
    if (missing(image)) {
      error(root_line, format("the disk image %s is not in %s", image.c_str(), slot.c_str()));
    }
  }
  check_shared_files(slot, root_line);
}

void JOB_CHECKER::check_shared_files(const std::string& slot, int root_line) {
  auto missing = [&](const std::string& name) {
    return !quarn_file_exists((slot + "/" + name).c_str());
  };
  for (size_t i = 0; i < job_.copy_to_shared.size(); i++) {
    const std::string& name = job_.copy_to_shared[i];
    if (!name.empty() && name[0] != '/' && missing(name)) {
      error(line_of("copy_to_shared", i),
            format("copy_to_shared '%s' is not in %s", name.c_str(), slot.c_str()));
    }
  }
  std::string shared_dir = slot + "/" + kSharedDir;
  if (job_.enable_shared_directory && quarn_file_exists(shared_dir.c_str()) &&
      !is_dir(shared_dir.c_str())) {
    error(root_line, format("%s is there but is not a folder", shared_dir.c_str()));
  }
}

// Keeps standard error closed to the reader's own log lines while it reads:
// the checker says the same things in its own form.
class QUIET_STDERR {
 public:
  QUIET_STDERR() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  ~QUIET_STDERR() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QUIET_STDERR(const QUIET_STDERR&) = delete;
  QUIET_STDERR& operator=(const QUIET_STDERR&) = delete;

 private:
  int saved_;
};

// The file the program would open for `file`: a link file's target, taken
// relative to the link file's folder.
std::string resolve_job_file(const std::string& file) {
  std::string target;
  quarn_resolve_filename_s(file.c_str(), target);
  if (target == file || target.empty() || target[0] == '/') return target.empty() ? file : target;
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? target : file.substr(0, slash + 1) + target;
}

// Whether the reader takes the text's root element as <vbox_job>.
bool read_root(const std::string& text) {
  MIOFILE mf;
  mf.init_buf_read(text.c_str());
  XML_PARSER xp(&mf);
  return xp.parse_start("vbox_job");
}

// Reads the job with the observer, after the scan, adding the findings
// about the document itself that the scan did not make. The line of the
// root element, or 0 when there is no job to check.
int read_job(const std::string& text, VBOX_JOB& job, JOB_CHECKER& checker) {
  scan_job_text(text, checker, checker.scan());
  const JOB_SCAN_RESULT& scan = checker.scan();
  if (!read_root(text)) {
    if (!scan.root_reported) {
      checker.error(std::max(scan.root_line, 1),
                    "the root element is not <vbox_job>; the job would end with -112");
    }
    return 0;
  }
  MIOFILE mf;
  mf.init_buf_read(text.c_str());
  XML_PARSER xp(&mf);
  int result;
  {
    QUIET_STDERR quiet;
    result = job.parse(xp, &checker);
  }
  // The reader stops short of the end only on a token too long for it.
  bool at_end = *mf.read_ptr == '\0';
  if (result != 0 && !at_end) {
    checker.error(mf.line,
                  "a token longer than the reader takes (4095 characters); the job "
                  "would end with -112");
  } else if (result != 0 && !scan.end_reported) {
    checker.error(mf.line, "the document ends before </vbox_job>; the job would end with -112");
  }
  return std::max(scan.root_line, 1);
}

}  // namespace

std::vector<JOB_FINDING> check_job_text(const std::string& text, const JOB_CHECK_OPTIONS& options) {
  VBOX_JOB job;
  JOB_CHECKER checker(job);
  int root_line = read_job(text, job, checker);
  if (root_line > 0) {
    checker.check_record(root_line);
    if (!options.slot.empty()) checker.check_slot(options.slot, options.vmimage, root_line);
  }
  return checker.findings();
}

namespace {

// Reads the job file as the program does: without blocking (a FIFO would
// hold the checker for ever), a regular file only, within the job file's
// cap. Empty, or why it is not read.
std::string read_job_file(const std::string& path, std::string& text) {
  int fd = -1;
  off_t size = 0;
  FOREIGN_FOUND found = open_regular_at(AT_FDCWD, path.c_str(), 0, kJobFileCap, fd, size);
  int read_result = found == FOREIGN_REGULAR ? read_regular(fd, text, kJobFileCap) : -1;
  if (fd >= 0) close(fd);
  if (found == FOREIGN_NOT_REGULAR) {
    return "the job file is not a regular file; the program does not read it and the job "
           "would end with -108";
  }
  if (found == FOREIGN_TOO_LARGE) {
    return format("the job file is larger than the program reads (%d MiB); the job would end "
                  "with -108",
                  static_cast<int>(kJobFileCap >> 20));
  }
  if (read_result != 0) return "cannot open the job file; the job would end with -108";
  return "";
}

}  // namespace

std::string job_file_of(const JOB_CHECK_OPTIONS& options) {
  if (!options.file.empty()) return options.file;
  if (options.slot.empty() || options.slot == ".") return kJobFile;
  return options.slot + "/" + kJobFile;
}

std::vector<JOB_FINDING> check_job(const JOB_CHECK_OPTIONS& options) {
  std::string file = job_file_of(options);
  std::string text;
  // The file itself first: it may be a link file naming the job file.
  std::string problem = read_job_file(file, text);
  std::string target = problem.empty() ? resolve_job_file(file) : file;
  if (problem.empty() && target != file) problem = read_job_file(target, text);
  if (!problem.empty()) return {{0, 0, true, problem}};
  return check_job_text(text, options);
}

namespace {

int usage_error(const std::string& text) {
  fprintf(stderr, "guestkeeper: %s\nTry 'guestkeeper --help'.\n", text.c_str());
  return 2;
}

// The command line of --check-job; false with `problem` set on a usage error.
bool read_check_options(int argc, char** argv, JOB_CHECK_OPTIONS& o, std::string& problem) {
  bool have_file = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--check-job") {
      if (has_value && strncmp(argv[i + 1], "--", 2) != 0) {
        if (have_file) {
          problem = "--check-job takes one file";
          return false;
        }
        o.file = argv[++i];
        have_file = true;
      }
    } else if (arg == "--strict") {
      o.strict = true;
    } else if ((arg == "--slot" || arg == "--vmimage") && !has_value) {
      problem = arg + " needs a value";
      return false;
    } else if (arg == "--slot") {
      o.slot = argv[++i];
    } else if (arg == "--vmimage") {
      o.vmimage = atoi(argv[++i]);
    } else {
      problem = "--check-job does not take '" + arg + "'";
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// "FILE:LINE:COLUMN: ", as much of it as the finding has.
std::string place(const std::string& file, const JOB_FINDING& f) {
  std::string at = file;
  if (f.line > 0) at += ":" + std::to_string(f.line);
  if (f.line > 0 && f.column > 0) at += ":" + std::to_string(f.column);
  return at + ": ";
}

}  // namespace

int check_job_command(int argc, char** argv, FILE* out) {
  JOB_CHECK_OPTIONS options;
  std::string problem;
  if (!read_check_options(argc, argv, options, problem)) return usage_error(problem);
  if (options.slot.empty() && quarn_file_exists(kInitDataFile)) options.slot = ".";
  options.file = job_file_of(options);
  std::vector<JOB_FINDING> findings = check_job(options);
  long errors = 0, warnings = 0;
  for (const JOB_FINDING& f : findings) {
    (f.error ? errors : warnings) += 1 + f.more;
    fprintf(out, "%s%s: %s\n", place(options.file, f).c_str(), f.error ? "error" : "warning",
            f.text.c_str());
  }
  // The kinds with findings past the cap, each once, after the listed ones.
  for (const JOB_FINDING& f : findings) {
    if (f.more == 0) continue;
    fprintf(out, "%snote: %ld more %s like this one not listed\n",
            place(options.file, f).c_str(), f.more, f.error ? "errors" : "warnings");
  }
  if (findings.empty()) {
    fprintf(out, "%s: no problems found\n", options.file.c_str());
  } else {
    fprintf(out, "%ld error%s, %ld warning%s\n", errors, errors == 1 ? "" : "s", warnings,
            warnings == 1 ? "" : "s");
  }
  if (errors > 0 || (options.strict && warnings > 0)) return 1;
  return 0;
}
