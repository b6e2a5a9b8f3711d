/*
 * Builds the XML record that describes a job to a program, as an ordered list of elements held as
 * finished text beside their names. A document starts from the sample elements, merge() lays the
 * elements of a given text over them, set_field() and set_raw() set single values, and text()
 * wraps the list in its root element. Order matters: a merge() made after a setting can replace it
 * or add a second element of that name. The scanning helpers only find where elements begin and
 * end; they do not validate XML.
 */
#include "tools/standin_client/init_data.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>

namespace standin {

namespace {

// A client's record for an anonymous job, in the order a client writes it.
// The GPU numbers are -1 (no device); everything else is 0.
const char* const kSampleElements[][2] = {
    {"major_version", "0"},
    {"minor_version", "0"},
    {"release", "0"},
    {"app_version", "0"},
    {"userid", "0"},
    {"teamid", "0"},
    {"hostid", "0"},
    {"shm_key", "-1"},
    {"slot", "0"},
    {"client_pid", "0"},
    {"wu_cpu_time", "0.000000"},
    {"starting_elapsed_time", "0.000000"},
    {"using_sandbox", "0"},
    {"vm_extensions_disabled", "0"},
    {"user_total_credit", "0.000000"},
    {"user_expavg_credit", "0.000000"},
    {"host_total_credit", "0.000000"},
    {"host_expavg_credit", "0.000000"},
    {"resource_share_fraction", "0.000000"},
    {"checkpoint_period", "0.000000"},
    {"fraction_done_start", "0.000000"},
    {"fraction_done_end", "0.000000"},
    {"gpu_type", ""},
    {"gpu_device_num", "-1"},
    {"gpu_opencl_dev_index", "-1"},
    {"gpu_usage", "0.000000"},
    {"ncpus", "0.000000"},
    {"rsc_fpops_est", "0.000000"},
    {"rsc_fpops_bound", "0.000000"},
    {"rsc_memory_bound", "0.000000"},
    {"rsc_disk_bound", "0.000000"},
    {"computation_deadline", "0.000000"},
    {"vbox_window", "0"},
};

// Decides how set_field() checks a value and in which form it is written.
enum class Kind { kInt, kDouble, kText, kFlag };

struct Field {
  const char* name;
  Kind kind;
};

// The fields that --set takes.
const Field kSettable[] = {
    {"client_pid", Kind::kInt},
    {"slot", Kind::kInt},
    {"userid", Kind::kInt},
    {"teamid", Kind::kInt},
    {"hostid", Kind::kInt},
    {"app_version", Kind::kInt},
    {"checkpoint_period", Kind::kDouble},
    {"wu_cpu_time", Kind::kDouble},
    {"starting_elapsed_time", Kind::kDouble},
    {"fraction_done_start", Kind::kDouble},
    {"fraction_done_end", Kind::kDouble},
    {"ncpus", Kind::kDouble},
    {"rsc_fpops_est", Kind::kDouble},
    {"rsc_memory_bound", Kind::kDouble},
    {"computation_deadline", Kind::kDouble},
    {"user_total_credit", Kind::kDouble},
    {"host_total_credit", Kind::kDouble},
    {"vbox_window", Kind::kFlag},
    {"app_name", Kind::kText},
    {"user_name", Kind::kText},
    {"team_name", Kind::kText},
    {"project_dir", Kind::kText},
    {"quarn_dir", Kind::kText},
    {"wu_name", Kind::kText},
    {"result_name", Kind::kText},
    {"authenticator", Kind::kText},
};

// The value goes in as it stands, so text that may hold markup has to pass through xml_escaped()
// first.
std::string element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

// Works in one pass over the input, so the '&' of an entity just added is not escaped again: "R&D
// <x>" becomes "R&amp;D &lt;x&gt;".
std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

bool int_text(const char* s, std::string& out) {
  char* end = nullptr;
  // strtol sets errno only on failure, so an old value must be cleared before the test below.
  errno = 0;
  long v = strtol(s, &end, 10);
  // Refuses an empty value, trailing characters such as "12x", and numbers beyond long. The int
  // limits matter where long is wider than int.
  if (end == s || *end || errno || v < INT_MIN || v > INT_MAX) return false;
  // Writing the number afresh normalises it: "007" becomes "7" and "+5" becomes "5".
  out = std::to_string(v);
  return true;
}

bool double_text(const char* s, std::string& out) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  if (end == s || *end || errno) return false;
  char buf[64];
  // Six decimals, the form of the sample's own values: "1.5" becomes "1.500000".
  snprintf(buf, sizeof(buf), "%f", v);
  out = buf;
  return true;
}

// The name of the tag that starts at `body[pos]` ('<' there).
std::string tag_name(const std::string& body, size_t pos) {
  // Stopping at '/' as well makes "<slot/>" give "slot".
  size_t end = body.find_first_of(" \t\r\n/>", pos + 1);
  return body.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
}

// Where the element starting at `pos` ends (one past its last byte), with
// nested elements of the same name counted; npos when it never ends.
size_t element_end(const std::string& body, size_t pos, const std::string& name) {
  size_t gt = body.find('>', pos);
  if (gt == std::string::npos) return gt;
  // A self-closing element has no closing tag to look for, so it ends at its own '>'.
  if (body[gt - 1] == '/') return gt + 1;
  const std::string open = "<" + name, close = "</" + name + ">";
  int depth = 1;
  size_t at = gt + 1;
  // Each round moves past the nearer of the next opening and closing tag. For
  // <pref><pref></pref></pref> the depth goes 1, 2, 1, 0, and the end is after the second closing
  // tag.
  while (depth > 0) {
    size_t next_close = body.find(close, at);
    if (next_close == std::string::npos) return next_close;
    size_t next_open = body.find(open, at);
    // The search text has no '>', so looking for "<app" also hits "<app_name>"; comparing the
    // whole name rules that out. With no opening left, next_open is npos, the largest value, and
    // the first test fails.
    bool nested = next_open < next_close && tag_name(body, next_open) == name;
    if (nested) {
      size_t open_gt = body.find('>', next_open);
      // A self-closing one inside adds no depth, since no closing tag will follow to take it off
      // again.
      if (open_gt != std::string::npos && body[open_gt - 1] != '/') depth++;
      at = next_open + open.size();
    } else {
      depth--;
      at = next_close + close.size();
    }
  }
  return at;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> top_level_elements(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while ((pos = body.find('<', pos)) != std::string::npos) {
    // Comments are tested before the other "<!" forms because they may contain '>' and end only at
    // "-->". One that never ends stops the scan.
    if (body.compare(pos, 4, "<!--") == 0) {
      size_t end = body.find("-->", pos);
      pos = end == std::string::npos ? body.size() : end + 3;
      continue;
    }
    if (body.compare(pos, 2, "<?") == 0 || body.compare(pos, 2, "<!") == 0 ||
        body.compare(pos, 2, "</") == 0) {
      size_t end = body.find('>', pos);
      pos = end == std::string::npos ? body.size() : end + 1;
      continue;
    }
    std::string name = tag_name(body, pos);
    size_t end = element_end(body, pos, name);
    // An element that never ends stops the scan without an error; those found before it are still
    // returned.
    if (end == std::string::npos) break;
    out.emplace_back(name, body.substr(pos, end - pos));
    // Going on from the element's end skips its children, which stay inside its text.
    pos = end;
  }
  return out;
}

InitDataDocument::InitDataDocument() {
  for (const auto& e : kSampleElements) elements_.emplace_back(e[0], element(e[0], e[1]));
}

// Replaces the first element of that name where it stands, which keeps the order, and appends when
// there is none.
void InitDataDocument::put(const std::string& name, const std::string& text) {
  for (auto& e : elements_) {
    if (e.first == name) {
      e.second = text;
      return;
    }
  }
  elements_.emplace_back(name, text);
}

bool InitDataDocument::merge(const std::string& text, std::string& error) {
  const std::string open = "<app_init_data>", close = "</app_init_data>";
  size_t start = text.find(open);
  // The last closing tag is taken, so the body runs to the outermost end. The order check below
  // keeps the length given to substr from wrapping round.
  size_t end = text.rfind(close);
  if (start == std::string::npos || end == std::string::npos || end < start) {
    error = "no <app_init_data> element";
    return false;
  }
  start += open.size();
  // An element the sample has is replaced once; every other element, and
  // repeats of one (app_file), are added as they stand.
  std::set<std::string> replaced;
  for (auto& e : top_level_elements(text.substr(start, end - start))) {
    bool in_sample = false;
    // Membership is judged by the sample table, not by elements_, which grows during the loop.
    for (const auto& s : kSampleElements) in_sample = in_sample || e.first == s[0];
    // insert() reports true only for a name's first occurrence in this text. Of two <slot>
    // elements, the first replaces the sample's and the second is appended.
    if (in_sample && replaced.insert(e.first).second) {
      put(e.first, e.second);
    } else {
      elements_.push_back(e);
    }
  }
  return true;
}

// Splits at the first '=', so a text value may itself contain one. False for a missing '=', an
// unknown name or a malformed number, with the document left unchanged.
bool InitDataDocument::set_field(const std::string& assignment) {
  size_t eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = assignment.substr(0, eq);
  const char* value = assignment.c_str() + eq + 1;
  for (const Field& f : kSettable) {
    if (name != f.name) continue;
    std::string text;
    switch (f.kind) {
      case Kind::kInt:
        if (!int_text(value, text)) return false;
        break;
      case Kind::kDouble:
        if (!double_text(value, text)) return false;
        break;
      case Kind::kFlag:
        if (!int_text(value, text)) return false;
        // int_text() has already normalised the number, so "00" arrives as "0" and gives 0, while
        // "-3" gives 1.
        text = text == "0" ? "0" : "1";
        break;
      case Kind::kText:
        text = xml_escaped(value);
        break;
    }
    set_raw(name, text);
    return true;
  }
  return false;
}

// The caller answers for `value` being valid XML content; nothing is escaped or checked, and the
// name need not be in kSettable.
void InitDataDocument::set_raw(const std::string& name, const std::string& value) {
  put(name, element(name, value));
}

std::string InitDataDocument::text() const {
  std::string out = "<app_init_data>\n";
  for (const auto& e : elements_) out += e.second + "\n";
  out += "</app_init_data>\n";
  return out;
}

}  // namespace standin
