// standin_client: plays the client for one job (see README.md).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/app_init_data.h"
#include "runtime/shmem.h"
#include "support/filesys.h"
#include "tools/scaled_env/scaled_env.h"
#include "tools/standin_client/record.h"
#include "tools/standin_client/session.h"

namespace {

volatile int stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

void usage(const char* why) {
  fprintf(stderr,
          "standin_client: %s\nusage: standin_client --slot DIR [options] -- PROGRAM [ARGS...]\n"
          "(see tools/standin_client/README.md)\n",
          why);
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
  long v = strtol(s, &end, 0);
  if (end == s || *end || errno || v < INT_MIN || v > INT_MAX) return false;
  out = (int)v;
  return true;
}

// Sets one init-data field from NAME=VALUE; false for an unknown name or a
// malformed number.
bool set_init_field(APP_INIT_DATA& aid, const std::string& assignment) {
  size_t eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  std::string name = assignment.substr(0, eq);
  const char* value = assignment.c_str() + eq + 1;
  struct IntField {
    const char* name;
    int* field;
  };
  struct DoubleField {
    const char* name;
    double* field;
  };
  struct TextField {
    const char* name;
    char* field;
    size_t size;
  };
  const IntField ints[] = {
      {"client_pid", &aid.client_pid}, {"slot", &aid.slot},     {"userid", &aid.userid},
      {"teamid", &aid.teamid},         {"hostid", &aid.hostid}, {"app_version", &aid.app_version},
  };
  const DoubleField doubles[] = {
      {"checkpoint_period", &aid.checkpoint_period},
      {"wu_cpu_time", &aid.wu_cpu_time},
      {"starting_elapsed_time", &aid.starting_elapsed_time},
      {"fraction_done_start", &aid.fraction_done_start},
      {"fraction_done_end", &aid.fraction_done_end},
      {"ncpus", &aid.ncpus},
      {"rsc_fpops_est", &aid.rsc_fpops_est},
      {"rsc_memory_bound", &aid.rsc_memory_bound},
      {"computation_deadline", &aid.computation_deadline},
      {"user_total_credit", &aid.user_total_credit},
      {"host_total_credit", &aid.host_total_credit},
  };
  const TextField texts[] = {
      {"app_name", aid.app_name, sizeof(aid.app_name)},
      {"user_name", aid.user_name, sizeof(aid.user_name)},
      {"team_name", aid.team_name, sizeof(aid.team_name)},
      {"project_dir", aid.project_dir, sizeof(aid.project_dir)},
      {"quarn_dir", aid.quarn_dir, sizeof(aid.quarn_dir)},
      {"wu_name", aid.wu_name, sizeof(aid.wu_name)},
      {"result_name", aid.result_name, sizeof(aid.result_name)},
      {"authenticator", aid.authenticator, sizeof(aid.authenticator)},
  };
  for (const IntField& f : ints) {
    if (name == f.name) return parse_int(value, *f.field);
  }
  for (const DoubleField& f : doubles) {
    if (name == f.name) return parse_double(value, *f.field);
  }
  for (const TextField& f : texts) {
    if (name == f.name) {
      snprintf(f.field, f.size, "%s", value);
      return true;
    }
  }
  if (name == "vbox_window") {
    int v = 0;
    if (!parse_int(value, v)) return false;
    aid.vbox_window = v != 0;
    return true;
  }
  return false;
}

// A path that stays valid after the program changes into the slot.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return path;
  return std::string(cwd) + "/" + path;
}

