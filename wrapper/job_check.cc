// The job checker. The job file is read once, by VBOX_JOB::parse itself,
// with an observer that sees every element and its line as the reader meets
// it: what the reader passes over (unknown names, values that do not
// convert, stray text) and the values it takes (numbers the program treats
// specially). The record it builds is then checked as the run would use it:
// guest file names, combinations of elements, and the files in the slot.
#include "wrapper/job_check.h"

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

#include "records/guest_file_roles.h"
#include "records/vbox_job.h"
#include "runtime/filenames.h"
#include "support/filesys.h"
#include "support/str_util.h"
#include "support/xml_parser.h"

namespace {

// Turns a job file into a list of findings, each an error or a warning tied to a line, and prints
// them with an exit status. check_job_command reads the options and calls check_job, where one
// VBOX_JOB is shared by the reader, which fills it, and by JOB_CHECKER, which looks at it. During
// the read, the observer calls met and port_forward report what was passed over and note the lines
// and port ranges of what was taken. check_record and check_slot come after the read, because they
// need the finished record as well as those notes. They are skipped when the file cannot be opened
// or its root is not <vbox_job>.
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

// Edit distance of two names, letters compared without case.
size_t distance(const std::string& a, const std::string& b) {
  // One row of the edit-distance table is enough: before row i is worked out, row[j] still holds
  // the distance from the first i-1 letters of a to the first j letters of b. The starting row is
  // the cost of inserting j letters into an empty name.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      bool same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                  tolower(static_cast<unsigned char>(b[j - 1]));
      // The three choices are dropping a letter of a, inserting one of b, and replacing or keeping
      // the letter. The last needs the previous row's entry at j-1, which this row has already
      // overwritten, so it is carried along in diagonal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name nearest to `name`, or empty when none is near enough to be
// what was meant.
std::string nearest(const std::string& name, const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = SIZE_MAX;
  for (const std::string& k : known) {
    size_t d = distance(name, k);
    // The strict comparison keeps the earlier name of the list when two are equally near.
    if (d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  // Two edits are allowed for names of up to 11 letters, then a quarter of the length: the 14
  // letters of memory_sise_mb allow 3, and its distance of 1 from memory_size_mb passes. With an
  // empty list best_distance stays SIZE_MAX and the result is empty.
  size_t limit = std::max<size_t>(2, name.size() / 4);
  return best_distance <= limit ? best : "";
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
    // Line breaks and tabs become spaces so that a finding stays on one output line.
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  // The cut text is 40 bytes again: 37 of the original and three dots. A text of exactly 40 is
  // left whole.
  if (t.size() > 40) t = t.substr(0, 37) + "...";
  return "'" + t + "'";
}

// The ports of one port_forward as the reader keeps them.
struct FORWARD {
  int line;
  int host_port;
  // Number of consecutive ports from host_port on, after the cuts made in port_forward(). It is
  // above 0 for a stored entry, which the overlap test in check_ports relies on.
  long count;
};

// Collects the findings while the reader reads, then checks the record.
class JOB_CHECKER : public VBOX_JOB_OBSERVER {
 public:
  // Keeps a reference, so the job must outlive the checker and must be the same object the reader
  // fills: values are looked up in it while the read is still going on.
  explicit JOB_CHECKER(VBOX_JOB& job) : job_(job) {}

  void met(int line, const char* parent, const char* token, bool is_tag, bool taken) override;
  void port_forward(int line, const VBOX_PORT_FORWARD& pf, int result) override;

  void check_record(int root_line);
  void check_slot(const std::string& slot, int vmimage, int root_line);
  void error(int line, const std::string& text) { findings_.push_back({line, true, text}); }
  void warning(int line, const std::string& text) { findings_.push_back({line, false, text}); }
  std::vector<JOB_FINDING> findings() const;

 private:
  void passed_over(int line, const char* parent, const char* token, bool is_tag);
  void bad_value(int line, const char* parent, const std::string& name, const char* token);
  void taken(int line, const std::string& name);
  void check_number(int line, const VBOX_JOB_ELEMENT& e);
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
  // True when at least one such element was taken. One that was met but whose value did not
  // convert is in mentioned_ and not here.
  bool has(const char* name) const { return lines_.count(name) != 0; }

  VBOX_JOB& job_;
  std::vector<JOB_FINDING> findings_;
  std::map<std::string, std::vector<int>> lines_;  // lines of each element taken
  std::set<std::string> mentioned_;                // known elements met, taken or not
  std::vector<std::string> unknown_open_;          // unknown elements being passed over
  std::vector<FORWARD> forwards_;
  // Sum of the counts in forwards_, held at or below kMaxForwardedPorts.
  long forwarded_ports_ = 0;
};

std::vector<JOB_FINDING> JOB_CHECKER::findings() const {
  std::vector<JOB_FINDING> sorted = findings_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const JOB_FINDING& a, const JOB_FINDING& b) { return a.line < b.line; });
  return sorted;
}

// The line of the index-th time an element was taken. The default index, SIZE_MAX, falls past the
// end and so gives the last one, which is the one that counts for a single element. The result is
// 0 when the element was never taken.
int JOB_CHECKER::line_of(const char* name, size_t index) const {
  auto it = lines_.find(name);
  if (it == lines_.end() || it->second.empty()) return 0;
  if (index >= it->second.size()) return it->second.back();
  return it->second[index];
}

void JOB_CHECKER::met(int line, const char* parent, const char* token, bool is_tag, bool taken) {
  if (!taken) {
    // Elements taken inside a port_forward are not noted here; port_forward() receives that
    // forward as a whole.
    passed_over(line, parent, token, is_tag);
  } else if (strcmp(parent, "vbox_job") == 0) {
    // The bool parameter hides the method of the same name, hence this->.
    this->taken(line, token);
  }
}

// Sorts out one thing the reader skipped. unknown_open_ works as a stack of unknown elements whose
// end tag has not come yet; while it is not empty, their contents stay unreported, so one unknown
// element gives one warning and not one for each thing inside it.
void JOB_CHECKER::passed_over(int line, const char* parent, const char* token, bool is_tag) {
  bool in_forward = strcmp(parent, "port_forward") == 0;
  if (!is_tag) {
    if (unknown_open_.empty()) warning(line, "stray text " + quoted_text(token) + " is ignored");
    return;
  }
  std::string name = bare_name(token);
  bool end_tag = token[0] == '/';
  // The search runs from the innermost open element outwards, so that with nested elements of one
  // name an end tag closes the nearest.
  auto open = std::find(unknown_open_.rbegin(), unknown_open_.rend(), name);
  if (end_tag && open != unknown_open_.rend()) {
    // base() - 1 turns the reverse iterator into a forward one to the same entry. Erasing to the
    // end also drops inner elements that were never closed: with a and b open, </a> removes both.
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
    // Remembered even though no value was taken, so that check_record does not add that
    // memory_size_mb is absent when its bad value has been reported already.
    mentioned_.insert(name);
    return;
  }
  if (end_tag) {
    warning(line, "</" + name + "> closes no element");
    return;
  }
  if (name.empty()) {
    warning(line, "an empty tag <" + std::string(token) + "> is ignored");
    return;
  }
  std::string where = in_forward ? " in <port_forward>" : "";
  std::string text = "unknown element <" + name + ">" + where + " is ignored";
  std::string suggestion = nearest(name, in_forward ? port_forward_names() : job_element_names());
  if (!suggestion.empty()) text += "; did you mean <" + suggestion + ">?";
  warning(line, text);
  // A self-closing tag has no end tag to wait for. Pushed here, it would keep silencing what
  // follows it.
  if (!is_self_closing(token)) unknown_open_.push_back(name);
}

void JOB_CHECKER::bad_value(int line, const char* parent, const std::string& name,
                            const char* token) {
  // May be null for a name known only inside port_forward, but that case returns before e is used.
  // For the other parents passed_over has found the name in this same table, so e is not null
  // below.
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
    // The value shown is what the record holds at this moment, which may come from an earlier
    // element and not from the default. After a good memory_size_mb of 2048, a second one that
    // does not convert is reported as staying 2048; the number and port messages work the same
    // way.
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

// Notes the line of an element the reader accepted. The lines of a list element are kept in the
// order its entries were taken, which lets line_of pair entry i with line i.
void JOB_CHECKER::taken(int line, const std::string& name) {
  const VBOX_JOB_ELEMENT* e = find_vbox_job_element(name.c_str());
  if (!e) return;
  mentioned_.insert(name);
  std::vector<int>& seen = lines_[name];
  // The three list kinds may be repeated, each time adding an entry. For the others a further
  // element is reported, pointing to the first line even when it is the third.
  bool single =
      e->kind != JOB_NAME_LIST && e->kind != JOB_UPLOAD_LIST && e->kind != JOB_PORT_FORWARD;
  if (single && !seen.empty()) {
    warning(line,
            format("<%s> again (first on line %d): the last one counts", e->name, seen.front()));
  }
  seen.push_back(line);
  // check_number takes the value from the record, so the reader must store it before it calls the
  // observer.
  if (e->kind == JOB_NUMBER || e->kind == JOB_PORT) check_number(line, *e);
}

void JOB_CHECKER::check_number(int line, const VBOX_JOB_ELEMENT& e) {
  std::string name = e.name;
  if (e.kind == JOB_PORT) {
    int port = job_.*(e.port);
    // 0 passes without a finding: for these fields it stands for no port, as check_combinations
    // also treats pf_guest_port.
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
    // isfinite is needed beside the sign test because a NaN is not less than 0 and would slip
    // through.
    if (!std::isfinite(value) || value < 0) {
      warning(line, "job_duration is negative or not finite: it becomes 0 (the guest decides)");
    }
  } else if (name == "memory_size_mb") {
    if (!std::isfinite(value) || value < 0) {
      error(line,
            "memory_size_mb is negative or not finite: VirtualBox refuses the memory size "
            "unless the client passes --memory_size_mb");
    } else if (value > INT_MAX) {
      // Infinity was caught by the branch above, so what arrives here is finite and merely too
      // large for an int.
      warning(line, format("memory_size_mb is cut to %d", INT_MAX));
    }
  } else if (name == "minimum_checkpoint_interval") {
    if (!std::isfinite(value) || value < 0) {
      warning(line,
              "minimum_checkpoint_interval is negative or not finite: only the client's "
              "checkpoint period spaces the checkpoints");
    }
  }
}

void JOB_CHECKER::port_forward(int line, const VBOX_PORT_FORWARD& pf, int result) {
  // An unknown element left open inside this forward must not silence the rest of the file.
  unknown_open_.clear();
  // A nonzero result means the reader did not get a complete forward. Only the first missing port
  // is named, so a forward lacking both gives one message, about host_port.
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
    // Nothing is added to forwards_ or the total, so a dropped forward takes no part in the later
    // port checks.
    return;
  }
  // nports 0, as when it is not given, means a single port.
  long count = pf.nports == 0 ? 1 : pf.nports;
  // Host and guest ranges have the same length, so the higher start reaches the limit first. If
  // kMaxPort is 65535, a start at 65530 with nports 10 would end at 65539 and is cut to 65535 -
  // 65530 + 1 = 6 ports. A start already above the limit gives 0.
  long top = std::max(pf.host_port, pf.guest_port);
  if (pf.nports > 0 && top + count - 1 > kMaxPort) {
    count = std::max(0L, kMaxPort - top + 1);
    warning(line,
            format("port_forward: the range of %d ports is cut at port %d", pf.nports, kMaxPort));
  }
  // The limit covers all forwards together, in file order. With a limit of 100 and 90 ports
  // already counted, a forward of 20 keeps 10, and a later one keeps 0 and is reported as well.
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
  // Null means the name is acceptable. A refused name gets no second finding about its folder
  // part.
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
    // Roles whose element was not taken have no line to report on and are left out.
    if (!has(role.element)) continue;
    std::vector<std::string> names = guest_file_names(job_, role);
    bool single = role.shape == GUEST_FILE_SINGLE;
    // A single name given empty ("<completion_trigger_file/>") names no
    // file: it is reported too.
    if (single && names.empty()) names.push_back("");
    for (size_t i = 0; i < names.size(); i++) {
      // For a single name the last element counts, so its last line is used; entry i of a list
      // stands on the i-th line noted for it.
      uses.push_back({&role, names[i], line_of(role.element, single ? SIZE_MAX : i)});
    }
  }
  // check_duplicates depends on this order: the first use it sees of a name must be the one that
  // comes first in the file.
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
  // Holds pointers into uses, which must not change while the map is in use.
  std::unordered_map<std::string, const USE*> first;
  first.reserve(uses.size());
  for (const USE& use : uses) {
    if (use.name.empty()) continue;
    // emplace leaves an existing entry alone, so a third use of a name still points back to the
    // first.
    auto seen = first.emplace(use.name, &use);
    if (seen.second) continue;
    const USE& earlier = *seen.first->second;
    std::string text = format("'%s' is named again (%s on line %d)", use.name.c_str(),
                              earlier.role->element, earlier.line);
    // Repeating a name in one list is only a warning; giving one file two different roles is an
    // error.
    if (earlier.role == use.role) {
      warning(use.line, text);
    } else {
      error(use.line, text + format(": one file cannot serve as %s too", use.role->element));
    }
  }
}

// Works on the final values and not on which elements were met, so a flag written with 0 counts as
// off. The findings stand on the line of the element that decided the value.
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
      // One message on the first forward stands for them all, since enabling the network settles
      // every one.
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
    // Reported once per role, on its first element, however many files a list names.
    error(line_of(role.element, 0), format("%s without enable_shared_directory: there is no "
                                           "shared folder for the file",
                                           role.element));
  }
}

