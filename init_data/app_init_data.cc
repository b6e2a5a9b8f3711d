/*
 * Reads and writes the app_init_data XML document and manages the lifetime of the record that
 * holds its contents. Reading resets the record, then sends each tag to an owned copy of the
 * project preferences, to the parser of a nested host, proxy or global preference record, or to a
 * flat chain of simple fields. Writing prints the elements in a fixed order, which the reader does
 * not depend on. The record owns one raw heap string, project_preferences, so construction must
 * null it before anything may free it, and copying must duplicate it.
 */
#include "init_data/app_init_data.h"

#include <stdlib.h>
#include <string.h>

#include "support/error_numbers.h"
#include "support/repeat_log.h"
#include "support/str_util.h"
#include "support/util.h"
#include "support/xml_parser.h"
#include "support/xml_util.h"

namespace {

const char kProjectPrefsStart[] = "<project_preferences>";

// Offers the parser's current tag to fields one by one and remembers
// whether the tag named one of them, so that a field whose value failed to
// read (its value, or even its end tag, already consumed) is not skipped as
// an unknown element: that skip would run on to the end of the document.
struct FieldReader {
  XML_PARSER& xp;
  // Set by names() and never reset, so a reader serves for one tag only; parse_init_data_file
  // makes a new one for each.
  bool known = false;

  // Matches a tag with or without a trailing slash: for the name slot, the tokens "slot" and
  // "slot/" match, while "slots" and "/slot" do not. The byte at n is looked at only after the
  // first n bytes have matched, so the test stays inside the token.
  bool names(const char* name) {
    size_t n = strlen(name);
    const char* t = xp.token;
    if (strncmp(t, name, n) != 0) return false;
    bool match = t[n] == '\0' || (t[n] == '/' && t[n + 1] == '\0');
    if (match) known = true;
    return match;
  }
  // The name test comes first, so the parser reads a value only for the matching tag. False
  // therefore means either another tag or a value that failed to read, and known tells the two
  // apart.
  bool i(const char* name, int& v) { return names(name) && xp.parse_int(name, v); }
  bool d(const char* name, double& v) { return names(name) && xp.parse_double(name, v); }
  bool b(const char* name, bool& v) { return names(name) && xp.parse_bool(name, v); }
  template <size_t N>
  bool s(const char* name, char (&buf)[N]) {
    return names(name) && xp.parse_str(name, buf, static_cast<int>(N));
  }
};

// The chain stops at the first field that reads successfully, so one call accepts at most one
// field. A new simple field needs an entry here as well as in clear(), copy() and
// write_init_data_file.
bool parse_field(FieldReader& r, APP_INIT_DATA& aid) {
  return r.i("major_version", aid.major_version) || r.i("minor_version", aid.minor_version) ||
         r.i("release", aid.release) || r.i("app_version", aid.app_version) ||
         r.s("app_name", aid.app_name) || r.s("symstore", aid.symstore) ||
         r.s("acct_mgr_url", aid.acct_mgr_url) || r.i("userid", aid.userid) ||
         r.i("teamid", aid.teamid) || r.i("hostid", aid.hostid) ||
         r.s("project_dir", aid.project_dir) || r.s("quarn_dir", aid.quarn_dir) ||
         r.s("wu_name", aid.wu_name) || r.s("result_name", aid.result_name) ||
         r.s("authenticator", aid.authenticator) || r.i("slot", aid.slot) ||
         r.i("client_pid", aid.client_pid) || r.d("user_total_credit", aid.user_total_credit) ||
         r.d("user_expavg_credit", aid.user_expavg_credit) ||
         r.d("host_total_credit", aid.host_total_credit) ||
         r.d("host_expavg_credit", aid.host_expavg_credit) ||
         r.d("resource_share_fraction", aid.resource_share_fraction) ||
         r.d("starting_elapsed_time", aid.starting_elapsed_time) ||
         r.b("using_sandbox", aid.using_sandbox) ||
         r.b("vm_extensions_disabled", aid.vm_extensions_disabled) ||
         r.d("rsc_fpops_est", aid.rsc_fpops_est) || r.d("rsc_fpops_bound", aid.rsc_fpops_bound) ||
         r.d("rsc_memory_bound", aid.rsc_memory_bound) ||
         r.d("rsc_disk_bound", aid.rsc_disk_bound) ||
         r.d("computation_deadline", aid.computation_deadline) ||
         r.d("fraction_done_start", aid.fraction_done_start) ||
         r.d("fraction_done_end", aid.fraction_done_end) || r.s("gpu_type", aid.gpu_type) ||
         r.i("gpu_device_num", aid.gpu_device_num) ||
         r.i("gpu_opencl_dev_index", aid.gpu_opencl_dev_index) || r.d("gpu_usage", aid.gpu_usage) ||
         r.d("ncpus", aid.ncpus) || r.b("vbox_window", aid.vbox_window) ||
         r.d("checkpoint_period", aid.checkpoint_period) || r.i("shm_key", aid.shm_key) ||
         r.d("wu_cpu_time", aid.wu_cpu_time);
}

// An empty text writes no element. The reader clears the record first, so a missing element comes
// back as the same empty text.
void write_if_set(MIOFILE& out, const char* tag, const char* text) {
  if (text[0]) out.printf("<%s>%s</%s>\n", tag, text, tag);
}

void write_escaped_if_set(MIOFILE& out, const char* tag, const char* text) {
  if (!text[0]) return;
  char buf[2048];
  xml_escape(text, buf, sizeof(buf));
  out.printf("<%s>%s</%s>\n", tag, buf, tag);
}

// The project preferences, when there are any. The reader keeps the element
// whole: its start tag and a newline, then the rest of the start tag's line
// and the lines after it. Such a text goes out with that first newline taken
// back, so that reading it again gives the same text instead of one more
// wrapping element or one more blank line per round.
void write_project_preferences(MIOFILE& out, const char* text) {
  if (!text || !text[0]) return;
  const size_t start_len = strlen(kProjectPrefsStart);
  // The newline is tested together with the tag because exactly that one character is dropped:
  // output resumes at offset 22, after 21 characters of tag and the newline. The end tag is
  // already part of such a text, while the other branch has to add it.
  if (strncmp(text, kProjectPrefsStart, start_len) == 0 && text[start_len] == '\n') {
    out.printf("%s%s", kProjectPrefsStart, text + start_len + 1);
  } else {
    out.printf("%s\n%s</project_preferences>\n", kProjectPrefsStart, text);
  }
}

}  // namespace

