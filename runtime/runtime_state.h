// The runtime's process-wide state, shared by its units (start-up and exits,
// the timer thread, reporting, trickles). Not part of the public API; the
// driver uses runtime/quarn_api.h only.
//
// All of it lives in one record, `state`; only the crash handler's own values
// (signal exit code, backtrace hand-over) are kept apart, by the signal code.
#ifndef GK_RUNTIME_RUNTIME_STATE_H
#define GK_RUNTIME_RUNTIME_STATE_H

#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <vector>

#include "init_data/app_init_data.h"
#include "runtime/quarn_status.h"
#include "runtime/shmem.h"
#include "support/filesys.h"
#include "support/thread_annotations.h"

namespace quarn_rt {

// Ticks of the timer thread: 0.1 s each.
constexpr double kTickSeconds = 0.1;
// Ticks without a heartbeat after which the client is given up (30 s).
constexpr int kHeartbeatGiveupTicks = 300;
// Default checkpoint interval when the init data gives none (seconds).
constexpr int kDefaultCheckpointPeriod = 300;
// Size past which a log is cycled unless set otherwise (2 MiB).
constexpr double kDefaultMaxLogSize = 2097152;

// The diagnostics' values. Set up once on the main thread before any other
// thread exists; afterwards written by the main thread only, except where noted.
struct DIAGNOSTICS_STATE {
  bool initialized = false;        // set by initialisation, cleared by quarn_finish_diag
  int flags = 0;                   // the stored diagnostics flags
  char stdout_log[1024] = {};      // output log name
  char stdout_archive[1024] = {};  // output log's archive name
  char stderr_log[1024] = {};      // error log name
  char stderr_archive[1024] = {};  // error log's archive name
  FILE* stdout_file = nullptr;     // standard output once redirected
  FILE* stderr_file = nullptr;     // standard error once redirected
  double stdout_file_size = 0;     // output log size at opening plus traces since
  double stderr_file_size = 0;     // error log size at the last look plus lines and traces since
  unsigned stderr_lines_unlooked = 0;  // driver log lines since the error log's last look
  double max_stdout_file_size = kDefaultMaxLogSize;  // cycling limit of the output log
  double max_stderr_file_size = kDefaultMaxLogSize;  // cycling limit of the error log
  char quarn_dir[1024] = {};                         // "<quarn_dir>" of the init data
  char symstore[256] = {};                           // "<symstore>" of the init data, or as set
  bool proxy_enabled = false;                        // "<use_http_proxy/>" was present
  char proxy[256] = {};                              // "name:port" when enabled
  std::atomic<bool> aborted_via_gui{false};  // aborted on the client's request; atomic, both
};

// One upload result reported by the client.
struct UPLOAD_FILE_STATUS {
  std::string logical_name;
  int result_code;
};

// Everything the runtime keeps for the process, in one place. Each field says
// who writes it: "main thread" fields are written only by the main thread
// (those marked "at start-up" before the timer thread exists); atomics may be
// written by the thread named; the rest are guarded by the lock named (and
// annotated, so that clang's -Wthread-safety checks it).
struct RUNTIME_STATE {
  QUARN_STATUS status = {};    // what the client asked for (quarn_status); timer thread writes
  QUARN_OPTIONS options = {};  // the caller's duties; main thread at start-up, then read-only
  MUTEX aid_lock;              // held to replace or read `aid`
  APP_INIT_DATA aid GK_GUARDED_BY(aid_lock);      // the runtime's init data; main thread writes
  bool aid_read GK_GUARDED_BY(aid_lock) = false;  // `aid` was read whole from the file; main
  MUTEX status_lock;        // held to place a message on the status channel (both threads)
  bool standalone = false;  // no client; main thread at start-up only
  FILE_LOCK file_lock;      // the slot lock; main thread only
  APP_CLIENT_SHM* app_client_shm = nullptr;       // the client's block; main thread at start-up
  const char* api_version = "API_VERSION_7.7.0";  // fixed text; never written

