/*
 * Reads the job description into a VBOX_JOB by way of a table: a tag's name picks one row, the
 * row's kind picks the parser call, and the row's member pointer says where the value goes. The
 * file-opening parse() hands an open parser to the second parse(), which loops over the tokens
 * until the root's end tag. Tokens that nothing takes are logged and passed over, so only a wrong
 * root or an early end fails the reading. Port forwards are read by their own record and then
 * expanded into single ports. One REPEAT_LOG serves a whole document, nested elements included.
 */
#include "records/vbox_job.h"

#include <stdio.h>
#include <string.h>

#include <cmath>

#include "runtime/filenames.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/repeat_log.h"
#include "support/vboxlog.h"

namespace {

// Whether `token` is `name` or its self-closing form "name/".
bool names_element(const char* token, const char* name) {
  // Equality of the first n bytes shows that `token` has at least n characters, so token[n] can be
  // read. For "os_name", the tokens "os_name" and "os_name/" match, while "os_name2" and
  // "os_name/x" do not.
  size_t n = strlen(name);
  return strncmp(token, name, n) == 0 &&
         (token[n] == '\0' || (token[n] == '/' && token[n + 1] == '\0'));
}

// One table entry: its name, how its value is read and the member it goes to.
constexpr VBOX_JOB_ELEMENT element(const char* name, JOB_VALUE_KIND kind) {
  // For the kinds that have no single member to fill: read_element handles them by kind alone, so
  // all five member pointers stay null.
  return {name, kind, nullptr, nullptr, nullptr, nullptr, nullptr};
}
// This helper and the four below each pair a kind with the one member pointer that read_element
// dereferences for it. The other pointers are null, so a row whose kind and pointer disagree would
// dereference a null member pointer.
constexpr VBOX_JOB_ELEMENT text(const char* name, std::string VBOX_JOB::*m) {
  return {name, JOB_TEXT, m, nullptr, nullptr, nullptr, nullptr};
}
constexpr VBOX_JOB_ELEMENT number(const char* name, double VBOX_JOB::*m) {
  return {name, JOB_NUMBER, nullptr, m, nullptr, nullptr, nullptr};
}
constexpr VBOX_JOB_ELEMENT port(const char* name, int VBOX_JOB::*m) {
  return {name, JOB_PORT, nullptr, nullptr, m, nullptr, nullptr};
}
constexpr VBOX_JOB_ELEMENT flag(const char* name, bool VBOX_JOB::*m) {
  return {name, JOB_FLAG, nullptr, nullptr, nullptr, m, nullptr};
}
constexpr VBOX_JOB_ELEMENT names(const char* name, std::vector<std::string> VBOX_JOB::*m) {
  return {name, JOB_NAME_LIST, nullptr, nullptr, nullptr, nullptr, m};
}

}  // namespace