bool write_mmap_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
  if (fd < 0) return false;
  char zeros[SHM_BLOCK_SIZE];
  memset(zeros, 0, sizeof(zeros));
  bool ok = write(fd, zeros, sizeof(zeros)) == (ssize_t)sizeof(zeros);
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  SessionConfig cfg;
  APP_INIT_DATA aid;
  const char* record_path = nullptr;
  const char* init_data_path = nullptr;
  bool to_stdout = false, client_pid = false, no_init_data = false, keep_slot_files = false;
  std::vector<std::string> assignments;
  double speed = 1;

  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--") {
      i++;
      break;
    } else if (a == "--stdout") {
      to_stdout = true;
    } else if (a == "--client-pid") {
      client_pid = true;
    } else if (a == "--no-init-data") {
      no_init_data = true;
    } else if (a == "--keep-slot-files") {
      keep_slot_files = true;
    } else if (a == "--dead") {
      cfg.dead = true;
    } else if (!has_value) {
      usage(("missing value or unknown option: " + a).c_str());
      return 2;
    } else if (a == "--slot") {
      cfg.slot = absolute(argv[++i]);
    } else if (a == "--record") {
      record_path = argv[++i];
    } else if (a == "--init-data") {
      init_data_path = argv[++i];
    } else if (a == "--set") {
      assignments.push_back(argv[++i]);
    } else if (a == "--heartbeat") {
      cfg.heartbeat = argv[++i];
    } else if (a == "--at") {
      std::string timed = argv[++i];
      size_t colon = timed.find(':');
      TimedAction act;
      if (colon == std::string::npos || !parse_double(timed.substr(0, colon).c_str(), act.at)) {
        usage(("bad --at: " + timed).c_str());
        return 2;
      }
      act.what = timed.substr(colon + 1);
      static const char* const known[] = {"suspend",         "resume",          "quit",
                                          "abort",           "reread_app_info", "network_available",
                                          "network_suspend", "network_resume",  "cut_shared_file"};
      bool ok = act.what.compare(0, 4, "raw:") == 0;
      for (const char* k : known) ok = ok || act.what == k;
      if (!ok) {
        usage(("unknown message in --at: " + act.what).c_str());
        return 2;
      }
      cfg.actions.push_back(act);
    } else if (a == "--from-fraction") {
      if (!parse_double(argv[++i], cfg.clock_fraction) || cfg.clock_fraction < 0) {
        usage("bad --from-fraction");
        return 2;
      }
    } else if (a == "--take-status-after") {
      if (!parse_double(argv[++i], cfg.take_status_after)) {
        usage("bad --take-status-after");
        return 2;
      }
    } else if (a == "--upload-result") {
      if (!parse_int(argv[++i], cfg.upload_result)) {
        usage("bad --upload-result");
        return 2;
      }
    } else if (a == "--speed") {
      if (!parse_double(argv[++i], speed) || !(speed > 0)) {
        usage("bad --speed");
        return 2;
      }
    } else if (a == "--time-limit") {
      if (!parse_double(argv[++i], cfg.time_limit)) {
        usage("bad --time-limit");
        return 2;
      }
    } else {
      usage(("unknown option: " + a).c_str());
      return 2;
    }
  }
  for (; i < argc; i++) cfg.argv.push_back(argv[i]);
  if (cfg.slot.empty() || cfg.argv.empty()) {
    usage("--slot and a program are required");
    return 2;
  }
  if (cfg.argv[0].find('/') != std::string::npos) cfg.argv[0] = absolute(cfg.argv[0]);
  // Actions run in time order; equal times keep the order given.
  for (size_t a = 1; a < cfg.actions.size(); a++) {
    for (size_t b = a; b > 0 && cfg.actions[b - 1].at > cfg.actions[b].at; b--) {
      std::swap(cfg.actions[b - 1], cfg.actions[b]);
    }
  }

  // A faster clock for every time of the stand-in (ticks, heartbeats, --at,
  // the time limit, the record), to run beside a program on the same clock.
  static ScaledEnv scaled(speed);
  if (speed != 1) install_env(&scaled);
  EventRecord record;
  if (!record.open(record_path, to_stdout || !record_path)) {
    fprintf(stderr, "standin_client: can't open record %s\n", record_path);
    return 2;
  }
  if (mkdir(cfg.slot.c_str(), 0775) != 0 && errno != EEXIST) {
    fprintf(stderr, "standin_client: can't create slot %s\n", cfg.slot.c_str());
    return 2;
  }

  // The init data.
  if (init_data_path) {
    FILE* f = fopen(init_data_path, "r");
    if (!f || parse_init_data_file(f, aid) != 0) {
      fprintf(stderr, "standin_client: can't read init data %s\n", init_data_path);
      if (f) fclose(f);
      return 2;
    }
    fclose(f);
  }
  for (const std::string& s : assignments) {
    if (!set_init_field(aid, s)) {
      usage(("bad --set: " + s).c_str());
      return 2;
    }
  }
  aid.shm_key = -1;
  if (client_pid) aid.client_pid = (int)getpid();
  std::string init_path = cfg.slot + "/init_data.xml";
  if (!no_init_data && !(keep_slot_files && quarn_file_exists(init_path.c_str()))) {
    FILE* f = fopen(init_path.c_str(), "w");
    if (!f) {
      fprintf(stderr, "standin_client: can't write %s\n", init_path.c_str());
      return 2;
    }
    write_init_data_file(f, aid);
    fclose(f);
  }

  // The shared block.
  std::string mmap_path = cfg.slot + "/quarn_mmap_file";
  if (!(keep_slot_files && quarn_file_exists(mmap_path.c_str())) && !write_mmap_file(mmap_path)) {
    fprintf(stderr, "standin_client: can't write %s\n", mmap_path.c_str());
    return 2;
  }
  void* p = nullptr;
  size_t size = 0;
  if (attach_shmem_mmap(mmap_path.c_str(), &p, &size) != 0 || size < (size_t)SHM_BLOCK_SIZE) {
    fprintf(stderr, "standin_client: can't map %s\n", mmap_path.c_str());
    return 2;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  int result = run_session(cfg, static_cast<SHARED_MEM*>(p), record, &stop_requested);
  detach_shmem_mmap(p, size);
  return result;
}