  std::atomic<double> initial_wu_cpu_time{0};       // CPU time of earlier runs; atomic, main
  std::atomic<double> last_wu_cpu_time{0};          // last measured total; atomic, both threads
  std::atomic<double> last_checkpoint_cpu_time{0};  // total at the last checkpoint; atomic, main
  std::atomic<double> fraction_done{-1};            // -1 until given; atomic, main thread
  std::atomic<int> time_until_checkpoint{kDefaultCheckpointPeriod};  // countdown; atomic, both
  std::atomic<bool> ready_to_checkpoint{false};  // countdown ran out; atomic, both threads
  std::atomic<int> in_critical_section{0};  // depth, or kExitClaimed; atomic, main (timer claims)
  std::atomic<int> main_thread_locks{0};    // runtime locks the main thread holds; atomic, main
  std::atomic<bool> main_held{false};     // the signal handler holds the main thread; atomic, main
  std::atomic<double> bytes_sent{0};      // traffic for the auto status; atomic, main
  std::atomic<double> bytes_received{0};  // traffic for the auto status; atomic, main
  std::atomic<bool> want_network{false};  // the application wants the network; atomic, main
  std::atomic<bool> have_network{false};  // still waiting for the network; atomic, both

  std::atomic<int> interrupt_count{0};          // ticks since start-up; atomic, timer thread
  std::atomic<int> running_interrupt_count{0};  // ticks while not suspended; atomic, timer thread
  std::atomic<int> heartbeat_giveup_count{0};   // tick a silent client is given up; atomic, both
  std::atomic<bool> finishing{false};           // in quarn_finish_message; atomic, main thread
  std::atomic<bool> quarn_disable_timer_thread{false};  // timer idles; atomic, both threads
  std::atomic<bool> worker_thread_exit_flag{false};     // the timer ends the process; atomic, timer
  std::atomic<bool> exiting{false};  // a thread is in quarn_exit; atomic, either thread
  std::atomic<int> worker_thread_exit_status{0};  // status for that exit; atomic, timer
  // Serialises the handling of process-control messages and the hand-over of
  // a deferred suspension.
  MUTEX mutex;
  // A deferred suspension; both threads, under `mutex`.
  std::atomic<bool> suspend_request GK_GUARDED_BY(mutex){false};
  std::atomic<void (*)()> timer_callback{nullptr};  // once-a-second hook; atomic, main thread

  pthread_t worker_thread_handle = {};  // the main thread; main thread at start-up
  pthread_t timer_thread_handle = {};   // the timer thread; main thread at start-up

  MUTEX addr_mutex;                                           // guards the two address texts
  char web_graphics_url[256] GK_GUARDED_BY(addr_mutex) = {};  // address to send; main writes
  std::atomic<bool> send_web_graphics_url{false};             // it waits to be sent; atomic, both
  char remote_desktop_addr[256] GK_GUARDED_BY(addr_mutex) = {};  // address to send; main writes
  std::atomic<bool> send_remote_desktop_addr{false};  // it waits to be sent; atomic, both

  std::atomic<bool> have_new_trickle_up{false};   // trickle-up to announce; atomic, both
  // "trickle_up.xml" written and not yet given to the announcement; atomic, main thread
  std::atomic<bool> trickle_up_unannounced{false};
  // What "trickle_up.xml" held when the runtime started (an earlier run's,
  // announced anew); main thread
  std::string trickle_up_left_over;
  bool have_trickle_up_left_over = false;
  std::atomic<bool> have_new_upload_file{false};  // upload request to announce; atomic, both
  std::atomic<bool> handle_trickle_downs{false};  // the timer reads trickle-downs; atomic, main
  std::atomic<bool> have_trickle_down{true};      // a trickle-down file may wait; atomic, both

  MUTEX upload_status_lock;  // guards upload_file_status
  std::vector<UPLOAD_FILE_STATUS> upload_file_status GK_GUARDED_BY(upload_status_lock);