// Two forwards of one host port: VirtualBox refuses the second rule.
void JOB_CHECKER::check_ports() {
  for (size_t i = 0; i < forwards_.size(); i++) {
    const FORWARD& a = forwards_[i];
    // The single forward of pf_guest_port is made only with a network and a guest port, so
    // pf_host_port is compared only then.
    if (job_.enable_network && job_.pf_guest_port != 0 && job_.pf_host_port >= a.host_port &&
        job_.pf_host_port < a.host_port + a.count) {
      error(a.line, format("host port %d is also pf_host_port", job_.pf_host_port));
    }
    for (size_t j = 0; j < i; j++) {
      const FORWARD& b = forwards_[j];
      // Both ranges leave out their end. Ports 8000 to 8002 (start 8000, count 3) meet a forward
      // at 8002, since 8002 < 8003 and 8000 < 8003, but not one at 8003. Comparing with earlier
      // entries only reports each clash on the later forward, and the break limits it to one
      // finding of this kind.
      if (a.host_port < b.host_port + b.count && b.host_port < a.host_port + a.count) {
        error(a.line, format("port_forward: a host port here is forwarded already (line %d); "
                             "VirtualBox refuses a host port twice",
                             b.line));
        break;
      }
    }
  }
}

// Needs a completed read: the checks combine the record with lines_, mentioned_ and forwards_.
// root_line serves for findings about something absent, which has no line of its own.
void JOB_CHECKER::check_record(int root_line) {
  check_names();
  check_combinations();
  check_ports();
  if (job_.memory_size_mb == 0 && mentioned_.count("memory_size_mb") == 0) {
    warning(root_line,
            "no memory_size_mb: the VM gets no memory unless the client passes "
            "--memory_size_mb");
  }
}

