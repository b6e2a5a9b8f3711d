// Runtime start-up, the init data accessors, and the two ways out of the
// process. Also defines the runtime's process-wide state.
#include "runtime/quarn_api.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "runtime/diagnostics.h"
#include "runtime/filenames.h"
#include "runtime/procinfo.h"
#include "runtime/runtime_state.h"
#include "support/env.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/scratch.h"
#include "support/util.h"
#include "support/wait.h"

namespace quarn_rt {

RUNTIME_STATE state;

void reset_runtime_state() {
  state.~RUNTIME_STATE();
  new (&state) RUNTIME_STATE();
}

int checkpoint_countdown_start() {
  double period = 0;
  {
    MUTEX_GUARD guard(state.aid_lock);
    period = state.aid.checkpoint_period;
  }
  if (!(period > 0)) return kDefaultCheckpointPeriod;
  if (period >= 2147483647.0) return 2147483647;
  int whole = static_cast<int>(period);
  return whole > 0 ? whole : kDefaultCheckpointPeriod;
}

}  // namespace quarn_rt

QUARN_STATUS& quarn_status = quarn_rt::state.status;

QUARN_STATUS& QUARN_STATUS::operator=(const QUARN_STATUS& other) {
  no_heartbeat = other.no_heartbeat.load();
  suspended = other.suspended.load();
  quit_request = other.quit_request.load();
  reread_app_info = other.reread_app_info.load();
  abort_request = other.abort_request.load();
  wss = other.wss.load();
  max_wss = other.max_wss.load();
  network_suspended = other.network_suspended.load();
  return *this;
}

using namespace quarn_rt;

char* quarn_msg_prefix(char* buf, int len) {
  if (!buf || len < 1) return buf;
  const time_t now = static_cast<time_t>(env().wall_time());
  struct tm tmbuf;
  if (!localtime_r(&now, &tmbuf)) {
    snprintf(buf, len, "%s", "localtime() failed");
    return buf;
  }
  char tbuf[64];
  if (strftime(tbuf, sizeof(tbuf), "%H:%M:%S", &tmbuf) == 0) {
    snprintf(buf, len, "%s", "strftime() failed");
    return buf;
  }
  if (snprintf(buf, len, "%s (%d):", tbuf, static_cast<int>(getpid())) < 0) {
    snprintf(buf, len, "%s", "sprintf() failed");
  }
  return buf;
}

namespace {

// Reads "init_data.xml" into `aid` (a fresh record): 0, -108 when the file is
// missing or unreadable, else the parser's error.
int read_init_data(APP_INIT_DATA& aid) {
  FILE* f = open_foreign_stream(kInitDataFile, kInitDataCap);
  if (!f) return ERR_FOPEN;
  int retval = parse_init_data_file(f, aid);
  fclose(f);
  return retval;
}

}  // namespace

void quarn_slot_lock_wait(double seconds) {
  // Init-data records are tens of kilobytes: read aside in scratch memory,
  // here and below, never on the stack.
  SCRATCH<APP_INIT_DATA> aid;
  const int pid = read_init_data(*aid) == 0 ? aid->client_pid : 0;
  if (pid <= 0) {
    pause_for(seconds, 0);
    return;
  }
  wait_until(
      seconds, 1.0, [pid] { return kill(pid, 0) != 0 && errno == ESRCH; }, 0);
}

unsigned quarn_requested_stops() {
  unsigned stops = 0;
  if (quarn_status.quit_request) stops |= kStopQuit;
  if (quarn_status.abort_request) stops |= kStopAbort;
  if (quarn_status.no_heartbeat) stops |= kStopClientLost;
  return stops;
}

int quarn_parse_init_data_file() {
  // Read aside and put in place whole: the timer thread reads the client's
  // process ID and the fraction range from the record at any time.
  SCRATCH<APP_INIT_DATA> fresh;
  fresh->checkpoint_period = kDefaultCheckpointPeriod;
  int retval = read_init_data(*fresh);
  bool kept = false;
  {
    RUNTIME_LOCK guard(state.aid_lock);
    // A re-read that fails (the client is rewriting the file, or left it
    // empty) keeps the record read before: a cleared one would drop the
    // user's settings and the client's identity while the job runs on.
    kept = retval != 0 && state.aid_read;
    if (!kept) {
      state.aid = *fresh;
      state.aid_read = retval == 0;
    }
  }
  char prefix[256];
  if (kept) {
    fprintf(stderr, "%s Can't re-read init data file (%d) - keeping the settings read before\n",
            quarn_msg_prefix(prefix, sizeof(prefix)), retval);
  } else if (retval == ERR_FOPEN) {
    fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
            quarn_msg_prefix(prefix, sizeof(prefix)));
  } else if (retval) {
    fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
            quarn_msg_prefix(prefix, sizeof(prefix)));
  }
  return retval;
}