// clear() leaves project_preferences alone, so the pointer is set to null first; otherwise the
// first copy or parse would free an undefined address.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

// copy() frees the old string before it duplicates the new one, so the pointer must be null by
// then.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& a) : project_preferences(nullptr) {
  clear();
  copy(a);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
  copy(a);
  return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
  free(project_preferences);
  project_preferences = nullptr;
}

void APP_INIT_DATA::clear() {
  major_version = minor_version = release = app_version = 0;
  app_name[0] = symstore[0] = acct_mgr_url[0] = '\0';
  userid = teamid = hostid = 0;
  user_name[0] = team_name[0] = project_dir[0] = '\0';
  quarn_dir[0] = wu_name[0] = result_name[0] = authenticator[0] = '\0';
  slot = 0;
  client_pid = 0;
  user_total_credit = user_expavg_credit = 0;
  host_total_credit = host_expavg_credit = 0;
  resource_share_fraction = 0;
  host_info.clear();
  proxy_info.clear();
  global_preferences = GLOBAL_PREFS();
  starting_elapsed_time = 0;
  using_sandbox = false;
  vm_extensions_disabled = false;
  rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
  computation_deadline = 0;
  fraction_done_start = fraction_done_end = 0;
  gpu_type[0] = '\0';
  // Zero is itself a usable device number, so the unset state has to be negative.
  gpu_device_num = -1;
  gpu_opencl_dev_index = -1;
  gpu_usage = 0;
  ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
}