// Lookups stop at the first match, so names must be unique. A new row for a plain member also
// needs its default set in VBOX_JOB::clear().
const VBOX_JOB_ELEMENT kVboxJobElements[] = {
    text("vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type),
    text("vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model),
    text("os_name", &VBOX_JOB::os_name),
    number("memory_size_mb", &VBOX_JOB::memory_size_mb),
    number("job_duration", &VBOX_JOB::job_duration),
    number("minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval),
    text("fraction_done_filename", &VBOX_JOB::fraction_done_filename),
    flag("enable_lumo_dataformat", &VBOX_JOB::enable_lumo_dataformat),
    flag("enable_network", &VBOX_JOB::enable_network),
    flag("network_bridged_mode", &VBOX_JOB::network_bridged_mode),
    flag("enable_shared_directory", &VBOX_JOB::enable_shared_directory),
    flag("enable_scratch_directory", &VBOX_JOB::enable_scratch_directory),
    flag("enable_floppyio", &VBOX_JOB::enable_floppyio),
    flag("enable_cache_disk", &VBOX_JOB::enable_cache_disk),
    flag("enable_isocontextualization", &VBOX_JOB::enable_isocontextualization),
    flag("enable_remotedesktop", &VBOX_JOB::enable_remotedesktop),
    flag("enable_gbac", &VBOX_JOB::enable_gbac),
    flag("enable_graphics_support", &VBOX_JOB::enable_graphics_support),
    flag("enable_vm_savestate_usage", &VBOX_JOB::enable_vm_savestate_usage),
    flag("disable_automatic_checkpoints", &VBOX_JOB::disable_automatic_checkpoints),
    port("pf_guest_port", &VBOX_JOB::pf_guest_port),
    port("pf_host_port", &VBOX_JOB::pf_host_port),
    names("copy_to_shared", &VBOX_JOB::copy_to_shared),
    names("trickle_trigger_file", &VBOX_JOB::trickle_trigger_files),
    text("completion_trigger_file", &VBOX_JOB::completion_trigger_file),
    text("temporary_exit_trigger_file", &VBOX_JOB::temporary_exit_trigger_file),
    element("intermediate_upload_file", JOB_UPLOAD_LIST),
    element("port_forward", JOB_PORT_FORWARD),
};
// Counted here because the header declares the array without a bound, so sizeof cannot be applied
// to it elsewhere.
const int kVboxJobElementCount =
    static_cast<int>(sizeof(kVboxJobElements) / sizeof(kVboxJobElements[0]));

namespace {

// The element that the tag `token` opens ("name" or "name/"); null: none.
const VBOX_JOB_ELEMENT* element_named(const char* token) {
  for (const VBOX_JOB_ELEMENT& e : kVboxJobElements) {
    if (names_element(token, e.name)) return &e;
  }
  return nullptr;
}

}  // namespace

// Compares the whole name, unlike element_named: "os_name/" finds nothing here. A null `name`
// gives null.
const VBOX_JOB_ELEMENT* find_vbox_job_element(const char* name) {
  for (const VBOX_JOB_ELEMENT& e : kVboxJobElements) {
    if (name && strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

// A zero port doubles as "not given": parse() tests for it at the end tag, so an explicit 0 is
// refused just like a missing port.
void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
  REPEAT_LOG log;
  return parse(xp, log);
}

// parse() picks these by index, each with a fixed value type, so a change of order here must be
// made there too.
const char* const kPortForwardElements[4] = {"is_remote", "host_port", "guest_port", "nports"};

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp, REPEAT_LOG& log, VBOX_JOB_OBSERVER* observer) {
  while (!xp.next_token()) {
    if (xp.token_equals("/port_forward")) {
      if (!host_port) {
        log.msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
        return ERR_XML_PARSE;
      }
      if (!guest_port) {
        log.msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
        return ERR_XML_PARSE;
      }
      return 0;
    }
    // Saved before the parse calls, since reading a value moves the parser on.
    int line = xp.token_line;
    bool is_tag = xp.token_is_tag;
    // The chain stops at the first call that takes the tag, so at most one member is filled per
    // token.
    bool taken = xp.parse_bool(kPortForwardElements[0], is_remote) ||
                 xp.parse_int(kPortForwardElements[1], host_port) ||
                 xp.parse_int(kPortForwardElements[2], guest_port) ||
                 xp.parse_int(kPortForwardElements[3], nports);
    if (observer) observer->met(line, "port_forward", xp.token, is_tag, taken);
    if (!taken) {
      bool known = false;
      for (const char* name : kPortForwardElements) known = known || names_element(xp.token, name);
      log_untaken_token(log, "VBOX_PORT_FORWARD::parse()", xp.token, is_tag, known);
    }
  }
  return ERR_XML_PARSE;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
  file.clear();
  reported = false;
  ignore = false;
}

// The numeric and bool members have no initializers of their own; clear() is what gives them
// defined values.
VBOX_JOB::VBOX_JOB() { clear(); }

VBOX_JOB::~VBOX_JOB() {}

void VBOX_JOB::clear() {
  os_name.clear();
  vm_disk_controller_type = "ide";
  vm_disk_controller_model = "PIIX4";
  memory_size_mb = 0;
  enable_lumo_dataformat = false;
  enable_isocontextualization = false;
  enable_cache_disk = false;
  enable_network = false;
  network_bridged_mode = false;
  enable_shared_directory = false;
  enable_scratch_directory = false;
  enable_floppyio = false;
  enable_remotedesktop = false;
  enable_gbac = false;
  enable_graphics_support = false;
  enable_vm_savestate_usage = false;
  disable_automatic_checkpoints = false;
  job_duration = 0;
  fraction_done_filename.clear();
  pf_guest_port = 0;
  pf_host_port = 0;
  // The reader appends to the lists, so without emptying them a second parse would add to the
  // entries of the first.
  port_forwards.clear();
  minimum_checkpoint_interval = 600;
  copy_to_shared.clear();
  trickle_trigger_files.clear();
  intermediate_upload_files.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() {
  std::string path;
  quarn_resolve_filename_s(kJobFile, path);
  FILE* f = open_foreign_stream(path.c_str(), kJobFileCap);
  if (!f) {
    vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path.c_str());
    return ERR_FOPEN;
  }
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  int retval = parse(xp);
  fclose(f);
  return retval;
}

const VBOX_JOB_ELEMENT* VBOX_JOB::parse_element(XML_PARSER& xp, REPEAT_LOG& log,
                                                VBOX_JOB_OBSERVER* observer) {
  // Every field operation reads only when the token is its name (or, for
  // some, "name/"), so the one element of that name is the only candidate.
  const VBOX_JOB_ELEMENT* e = element_named(xp.token);
  // Null stands for two cases, an unknown name and a known one whose value did not read; parse()
  // looks the name up again to tell them apart in the log.
  if (!e) return nullptr;
  return read_element(xp, *e, log, observer) ? e : nullptr;
}

bool VBOX_JOB::read_element(XML_PARSER& xp, const VBOX_JOB_ELEMENT& e, REPEAT_LOG& log,
                            VBOX_JOB_OBSERVER* observer) {
  // List values are read here first, so that a value that does not read adds no entry.
  std::string s;
  switch (e.kind) {
    case JOB_TEXT:
      return xp.parse_string(e.name, this->*e.text);
    case JOB_NUMBER:
      return xp.parse_double(e.name, this->*e.number);
    case JOB_PORT:
      return xp.parse_int(e.name, this->*e.port);
    case JOB_FLAG:
      return xp.parse_bool(e.name, this->*e.flag);
    case JOB_NAME_LIST:
      if (!xp.parse_string(e.name, s)) return false;
      (this->*e.names).push_back(s);
      return true;
    case JOB_UPLOAD_LIST:
      if (!xp.parse_string(e.name, s)) return false;
      intermediate_upload_files.emplace_back();
      intermediate_upload_files.back().file = s;
      return true;
    case JOB_PORT_FORWARD: {
      // Only the exact name goes on: a self-closing "port_forward/" has no children and no end
      // tag, and reading it as an open element would swallow the tags that follow.
      if (!xp.token_equals(e.name)) return false;
      // Its result is not examined: an entry with a missing port is kept.
      int line = xp.token_line;
      VBOX_PORT_FORWARD pf;
      int result = pf.parse(xp, log, observer);
      if (observer) observer->port_forward(line, pf, result);
      add_port_forward(pf, log);
      return true;
    }
  }
  return false;
}

// Host port 8080, guest port 80 and nports 3 become 8080->80, 8081->81 and 8082->82. An nports of
// 0 or 1 gives one entry, a negative one none.
void VBOX_JOB::add_port_forward(const VBOX_PORT_FORWARD& pf, REPEAT_LOG& log) {
  if (pf.nports < 0) return;
  // A range never runs past the highest port number, and all forwards
  // together never pass kMaxForwardedPorts: that keeps the arithmetic in
  // range and the memory and the commands that set them up bounded.
  long wanted = pf.nports == 0 ? 1 : pf.nports;
  long kept = wanted;
  // The larger of the two ports reaches the top first and so sets the limit. With host port 65534,
  // guest port 80 and nports 5, to_top is 1 and two ports are kept, 65534 and 65535.
  long to_top = kMaxPort - (pf.host_port > pf.guest_port ? pf.host_port : pf.guest_port);
  if (pf.nports != 0 && to_top + 1 < kept) {
    kept = to_top < 0 ? 0 : to_top + 1;
    log.msg("VBOX_JOB::parse(): port_forward range cut at port %d", kMaxPort);
  }
  // With 4090 forwards stored, room is 6: a range of 10 keeps its first 6 ports and the log
  // reports 4 of 10 dropped.
  long room = kMaxForwardedPorts - static_cast<long>(port_forwards.size());
  if (kept > room) {
    log.msg(
        "VBOX_JOB::parse(): port_forward %d->%d: %ld of %ld ports dropped, more than %d "
        "forwarded ports",
        pf.host_port, pf.guest_port, kept - room, kept, kMaxForwardedPorts);
    kept = room;
  }
  for (long i = 0; i < kept; i++) {
    VBOX_PORT_FORWARD one = pf;
    one.host_port = pf.host_port + static_cast<int>(i);
    one.guest_port = pf.guest_port + static_cast<int>(i);
    one.nports = 0;
    port_forwards.push_back(one);
  }
}

void VBOX_JOB::check_values() {
  // The isfinite test is needed beside the comparison, because NaN < 0 is false and would let a
  // NaN through.
  if (!std::isfinite(job_duration) || job_duration < 0) {
    vboxlog_msg("VBOX_JOB::parse(): job_duration %f is not a duration; using 0 (the guest decides)",
                job_duration);
    job_duration = 0;
  }
}

int VBOX_JOB::parse(XML_PARSER& xp, VBOX_JOB_OBSERVER* observer) {
  // Job writers mean <guest_port>0443</guest_port> as 443, not octal 291.
  xp.decimal_numbers = true;
  // Another root element returns before any member is changed.
  if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;
  REPEAT_LOG log;
  while (!xp.next_token()) {
    if (xp.token_is_tag && xp.token_equals("/vbox_job")) {
      check_values();
      return 0;
    }
    int line = xp.token_line;
    bool is_tag = xp.token_is_tag;
    // Runs of text are never offered to the elements, even when they spell an element's name.
    const VBOX_JOB_ELEMENT* taken = is_tag ? parse_element(xp, log, observer) : nullptr;
    // After a value has been read the parser's token need not be the opening tag any more, so the
    // name comes from the table row.
    if (observer) observer->met(line, "vbox_job", taken ? taken->name : xp.token, is_tag, taken);
    if (!taken) {
      log_untaken_token(log, "VBOX_JOB::parse()", xp.token, is_tag, element_named(xp.token));
    }
  }
  // The input ended before the root's end tag. The members read so far stay in the record, so they
  // get the same check as after a complete reading.
  check_values();
  return ERR_XML_PARSE;
}