int quarn_get_init_data(APP_INIT_DATA& out) {
  MUTEX_GUARD guard(state.aid_lock);
  out = state.aid;
  return 0;
}

int quarn_get_init_data_p(APP_INIT_DATA* out) {
  if (!out) return 0;
  MUTEX_GUARD guard(state.aid_lock);
  *out = state.aid;
  return 0;
}

int quarn_is_standalone() { return state.standalone ? 1 : 0; }

namespace {

std::string temporary_exit_record(int delay, const char* reason, bool as_notice) {
  std::string text = std::to_string(delay) + "\n";
  if (reason) {
    text += std::string(reason) + "\n";
    if (as_notice) text += "notice\n";
  }
  return text;
}

// A second instance that found the slot locked by another process leaves for
// later. The slot's end records belong to the instance holding the lock: the
// owner's finish record and this temporary-exit record must not stand side
// by side. Each side writes its own record first and then looks for the
// other's (the owner removes a temporary-exit record once its finish record
// is written; this instance removes its own when it finds a finish record),
// so whichever looks last sees both, and a finished job's slot holds its
// finish record alone.
[[noreturn]] void leave_the_slot_to_its_owner() {
  const std::string record = temporary_exit_record(
      600, "Waiting to acquire slot directory lock.  Another instance may be running.", false);
  // Without its exit record there is no way to run safely beside the owner.
  if (!quarn_replace_file(kTemporaryExitFile, record)) quarn_exit(ERR_FOPEN);
  if (quarn_file_exists(kFinishCalledFile)) quarn_delete_file(kTemporaryExitFile);
  quarn_exit(0);
}

}  // namespace

int quarn_init_options_general(QUARN_OPTIONS& opt) {
  char prefix[256];
  state.options = opt;
  if (!diagnostics_is_initialized()) {
    int retval = quarn_init_diagnostics(QUARN_DIAG_DEFAULTS);
    if (retval) return retval;
  }
  quarn_status.no_heartbeat = 0;
  quarn_status.suspended = 0;
  quarn_status.quit_request = 0;
  quarn_status.abort_request = 0;
  // Every wait of the program ends early on what the client asks for.
  set_wait_stop_source(quarn_requested_stops);

  if (state.options.slot_owner) {
    int retval = state.file_lock.lock(kLockFile);
    if (retval) {
      const int wait_seconds = 35;
      fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
              quarn_msg_prefix(prefix, sizeof(prefix)), retval, wait_seconds);
      quarn_slot_lock_wait(wait_seconds);
      retval = state.file_lock.lock(kLockFile);
    }
    if (retval) {
      fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
              quarn_msg_prefix(prefix, sizeof(prefix)), retval);
      leave_the_slot_to_its_owner();
    }
  }

  const bool have_init_data = quarn_parse_init_data_file() == 0;
  // The two fields used here, not a copy of the whole record (some 55 kB on
  // a stack that already holds the caller's).
  int shm_key = 0;
  double wu_cpu_time = 0;
  {
    RUNTIME_LOCK guard(state.aid_lock);
    shm_key = state.aid.shm_key;
    wu_cpu_time = state.aid.wu_cpu_time;
  }
  if (!have_init_data) {
    state.standalone = true;
  } else {
    state.app_client_shm = new APP_CLIENT_SHM;
    if (attach_client_shm(*state.app_client_shm, shm_key)) {
      delete state.app_client_shm;
      state.app_client_shm = nullptr;
      fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
              quarn_msg_prefix(prefix, sizeof(prefix)), -1);
      state.standalone = true;
    }
  }

  state.initial_wu_cpu_time = wu_cpu_time;
  state.last_wu_cpu_time = wu_cpu_time;
  state.last_checkpoint_cpu_time = wu_cpu_time;
  state.fraction_done = -1;
  state.time_until_checkpoint = checkpoint_countdown_start();
  if (state.standalone) state.options.watch_client = 0;
  take_over_left_trickle_up();
  state.heartbeat_giveup_count = state.interrupt_count + kHeartbeatGiveupTicks;
  return 0;
}