void JOB_CHECKER::check_slot(const std::string& slot, int vmimage, int root_line) {
  auto missing = [&](const std::string& name) {
    return !quarn_file_exists((slot + "/" + name).c_str());
  };
  // A folder without the init data file is taken as a standalone run, for which disk image 0 is
  // looked for whatever vmimage says.
  bool standalone = missing(kInitDataFile);
  // With the context ISO the job's disk image is not looked for; the ISO takes its place, and the
  // cache disk matters only beside it.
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
  for (size_t i = 0; i < job_.copy_to_shared.size(); i++) {
    const std::string& name = job_.copy_to_shared[i];
    // A name starting with '/' is not looked for under the slot.
    if (!name.empty() && name[0] != '/' && missing(name)) {
      error(line_of("copy_to_shared", i),
            format("copy_to_shared '%s' is not in %s", name.c_str(), slot.c_str()));
    }
  }
  std::string shared_dir = slot + "/" + kSharedDir;
  // An absent shared folder is no finding; only something else standing under its name is.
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
    // Text still buffered must go out before the descriptor is turned to /dev/null, or it would be
    // lost there.
    fflush(stderr);
    // The copy has to be made before dup2, which replaces what descriptor 2 refers to. Working on
    // the descriptor silences the whole process, so the object should live only as long as the
    // read.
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
  // A copy would restore and close the same saved descriptor a second time.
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
  // If slots/0/vbox_job.xml links to ../../job.xml, the result is slots/0/../../job.xml, which
  // opens from the current directory.
  return slash == std::string::npos ? target : file.substr(0, slash + 1) + target;
}