// Copies field by field, so a field added to the struct must be added here too, or the copy
// constructor and assignment will lose it. Unlike clear(), this includes app_file_names.
void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
  // Without this test the free below would release the very string that is about to be duplicated.
  if (this == &a) return;
  major_version = a.major_version;
  minor_version = a.minor_version;
  release = a.release;
  app_version = a.app_version;
  memcpy(app_name, a.app_name, sizeof(app_name));
  memcpy(symstore, a.symstore, sizeof(symstore));
  memcpy(acct_mgr_url, a.acct_mgr_url, sizeof(acct_mgr_url));
  free(project_preferences);
  // If strdup runs out of memory the result is null, which reads as having no project preferences.
  project_preferences = a.project_preferences ? strdup(a.project_preferences) : nullptr;
  userid = a.userid;
  teamid = a.teamid;
  hostid = a.hostid;
  memcpy(user_name, a.user_name, sizeof(user_name));
  memcpy(team_name, a.team_name, sizeof(team_name));
  memcpy(project_dir, a.project_dir, sizeof(project_dir));
  memcpy(quarn_dir, a.quarn_dir, sizeof(quarn_dir));
  memcpy(wu_name, a.wu_name, sizeof(wu_name));
  memcpy(result_name, a.result_name, sizeof(result_name));
  memcpy(authenticator, a.authenticator, sizeof(authenticator));
  slot = a.slot;
  client_pid = a.client_pid;
  user_total_credit = a.user_total_credit;
  user_expavg_credit = a.user_expavg_credit;
  host_total_credit = a.host_total_credit;
  host_expavg_credit = a.host_expavg_credit;
  resource_share_fraction = a.resource_share_fraction;
  host_info = a.host_info;
  proxy_info = a.proxy_info;
  global_preferences = a.global_preferences;
  starting_elapsed_time = a.starting_elapsed_time;
  using_sandbox = a.using_sandbox;
  vm_extensions_disabled = a.vm_extensions_disabled;
  rsc_fpops_est = a.rsc_fpops_est;
  rsc_fpops_bound = a.rsc_fpops_bound;
  rsc_memory_bound = a.rsc_memory_bound;
  rsc_disk_bound = a.rsc_disk_bound;
  computation_deadline = a.computation_deadline;
  fraction_done_start = a.fraction_done_start;
  fraction_done_end = a.fraction_done_end;
  memcpy(gpu_type, a.gpu_type, sizeof(gpu_type));
  gpu_device_num = a.gpu_device_num;
  gpu_opencl_dev_index = a.gpu_opencl_dev_index;
  gpu_usage = a.gpu_usage;
  ncpus = a.ncpus;
  vbox_window = a.vbox_window;
  app_file_names = a.app_file_names;
  checkpoint_period = a.checkpoint_period;
  shm_key = a.shm_key;
  wu_cpu_time = a.wu_cpu_time;
}

// Handles the root element, then one child per turn of the loop. `aid` must be a constructed
// record, since its old preference string is freed. With no start tag the function returns before
// the reset and leaves the record untouched.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  if (!xp.parse_start("app_init_data")) {
    fprintf(stderr, "%s: no start tag in app init data\n", time_to_string(dtime()));
    return ERR_XML_PARSE;
  }
  // clear() does not release this string, so it is done by hand, and the pointer is nulled because
  // a document without the element must leave no dangling value.
  free(aid.project_preferences);
  aid.project_preferences = nullptr;
  aid.clear();
  // clear() sets both ends to 0, an empty range; a document that gives neither bound means the
  // whole range from 0 to 1.
  aid.fraction_done_start = 0;
  aid.fraction_done_end = 1.0;

  REPEAT_LOG unexpected(32, timed_stderr_line);  // any number of them: counted
  while (!xp.next_token()) {
    // Text is dealt with first, so the name comparisons below see tags only.
    if (!xp.token_is_tag) {
      unexpected.msg("unexpected text in init_data.xml: %s", xp.token);
      continue;
    }
    if (xp.token_equals("/app_init_data")) return 0;
    if (xp.token_equals("project_preferences")) {
      // A second element replaces the first.
      free(aid.project_preferences);
      aid.project_preferences = nullptr;
      // The copy is read from f itself, not through the parser, so it continues where the parser
      // has left the stream.
      int retval = dup_element(f, "project_preferences", &aid.project_preferences);
      if (retval) return retval;
      continue;
    }
    if (xp.token_equals("global_preferences")) {
      bool venue_found;
      GLOBAL_PREFS_MASK mask;
      int retval = aid.global_preferences.parse(xp, "", venue_found, mask);
      if (retval) return retval;
      continue;
    }
    if (xp.token_equals("host_info")) {
      aid.host_info.parse(xp);
      continue;
    }
    if (xp.token_equals("proxy_info")) {
      aid.proxy_info.parse(xp);
      continue;
    }
    // Read here rather than through parse_field because the writer escapes this text, so it has to
    // be unescaped in place afterwards.
    if (xp.parse_str("user_name", aid.user_name, sizeof(aid.user_name))) {
      xml_unescape(aid.user_name);
      continue;
    }
    if (xp.parse_str("team_name", aid.team_name, sizeof(aid.team_name))) {
      xml_unescape(aid.team_name);
      continue;
    }
    FieldReader reader{xp};
    if (parse_field(reader, aid)) continue;
    // A known field with a bad value is passed over. The two name fields were tried without the
    // reader, so they are compared directly.
    if (reader.known || xp.token_equals("user_name") || xp.token_equals("team_name")) continue;
    // Only tags that no branch knows get here, app_file among them.
    xp.skip_unexpected(xp.token, false, "parse_init_data_file");
  }
  fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_string(dtime()));
  return ERR_XML_PARSE;
}