int quarn_init_options(QUARN_OPTIONS* opt) {
  int retval = quarn_init_options_general(*opt);
  if (retval) return retval;
  retval = start_timer_thread();
  if (retval) return retval;

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = worker_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  retval = sigaction(SIGALRM, &sa, nullptr);
  if (retval) {
    perror("quarn start_timer_thread() sigaction");
    return retval;
  }
  // The signal only lets the runtime end or hold the main thread itself.
  // A caller that keeps those decisions (act_on_control off) gets no timer:
  // ten signals a second would wake its main thread for nothing, interrupt
  // its sleeps and waits, and cost CPU time for as long as the job runs.
  if (!state.options.act_on_control) return 0;
  struct itimerval value;
  value.it_value.tv_sec = 0;
  value.it_value.tv_usec = 100000;
  value.it_interval = value.it_value;
  retval = setitimer(ITIMER_REAL, &value, nullptr);
  if (retval) {
    perror("quarn start_timer_thread() setitimer");
    return retval;
  }
  return 0;
}

int quarn_init() {
  if (!diagnostics_is_initialized()) {
    int retval = quarn_init_diagnostics(QUARN_DIAG_DEFAULTS);
    if (retval) return retval;
  }
  QUARN_OPTIONS opt;
  memset(&opt, 0, sizeof(opt));
  opt.slot_owner = 1;
  opt.watch_client = 1;
  opt.accept_control_messages = 1;
  opt.auto_status_reports = 1;
  opt.act_on_control = 1;
  return quarn_init_options(&opt);
}

void quarn_exit(int status) {
  char prefix[256];
  // The main thread and the timer thread may both be on their way out: the
  // first one ends the process, the other waits for that.
  if (state.exiting.exchange(true)) {
    for (;;) pause();
  }
  if (state.options.slot_owner && state.file_lock.is_locked) {
    int retval = state.file_lock.unlock(kLockFile);
    if (retval) {
      fprintf(stderr, "%s Can't unlock lockfile (%d)\n", quarn_msg_prefix(prefix, sizeof(prefix)),
              retval);
      perror("file unlock failed");
    }
  }
  if (state.options.manage_descendants) kill_descendants(0);
  quarn_finish_diag();
  quarn_info("Exit Status: %d", status);
  fflush(nullptr);
  _exit(process_exit_status(status));
}

int process_exit_status(int status) {
  // The parent sees only the low 8 bits. A failure whose low byte is 0 (a raw
  // wait status such as 256, or -256) would read as success there.
  if (status != 0 && (status & 0xff) == 0) return 1;
  return status;
}

void quarn_finish(int status) { quarn_finish_message(status, nullptr, false); }

void quarn_finish_message(int status, const char* msg, bool as_notice) {
  char prefix[256];
  state.fraction_done = 1.0;
  fprintf(stderr, "%s called quarn_finish(%d)\n", quarn_msg_prefix(prefix, sizeof(prefix)), status);
  state.finishing = true;
  pause_for(2.0, 0);  // the job is ending: nothing cuts the timer thread's last tick short
  state.quarn_disable_timer_thread = true;
  if (state.options.slot_owner) {
    std::string text = std::to_string(status) + "\n";
    if (msg) text += std::string(msg) + "\n" + (as_notice ? "notice" : "") + "\n";
    // Written aside and renamed into place: a full disk leaves no file rather
    // than an empty or cut one, and the exit status still tells the result.
    if (!quarn_replace_file(kFinishCalledFile, text)) {
      fprintf(stderr, "%s Can't write %s\n", quarn_msg_prefix(prefix, sizeof(prefix)),
              kFinishCalledFile);
    }
    // A second instance that gave up on the slot may have left its
    // temporary-exit record here (see leave_the_slot_to_its_owner); the job
    // has ended, and no record may say otherwise.
    quarn_delete_file(kTemporaryExitFile);
  }
  quarn_exit(status);
}

int quarn_temporary_exit(int delay, const char* reason, bool as_notice) {
  // Written aside and renamed into place, every step checked: a record that
  // cannot be written whole is not there at all, and the caller is told.
  if (!quarn_replace_file(kTemporaryExitFile, temporary_exit_record(delay, reason, as_notice))) {
    return ERR_FOPEN;
  }
  quarn_exit(0);
}
