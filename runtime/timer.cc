// The timer thread: every 0.1 s it serves the client's heartbeat,
// trickle-down and process-control channels; once a second it counts down to
// the next checkpoint, watches the client's liveness, sends status and
// notices. The SIGALRM handler on the main thread carries out what must
// happen there (ending the process, holding it while suspended).
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "runtime/backtrace.h"
#include "runtime/diagnostics.h"
#include "runtime/procinfo.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "support/env.h"
#include "support/util.h"
#include "support/xml_util.h"

namespace quarn_rt {

namespace {

constexpr size_t kTimerThreadStack = 32768;

// The number after `tag` in `msg` into `out` when it reads cleanly and is
// finite; `out` unchanged otherwise.
void parse_finite_after(const char* msg, const char* tag, std::atomic<double>& out) {
  const char* p = strstr(msg, tag);
  if (!p) return;
  p += strlen(tag);
  char* end = nullptr;
  errno = 0;
  double x = strtod(p, &end);
  if (end == p || errno != 0 || !quarn_is_finite(x)) return;
  out = x;
}

}  // namespace

void handle_heartbeat_msg() {
  char msg[MSG_CHANNEL_SIZE];
  if (!state.app_client_shm->block->heartbeat.get_msg(msg)) return;
  quarn_status.network_suspended = 0;
  if (strstr(msg, "<heartbeat/>"))
    state.heartbeat_giveup_count = state.interrupt_count + kHeartbeatGiveupTicks;
  parse_finite_after(msg, "<wss>", quarn_status.wss);
  parse_finite_after(msg, "<max_wss>", quarn_status.max_wss);
  bool suspend_network = false;
  if (parse_bool(msg, "suspend_network", suspend_network)) {
    quarn_status.network_suspended = suspend_network ? 1 : 0;
  }
}

namespace {

// Why the client is gone (the text of its log line), or null.
const char* client_gone() {
  if (client_block_lost()) return "QUARN client's shared memory is gone - exiting";
  int pid = client_pid();
  if (pid) {
    if (state.interrupt_count % 100 != 0) return nullptr;
    if (kill(pid, 0) != 0 && errno == ESRCH) return "QUARN client no longer exists - exiting";
    return nullptr;
  }
  if (state.interrupt_count > state.heartbeat_giveup_count) {
    return "No heartbeat from client for 30 sec - exiting";
  }
  return nullptr;
}

void log_line(const char* text) {
  char prefix[256];
  fprintf(stderr, "%s %s\n", quarn_msg_prefix(prefix, sizeof(prefix)), text);
}

}  // namespace

bool client_dead() {
  const char* why = client_gone();
  if (why) log_line(why);
  return why != nullptr;
}

void exit_from_timer_thread(int status) {
  state.worker_thread_exit_status = status;
  state.worker_thread_exit_flag = true;
}

bool claim_exit() {
  int open = 0;
  return state.in_critical_section.compare_exchange_strong(open, kExitClaimed) ||
         open == kExitClaimed;
}

void enter_critical_section() {
  int depth = state.in_critical_section;
  for (;;) {
    if (depth == kExitClaimed) {
      // The process is ending on the timer thread; nothing may start now.
      for (;;) pause();
    }
    if (state.in_critical_section.compare_exchange_weak(depth, depth + 1)) return;
  }
}

bool count_main_thread_lock() {
  if (!pthread_equal(pthread_self(), state.worker_thread_handle)) return false;
  ++state.main_thread_locks;
  return true;
}

void uncount_main_thread_lock(bool counted) {
  if (counted) --state.main_thread_locks;
}

// Not analysed: the quit path keeps `mutex` held on purpose, as the process ends.
void handle_process_control_msg(const char* msg) GK_NO_THREAD_SAFETY_ANALYSIS {
  state.mutex.lock();
  if (strstr(msg, "<suspend/>")) {
    quarn_info("Received suspend message");
    if (!state.options.act_on_control) {
      quarn_status.suspended = 1;
    } else if (state.in_critical_section > 0) {
      state.suspend_request = true;
    } else {
      quarn_status.suspended = 1;
      state.suspend_request = false;
      if (state.options.manage_descendants) suspend_or_resume_descendants(false);
    }
  }
  if (strstr(msg, "<resume/>")) {
    quarn_info("Received resume message");
    if (state.options.act_on_control) {
      if (quarn_status.suspended) {
        if (state.options.manage_descendants) suspend_or_resume_descendants(true);
      } else if (state.suspend_request) {
        state.suspend_request = false;
      }
    }
    quarn_status.suspended = 0;
  }
  if (quarn_status.quit_request || strstr(msg, "<quit/>")) {
    quarn_info("Received quit message");
    quarn_status.quit_request = 1;
    if (state.options.act_on_control && claim_exit()) {
      // The timer thread ends the process; `mutex` stays held.
      exit_from_timer_thread(0);
      return;
    }
  }
  if (quarn_status.abort_request || strstr(msg, "<abort/>")) {
    quarn_info("Received abort message");
    quarn_status.abort_request = 1;
    if (state.options.act_on_control && claim_exit()) {
      diagnostics_set_aborted_via_gui();
      // First let a held main thread go: the backtrace asks it for its own.
      exit_from_timer_thread(194);
      print_crash_backtrace();
      state.mutex.unlock();
      return;
    }
  }
  if (strstr(msg, "<reread_app_info/>")) quarn_status.reread_app_info = 1;
  if (strstr(msg, "<network_available/>")) state.have_network = false;
  state.mutex.unlock();
}

bool timer_tick() {
  if (state.quarn_disable_timer_thread) return true;
  if (state.finishing) {
    if (state.options.auto_status_reports) send_auto_status();
    state.quarn_disable_timer_thread = true;
    return true;
  }
  ++state.interrupt_count;
  if (!quarn_status.suspended) ++state.running_interrupt_count;

  // Most ticks find every channel empty: one look at the three flags, and
  // a message is taken only from a channel that has one.
  const unsigned waiting =
      state.app_client_shm ? waiting_requests(*state.app_client_shm->block) : 0;
  if (waiting) {
    if (state.options.watch_client && (waiting & kHeartbeatWaiting)) handle_heartbeat_msg();
    char msg[MSG_CHANNEL_SIZE];
    // Reading the upload status files allocates and may log: not while the
    // main thread is held, perhaps inside the allocator or the log's stream.
    // The message waits in its channel.
    if (state.handle_trickle_downs && !state.main_held && (waiting & kTrickleDownWaiting) &&
        state.app_client_shm->block->trickle_down.get_msg(msg)) {
      handle_trickle_down_msg(msg);
    }
    if (state.options.accept_control_messages && (waiting & kProcessControlWaiting) &&
        state.app_client_shm->block->process_control_request.get_msg(msg)) {
      handle_process_control_msg(msg);
      if (state.worker_thread_exit_flag) return false;
    }
  }

  // A trickle or upload request goes out at the tick after it was made, so
  // that a backlog moves on at the client's pace, not at one a second plus.
  send_trickle_notices();
  if (state.interrupt_count % 10 != 0) return true;

  if (!state.ready_to_checkpoint) {
    if (--state.time_until_checkpoint <= 0) state.ready_to_checkpoint = true;
  }
  // A block cut short by the client is a lost client, whatever the duties.
  const char* gone = state.options.watch_client || client_block_lost() ? client_gone() : nullptr;
  if (gone) {
    // The exit is recorded before anything is written: that lets a held main
    // thread go, which may hold the log's stream.
    const bool exit_now = state.options.act_on_control && claim_exit();
    if (exit_now) exit_from_timer_thread(0);
    log_line(gone);
    log_line("timer handler: client dead, exiting");
    if (exit_now) return false;
    quarn_status.no_heartbeat = 1;
  }
  if (state.options.auto_status_reports && !quarn_status.suspended) send_auto_status();
  void (*callback)() = state.timer_callback;
  if (callback) callback();
  send_waiting_addresses();
  return true;
}

void* timer_thread(void*) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  for (;;) {
    quarn_sleep(kTickSeconds);
    // An exit asked for by the client ends the process here, on a normal
    // thread: the signal handler only holds the main thread.
    if (!timer_tick()) quarn_exit(state.worker_thread_exit_status);
  }
}