// Doubles go out with %f and so keep six decimals: 0.1234567 is written as 0.123457.
int write_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  MIOFILE out;
  out.init_file(f);
  out.printf(
      "<app_init_data>\n"
      "<major_version>%d</major_version>\n"
      "<minor_version>%d</minor_version>\n"
      "<release>%d</release>\n"
      "<app_version>%d</app_version>\n"
      "<userid>%d</userid>\n"
      "<teamid>%d</teamid>\n"
      "<hostid>%d</hostid>\n",
      aid.major_version, aid.minor_version, aid.release, aid.app_version, aid.userid, aid.teamid,
      aid.hostid);
  write_if_set(out, "app_name", aid.app_name);
  write_if_set(out, "symstore", aid.symstore);
  write_if_set(out, "acct_mgr_url", aid.acct_mgr_url);
  write_project_preferences(out, aid.project_preferences);
  write_escaped_if_set(out, "team_name", aid.team_name);
  write_escaped_if_set(out, "user_name", aid.user_name);
  write_if_set(out, "project_dir", aid.project_dir);
  write_if_set(out, "quarn_dir", aid.quarn_dir);
  write_if_set(out, "authenticator", aid.authenticator);
  write_if_set(out, "wu_name", aid.wu_name);
  write_if_set(out, "result_name", aid.result_name);
  // The format and the argument list run in parallel, so an element added to one needs its value
  // at the same position in the other.
  out.printf(
      "<shm_key>%d</shm_key>\n"
      "<slot>%d</slot>\n"
      "<client_pid>%d</client_pid>\n"
      "<wu_cpu_time>%f</wu_cpu_time>\n"
      "<starting_elapsed_time>%f</starting_elapsed_time>\n"
      "<using_sandbox>%d</using_sandbox>\n"
      "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
      "<user_total_credit>%f</user_total_credit>\n"
      "<user_expavg_credit>%f</user_expavg_credit>\n"
      "<host_total_credit>%f</host_total_credit>\n"
      "<host_expavg_credit>%f</host_expavg_credit>\n"
      "<resource_share_fraction>%f</resource_share_fraction>\n"
      "<checkpoint_period>%f</checkpoint_period>\n"
      "<fraction_done_start>%f</fraction_done_start>\n"
      "<fraction_done_end>%f</fraction_done_end>\n"
      "<gpu_type>%s</gpu_type>\n"
      "<gpu_device_num>%d</gpu_device_num>\n"
      "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
      "<gpu_usage>%f</gpu_usage>\n"
      "<ncpus>%f</ncpus>\n"
      "<rsc_fpops_est>%f</rsc_fpops_est>\n"
      "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
      "<rsc_memory_bound>%f</rsc_memory_bound>\n"
      "<rsc_disk_bound>%f</rsc_disk_bound>\n"
      "<computation_deadline>%f</computation_deadline>\n"
      "<vbox_window>%d</vbox_window>\n",
      aid.shm_key, aid.slot, aid.client_pid, aid.wu_cpu_time, aid.starting_elapsed_time,
      aid.using_sandbox ? 1 : 0, aid.vm_extensions_disabled ? 1 : 0, aid.user_total_credit,
      aid.user_expavg_credit, aid.host_total_credit, aid.host_expavg_credit,
      aid.resource_share_fraction, aid.checkpoint_period, aid.fraction_done_start,
      aid.fraction_done_end, aid.gpu_type, aid.gpu_device_num, aid.gpu_opencl_dev_index,
      aid.gpu_usage, aid.ncpus, aid.rsc_fpops_est, aid.rsc_fpops_bound, aid.rsc_memory_bound,
      aid.rsc_disk_bound, aid.computation_deadline, aid.vbox_window ? 1 : 0);
  aid.host_info.write(out, true, true);
  aid.proxy_info.write(out);
  aid.global_preferences.write(out);
  for (const std::string& name : aid.app_file_names) {
    out.printf("<app_file>%s</app_file>\n", name.c_str());
  }
  out.printf("</app_init_data>\n");
  return 0;
}