// Reads the root element of the open job file: whether it is <vbox_job>,
// and the line its start tag ends on. Leaves the file rewound.
bool read_root(FILE* f, int& line) {
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  bool ok = xp.parse_start("vbox_job");
  line = mf.line;
  // read_job reads the same open file again from its start, because VBOX_JOB::parse reads the root
  // element itself.
  rewind(f);
  return ok;
}

// Reads the job with the observer, adding the findings about the document
// itself. The line of the root element, or 0 when there is no job to check.
int read_job(const std::string& path, VBOX_JOB& job, JOB_CHECKER& checker) {
  FILE* f = quarn_fopen(path.c_str(), "r");
  if (!f) {
    checker.error(0, "cannot open the job file; the job would end with -108");
    return 0;
  }
  int root_line = 0;
  bool root_ok = read_root(f, root_line);
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  int result;
  {
    // The inner block ends the redirection right after the parse, so later messages reach standard
    // error again.
    QUIET_STDERR quiet;
    result = job.parse(xp, &checker);
  }
  // The root is judged first: with a wrong root the parse has no job to read, and its result would
  // give a misleading second message.
  if (!root_ok) {
    checker.error(root_line, "the root element is not <vbox_job>; the job would end with -112");
  } else if (result != 0 && mf.eof()) {
    checker.error(mf.line, "the document ends before </vbox_job>; the job would end with -112");
  } else if (result != 0) {
    checker.error(mf.line,
                  "a token longer than the reader takes (4095 characters); the job "
                  "would end with -112");
  }
  fclose(f);
  // A job that broke off after a good root still returns its line, so the part that was read is
  // checked as well.
  return root_ok ? root_line : 0;
}

}  // namespace