int start_timer_thread() {
  char prefix[256];
  state.worker_thread_handle = pthread_self();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = kTimerThreadStack;
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN))
    stack = static_cast<size_t>(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attr, stack);
  int retval = pthread_create(&state.timer_thread_handle, &attr, timer_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (retval) {
    fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
            quarn_msg_prefix(prefix, sizeof(prefix)), retval);
    return retval;
  }
  return 0;
}

void worker_signal_handler(int) {
  // Async-signal-safe: lock-free atomic loads and stores and the system's
  // Env only (real time: an installed Env need not be safe in a signal
  // handler). The hold ends as soon as the timer thread is about to end the
  // process, so that an exit never waits for a resume. Inside one of the
  // runtime's locks the main thread is not held (the timer thread may need
  // the lock to take the resume); the next tick tries again.
  if (!state.options.act_on_control || state.main_thread_locks != 0) return;
  auto hold = [] {
    return quarn_status.suspended && state.in_critical_section == 0 &&
           !state.worker_thread_exit_flag;
  };
  if (!hold()) return;
  int saved_errno = errno;
  state.main_held = true;
  while (hold()) system_env().sleep(kTickSeconds);
  state.main_held = false;
  errno = saved_errno;
}

}  // namespace quarn_rt

void quarn_register_timer_callback(void (*fn)()) { quarn_rt::state.timer_callback = fn; }
