// standin_client: plays the client for one job (see README.md).
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/filesys.h"
#include "tools/scaled_env/scaled_env.h"
#include "tools/standin_client/client_block.h"
#include "tools/standin_client/init_data.h"
#include "tools/standin_client/record.h"
#include "tools/standin_client/session.h"

namespace {

volatile int stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

void usage(const std::string& why) {
  fprintf(stderr,
          "standin_client: %s\nusage: standin_client --slot DIR [options] -- PROGRAM [ARGS...]\n"
          "(see tools/standin_client/README.md)\n",
          why.c_str());
}

bool parse_double(const char* s, double& out) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  if (end == s || *end || errno) return false;
  out = v;
  return true;
}

bool parse_int(const char* s, int& out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (end == s || *end || errno || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// A path that stays valid after the program changes into the slot.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return path;
  return std::string(cwd) + "/" + path;
}

// Everything the command line says.
struct Options {
  SessionConfig session;
  const char* record_path = nullptr;
  const char* init_data_path = nullptr;
  bool to_stdout = false;
  bool client_pid = false;
  bool no_init_data = false;
  bool keep_slot_files = false;
  std::vector<std::string> assignments;
  double speed = 1;
};

// "T:WHAT" of --at: false (after the usage message) when it does not read.
bool parse_timed_action(const std::string& timed, TimedAction& act) {
  size_t colon = timed.find(':');
  if (colon == std::string::npos || !parse_double(timed.substr(0, colon).c_str(), act.at)) {
    usage("bad --at: " + timed);
    return false;
  }
  act.what = timed.substr(colon + 1);
  static const char* const known[] = {"suspend",         "resume",          "quit",
                                      "abort",           "reread_app_info", "network_available",
                                      "network_suspend", "network_resume",  "cut_shared_file",
                                      "time_limit"};
  bool ok = act.what.compare(0, 4, "raw:") == 0;
  for (const char* k : known) ok = ok || act.what == k;
  if (!ok) usage("unknown message in --at: " + act.what);
  return ok;
}

// A number option's value: false (after the usage message) when it does not
// read or `valid` refuses it.
template <typename T, typename Parse>
bool number_option(const char* option, const char* value, Parse parse, T& out,
                   bool (*valid)(T) = nullptr) {
  if (parse(value, out) && (!valid || valid(out))) return true;
  usage(std::string("bad ") + option);
  return false;
}

// Options without a value: true when `a` is one (and applied).
bool flag_option(const std::string& a, Options& o) {
  if (a == "--stdout") o.to_stdout = true;
  else if (a == "--client-pid") o.client_pid = true;
  else if (a == "--no-init-data") o.no_init_data = true;
  else if (a == "--keep-slot-files") o.keep_slot_files = true;
  else if (a == "--dead") o.session.dead = true;
  else if (a == "--ignore-sigchld") o.session.ignore_sigchld = true;
  else return false;
  return true;
}

// Options with a value: 1 applied, 0 not such an option, -1 a bad value.
int value_option(const std::string& a, const char* v, Options& o) {
  SessionConfig& s = o.session;
  bool ok = true;
  if (a == "--slot") s.slot = absolute(v);
  else if (a == "--record") o.record_path = v;
  else if (a == "--init-data") o.init_data_path = v;
  else if (a == "--set") o.assignments.push_back(v);
  else if (a == "--heartbeat") s.heartbeat = v;
  else if (a == "--at") {
    TimedAction act;
    ok = parse_timed_action(v, act);
    if (ok) s.actions.push_back(act);
  } else if (a == "--from-fraction") {
    ok = number_option<double>("--from-fraction", v, parse_double, s.clock_fraction,
                               [](double f) { return f >= 0; });
  } else if (a == "--from-log") {
    s.clock_log = v;
    ok = *v != '\0';
  } else if (a == "--from-gone") {
    s.clock_gone = v;
    ok = *v != '\0';
  } else if (a == "--take-status-after") {
    ok = number_option<double>("--take-status-after", v, parse_double, s.take_status_after);
  } else if (a == "--upload-result") {
    ok = number_option<int>("--upload-result", v, parse_int, s.upload_result);
  } else if (a == "--upload-delay") {
    ok = number_option<double>("--upload-delay", v, parse_double, s.upload_delay,
                               [](double f) { return f >= 0; });
  } else if (a == "--take-notices-every") {
    ok = number_option<double>("--take-notices-every", v, parse_double, s.notice_interval,
                               [](double f) { return f >= 0; });
  } else if (a == "--busy-until") {
    ok = number_option<double>("--busy-until", v, parse_double, s.busy_until,
                               [](double f) { return f >= 0; });
  } else if (a == "--speed") {
    ok = number_option<double>("--speed", v, parse_double, o.speed,
                               [](double f) { return f > 0; });
  } else if (a == "--time-limit") {
    ok = number_option<double>("--time-limit", v, parse_double, s.time_limit);
  } else {
    return 0;
  }
  return ok ? 1 : -1;
}

// Reads the command line into `o`: false (after the usage message) when it
// is not one the stand-in takes.
bool parse_command_line(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      i++;
      break;
    }
    if (flag_option(a, o)) continue;
    int r = i + 1 < argc ? value_option(a, argv[i + 1], o) : 0;
    if (r < 0) return false;
    if (r == 0) {
      usage((i + 1 < argc ? "unknown option: " : "missing value or unknown option: ") + a);
      return false;
    }
    i++;
  }
  SessionConfig& s = o.session;
  for (; i < argc; i++) s.argv.push_back(argv[i]);
  if (s.slot.empty() || s.argv.empty()) {
    usage("--slot and a program are required");
    return false;
  }
  if (s.argv[0].find('/') != std::string::npos) s.argv[0] = absolute(s.argv[0]);
  // Actions run in time order; equal times keep the order given.
  for (size_t a = 1; a < s.actions.size(); a++) {
    for (size_t b = a; b > 0 && s.actions[b - 1].at > s.actions[b].at; b--) {
      std::swap(s.actions[b - 1], s.actions[b]);
    }
  }
  return true;
}