std::vector<JOB_FINDING> check_job(const JOB_CHECK_OPTIONS& options) {
  std::string file = options.file.empty() ? kJobFile : options.file;
  VBOX_JOB job;
  // Declared after job, so the record exists for as long as the checker refers to it.
  JOB_CHECKER checker(job);
  // The line is 0 when there is no job, and then the findings are just those of the read.
  int root_line = read_job(resolve_job_file(file), job, checker);
  if (root_line > 0) {
    checker.check_record(root_line);
    // Without a slot folder the files the job needs are not looked for.
    if (!options.slot.empty()) checker.check_slot(options.slot, options.vmimage, root_line);
  }
  return checker.findings();
}

namespace {

int usage_error(const std::string& text) {
  fprintf(stderr, "guestkeeper: %s\nTry 'guestkeeper --help'.\n", text.c_str());
  // Status 2 keeps a wrong command line apart from status 1, which means the job file has findings
  // that count.
  return 2;
}

// The command line of --check-job; false with `problem` set on a usage error.
bool read_check_options(int argc, char** argv, JOB_CHECK_OPTIONS& o, std::string& problem) {
  bool have_file = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--check-job") {
      // The file name is optional: in --check-job --strict the next argument starts with "--", so
      // it is left for the next turn of the loop.
      if (has_value && strncmp(argv[i + 1], "--", 2) != 0) {
        if (have_file) {
          problem = "--check-job takes one file";
          return false;
        }
        o.file = argv[++i];
        have_file = true;
      }
    } else if (arg == "--strict") {
      // Tested before the two branches that take argv[++i]: with nothing following, they would
      // build a string from the null pointer that ends argv.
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

// Returns 0 when the job passes, 1 when it has errors (or warnings with --strict), and 2 for a
// wrong command line. Findings go to out, usage errors to standard error.
int check_job_command(int argc, char** argv, FILE* out) {
  JOB_CHECK_OPTIONS options;
  std::string problem;
  if (!read_check_options(argc, argv, options, problem)) return usage_error(problem);
  if (options.file.empty()) options.file = kJobFile;
  // With no --slot, the current directory counts as the slot when it holds the init data file;
  // otherwise the file checks are left out.
  if (options.slot.empty() && quarn_file_exists(kInitDataFile)) options.slot = ".";
  std::vector<JOB_FINDING> findings = check_job(options);
  int errors = 0, warnings = 0;
  for (const JOB_FINDING& f : findings) {
    if (f.error) {
      errors++;
    } else {
      warnings++;
    }
    if (f.line > 0) {
      fprintf(out, "%s:%d: %s: %s\n", options.file.c_str(), f.line, f.error ? "error" : "warning",
              f.text.c_str());
    } else {
      fprintf(out, "%s: %s: %s\n", options.file.c_str(), f.error ? "error" : "warning",
              f.text.c_str());
    }
  }
  if (findings.empty()) {
    fprintf(out, "%s: no problems found\n", options.file.c_str());
  } else {
    fprintf(out, "%d error%s, %d warning%s\n", errors, errors == 1 ? "" : "s", warnings,
            warnings == 1 ? "" : "s");
  }
  if (errors > 0 || (options.strict && warnings > 0)) return 1;
  return 0;
}