  DIAGNOSTICS_STATE diag;  // the diagnostics' values (diagnostics.cc)
};

// The one runtime record.
extern RUNTIME_STATE state;

// ---- The timer thread's exit and the main thread's critical sections ----

// in_critical_section once the timer thread has claimed the process's exit.
constexpr int kExitClaimed = -1;
// Claims the process's exit for the timer thread: true when no critical
// section is open, and from then on none opens; false while one is open
// (the exit then waits for the section's end). The claim and the opening of
// a section are one atomic step each on in_critical_section, so that an exit
// never cuts a section that opened just after it was decided.
bool claim_exit();
// Opens one critical section level (main thread). Once the exit is claimed
// it does not return: the process ends on the timer thread.
void enter_critical_section();

// ---- The runtime's locks and the main thread's hold ----

// Counts a runtime lock that the calling thread is about to wait for, when
// it is the main thread: true if counted. The SIGALRM handler holds the main
// thread only while it holds none of them, since the timer thread may need
// the same lock to take the resume that ends the hold.
bool count_main_thread_lock();
// Takes the count back after the lock was released (when `counted`).
void uncount_main_thread_lock(bool counted);

// A runtime lock held for its scope, counted on the main thread.
class GK_SCOPED_CAPABILITY RUNTIME_LOCK {
 public:
  explicit RUNTIME_LOCK(MUTEX& m) GK_ACQUIRE(m) : m_(m), counted_(count_main_thread_lock()) {
    m_.lock();
  }
  ~RUNTIME_LOCK() GK_RELEASE() {
    m_.unlock();
    uncount_main_thread_lock(counted_);
  }
  RUNTIME_LOCK(const RUNTIME_LOCK&) = delete;
  RUNTIME_LOCK& operator=(const RUNTIME_LOCK&) = delete;

 private:
  MUTEX& m_;
  bool counted_;
};

// Puts every field of `state` back to its start value (the shared block is
// forgotten, not released). Only while no timer thread runs.
void reset_runtime_state();

// ---- Steps shared between the units ----

// This process's user plus system CPU time plus initial_wu_cpu_time, stored
// in last_wu_cpu_time and returned.
double measure_wu_cpu_time();
// The countdown start: whole seconds of aid.checkpoint_period, or 300 when
// that is 0 or less.
int checkpoint_countdown_start();

// The client's process ID and the fraction range from `aid`, read under
// aid_lock (timer thread).
int client_pid();
void fraction_range(double& start, double& end);

// One tick of the timer thread (everything but the 0.1 s sleep). Returns
// false when the thread must end (an exit was requested of the main thread).
bool timer_tick();
// The timer thread's body. Ends the process itself (quarn_exit) when a tick
// asks for an exit.
void* timer_thread(void*);
// Records the main thread and starts the timer thread (32 KiB stack). 0, or
// the pthread error number (message on standard error).
int start_timer_thread();
// The SIGALRM handler, run on the main thread every tick: with act_on_control
// it holds the main thread while the job is suspended (and no critical
// section is open) until resumed or an exit is under way, but only where the
// main thread holds none of the runtime's locks (the next tick tries again).
// While it holds, the timer thread leaves out what could wait for the held
// thread (the trickle-down files, logging before an exit). Async-signal-safe.
void worker_signal_handler(int);
// Reads one heartbeat message, if any, into the status record.
void handle_heartbeat_msg();
// Whether the client is gone: its shared block was cut short, its process
// ended, or it sent no heartbeat for 30 s (see timer.cc).
bool client_dead();
// Acts on one process-control message; takes `mutex` itself.
void handle_process_control_msg(const char* msg);
// Records that the process must end with `status` (which releases a held
// main thread); the caller (the timer thread) then ends it.
void exit_from_timer_thread(int status);

// The automatic status message into `buf` (len bytes), from the current
// values. Used by the timer thread.
void build_auto_status_msg(char* buf, int len);
// Sends the automatic status message: whether it was placed (a full channel
// drops it).
bool send_auto_status();
// Once a second: sends a waiting address when the graphics channel is empty.
void send_waiting_addresses();

// At every tick: announces a pending trickle-up / upload request.
void send_trickle_notices();
// At start-up, once the client's block is known: a "trickle_up.xml" that an
// earlier run left in the slot is announced (the client may never have been
// told of it) and its content kept (quarn_trickle_up_left_over). Nothing
// standalone.
void take_over_left_trickle_up();
// Acts on one trickle-down message (timer thread).
void handle_trickle_down_msg(const char* msg);
// Reads every "quarn_ufs_" file of the working directory into the status list.
void handle_upload_file_status();

}  // namespace quarn_rt

#endif  // GK_RUNTIME_RUNTIME_STATE_H