// Writes "init_data.xml" into the slot (unless the options say not to):
// false, after a message, when it cannot be made.
bool write_init_data(const Options& o) {
  const std::string path = o.session.slot + "/init_data.xml";
  if (o.no_init_data || (o.keep_slot_files && quarn_file_exists(path.c_str()))) return true;
  standin::InitDataDocument doc;
  if (o.init_data_path) {
    std::string text, error;
    if (read_file_string(o.init_data_path, text) != 0 || !doc.merge(text, error)) {
      fprintf(stderr, "standin_client: can't read init data %s\n", o.init_data_path);
      return false;
    }
  }
  for (const std::string& s : o.assignments) {
    if (!doc.set_field(s)) {
      usage("bad --set: " + s);
      return false;
    }
  }
  // The block is always the slot's file.
  doc.set_raw("shm_key", "-1");
  if (o.client_pid) doc.set_raw("client_pid", std::to_string(getpid()));
  FILE* f = fopen(path.c_str(), "w");
  bool ok = f && fputs(doc.text().c_str(), f) >= 0;
  if (f && fclose(f) != 0) ok = false;
  if (!ok) fprintf(stderr, "standin_client: can't write %s\n", path.c_str());
  return ok;
}

void catch_stop_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_command_line(argc, argv, o)) return 2;
  // A faster clock for every time of the stand-in (ticks, heartbeats, --at,
  // the time limit, the record), to run beside a program on the same clock.
  static ScaledEnv scaled(o.speed);
  if (o.speed != 1) install_env(&scaled);
  EventRecord record;
  if (!record.open(o.record_path, o.to_stdout || !o.record_path)) {
    fprintf(stderr, "standin_client: can't open record %s\n", o.record_path);
    return 2;
  }
  const std::string& slot = o.session.slot;
  if (mkdir(slot.c_str(), 0775) != 0 && errno != EEXIST) {
    fprintf(stderr, "standin_client: can't create slot %s\n", slot.c_str());
    return 2;
  }
  if (!write_init_data(o)) return 2;
  standin::ClientBlock block;
  const std::string mmap_path = slot + "/quarn_mmap_file";
  if (!block.create(mmap_path, o.keep_slot_files)) {
    fprintf(stderr, "standin_client: can't prepare the shared block %s\n", mmap_path.c_str());
    return 2;
  }
  catch_stop_signals();
  return run_session(o.session, block, record, &stop_requested);
}
