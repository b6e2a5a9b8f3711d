/*
 * Builds the Config that a command works from, out of a line-based text file plus the environment.
 * load_config takes the first word of a line as the directive and passes the remainder to
 * vm_process_directive, parse_event, parse_fault or its own chain of keys. The parsers eat their
 * input word by word through take_word, so the order of those calls is the order of the fields on
 * the line. A refused line does not stop the load: it is collected in problems and reading goes
 * on.
 */
#include "config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "util.h"

namespace standin {

std::string expand_escapes(const std::string& s) { return unescape_field(s); }

// The defaults are set first because sscanf writes only the fields it matches: "7.0" gives 7, 0
// and leaves build at 50. The search for 'r' runs from the end, so "7.0.8_Ubuntur1234" still
// yields revision 1234.
void version_numbers(const Config& c, int& major, int& minor, int& build, std::string& revision) {
  major = 6, minor = 1, build = 50, revision = "161033";
  std::sscanf(c.version.c_str(), "%d.%d.%d", &major, &minor, &build);
  size_t r = c.version.rfind('r');
  if (r != std::string::npos && is_number(c.version.substr(r + 1)))
    revision = c.version.substr(r + 1);
}

namespace {

// Splits off the first blank-separated word of rest.
std::string take_word(std::string& rest) {
  rest = trim(rest);
  size_t sp = rest.find_first_of(" \t");
  std::string w = rest.substr(0, sp);
  // With no blank left, sp is npos: the substr above took the whole string, and rest becomes
  // empty.
  rest = sp == std::string::npos ? "" : trim(rest.substr(sp));
  return w;
}

// Example: "2 code 1 -- list vms" gives times 2, action "code", argument "1" and the words "list"
// and "vms". A count of "*" is stored as -1.
bool parse_fault(std::string rest, FaultRule& rule) {
  size_t sep = rest.find(" -- ");
  if (sep == std::string::npos) return false;
  std::string head = rest.substr(0, sep);
  std::string tail = rest.substr(sep + 4);
  std::string times = take_word(head);
  if (times == "*")
    rule.times = -1;
  else if (is_number(times))
    rule.times = std::atoi(times.c_str());
  else
    return false;
  rule.action = take_word(head);
  rule.argument = trim(head);
  if (rule.action != "code" && rule.action != "hang" && rule.action != "output" &&
      rule.action != "silent" && rule.action != "hold_output")
    return false;
  while (!trim(tail).empty()) rule.words.push_back(take_word(tail));
  return !rule.words.empty();
}

bool parse_event(std::string rest, ScenarioEvent& ev) {
  std::string at = take_word(rest);
  char* end = nullptr;
  ev.at = std::strtod(at.c_str(), &end);
  // strtod accepts a numeric prefix, so the end check is what refuses "5s"; an empty word would
  // pass that check and needs its own test.
  if (at.empty() || *end != '\0') return false;
  ev.action = take_word(rest);
  if (ev.action == "file" || ev.action == "append") {
    ev.name = take_word(rest);
    if (ev.name.empty()) return false;
  } else if (ev.action != "log" && ev.action != "vboxlog" && ev.action != "floppy_reply" &&
             ev.action != "poweroff" && ev.action != "savestate" &&
             ev.action != "crash" && ev.action != "guru") {
    return false;
  }
  // Escapes are expanded last, so what they produce is not split into words.
  ev.text = expand_escapes(rest);
  return true;
}

// The directives of the VM process's own behaviour: true when `key` is one
// (applied to `c`; `ok` false when its value is not one it takes).
bool vm_process_directive(const std::string& key, std::string rest, Config& c, bool& ok) {
  // `rest` is a copy, so taking words here leaves the caller's text whole. Numbers go through
  // atof, which turns text that is not a number into 0 without clearing `ok`.
  if (key == "vm_lifetime")
    c.vm_lifetime = std::atof(rest.c_str());
  else if (key == "vm_cpu")
    c.vm_cpu = std::min(1.0, std::max(0.0, std::atof(rest.c_str())));
  else if (key == "vm_boot")
    c.vm_boot = std::max(0.0, std::atof(rest.c_str()));
  else if (key == "vm_nopid")
    c.vm_nopid = true;
  else if (key == "vm_ignore_poweroff")
    c.vm_ignore_poweroff = true;
  else if (key == "watch_pid")
    c.watch_pid = std::atol(rest.c_str());
  else if (key == "state_answer_lag")
    c.state_answer_lag = std::max(0.0, std::atof(rest.c_str()));
  else if (key == "state_lines") {
    c.state_lines = take_word(rest);
    c.state_lines_delay = std::max(0.0, std::atof(rest.c_str()));
    ok = c.state_lines == "all" || c.state_lines == "none" || c.state_lines == "late";
  } else
    return false;
  return true;
}

}  // namespace

Config load_config(const std::string& home) {
  Config c;
  const char* env = std::getenv("VBOXSTANDIN_CONF");
  std::string path = env && *env ? std::string(env) : home + "/standin.conf";
  std::string data;
  if (read_file(path, data)) {
    std::istringstream in(data);
    std::string line;
    while (std::getline(in, line)) {
      std::string rest = trim(line);
      if (rest.empty() || rest[0] == '#') continue;
      std::string key = take_word(rest);
      bool ok = true;
      // A known key with a bad value still returns true, so the line goes to problems without
      // being tried against the keys below.
      if (vm_process_directive(key, rest, c, ok)) {
        // applied there
      } else if (key == "version")
        c.version = rest;
      else if (key == "version_warning") {
        if (rest == "vboxdrv")
          c.warn_vboxdrv = true;
        else if (rest == "libxml")
          c.warn_libxml = true;
        else
          ok = false;
      } else if (key == "hostinfo_file")
        c.hostinfo_file = rest;
      else if (key == "extpack") {
        c.extpack = rest;
        ok = rest == "none" || rest == "old" || rest == "new";
      } else if (key == "guest_additions")
        c.guest_additions = rest;
      else if (key == "bridgedifs_file")
        c.bridgedifs_file = rest;
      else if (key == "net_rate")
        c.net_rate = std::atof(rest.c_str());
      else if (key == "real_guest") {
        c.real_guest = rest.empty() ? rest : absolute_path(rest);
        ok = !rest.empty();
      } else if (key == "start_failure") {
        c.start_failure = take_word(rest);
        c.start_failure_in_startvm = take_word(rest) == "startvm";
        // "exited" counts only after "startvm": "X startvm exited" sets both flags, "X exited"
        // neither.
        c.start_failure_exited = c.start_failure_in_startvm && trim(rest) == "exited";
        ok = !c.start_failure.empty();
      } else if (key == "at") {
        ScenarioEvent ev;
        ok = parse_event(rest, ev);
        if (ok) c.scenario.push_back(ev);
      } else if (key == "fault") {
        FaultRule rule;
        ok = parse_fault(rest, rule);
        rule.text = trim(line);
        if (ok) c.faults.push_back(rule);
      } else {
        ok = false;
      }
      if (!ok) c.problems.push_back(line);
    }
  }
  // Read after the file, so a non-empty variable overrides a watch_pid directive.
  const char* watch = std::getenv("VBOXSTANDIN_WATCH_PID");
  if (watch && *watch) c.watch_pid = std::atol(watch);
  // Events may be listed in any order; the stable sort keeps file order for those with equal
  // times.
  std::stable_sort(c.scenario.begin(), c.scenario.end(),
                   [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.at < b.at; });
  return c;
}

}  // namespace standin
