// The runtime's process-wide state, shared by its units (start-up and exits,
// the timer thread, reporting, trickles). Not part of the public API; the
// driver uses runtime/quarn_api.h only.
//
// Values touched by both the main thread and the timer thread (or the signal
// handler) are atomics; the address texts are guarded by addr_mutex and the
// upload status list by its own lock (see trickle.cc). quarn_status itself is
// a plain record, since the driver reads it directly.
#ifndef GK_RUNTIME_RUNTIME_STATE_H
#define GK_RUNTIME_RUNTIME_STATE_H

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "runtime/app_init_data.h"
#include "runtime/quarn_api.h"
#include "runtime/shmem.h"
#include "support/filesys.h"

namespace quarn_rt {

// Ticks of the timer thread: 0.1 s each.
constexpr double TICK_SECONDS = 0.1;
// Ticks without a heartbeat after which the client is given up (30 s).
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;
// Default checkpoint interval when the init data gives none (seconds).
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;

extern QUARN_OPTIONS options;
extern APP_INIT_DATA aid;
extern bool standalone;
extern FILE_LOCK file_lock;
extern APP_CLIENT_SHM* app_client_shm;
extern const char* api_version;

extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> fraction_done;
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;

extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
extern std::atomic<bool> finishing;
extern std::atomic<bool> quarn_disable_timer_thread;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
extern std::atomic<bool> suspend_request;  // handed over under `mutex`
extern void (*volatile timer_callback)();

// Serialises the handling of process-control messages and the hand-over of
// a deferred suspension.
extern pthread_mutex_t mutex;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;

// Addresses waiting for the graphics channel; texts guarded by addr_mutex.
extern std::mutex addr_mutex;
extern char web_graphics_url[256];
extern std::atomic<bool> send_web_graphics_url;
extern char remote_desktop_addr[256];
extern std::atomic<bool> send_remote_desktop_addr;

// Trickles and uploads.
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> handle_trickle_downs;
extern std::atomic<bool> have_trickle_down;

// ---- Steps shared between the units ----

// This process's user plus system CPU time plus initial_wu_cpu_time, stored
// in last_wu_cpu_time and returned.
double measure_wu_cpu_time();
// The countdown start: whole seconds of aid.checkpoint_period, or 300 when
// that is 0 or less.
int checkpoint_countdown_start();

// One tick of the timer thread (everything but the 0.1 s sleep). Returns
// false when the thread must end (an exit was requested of the main thread).
bool timer_tick();
// The timer thread's body.
void* timer_thread(void*);
// Records the main thread and starts the timer thread (32 KiB stack). 0, or
// the pthread error number (message on standard error).
int start_timer_thread();
// The SIGALRM handler, run on the main thread every tick.
void worker_signal_handler(int);
// Reads one heartbeat message, if any, into the status record.
void handle_heartbeat_msg();
// Whether the client is gone (see timer.cc).
bool client_dead();
// Acts on one process-control message; takes `mutex` itself.
void handle_process_control_msg(const char* msg);
// Asks the main thread to end the process with `status`; the caller (the
// timer thread) must then stop.
void exit_from_timer_thread(int status);

// The automatic status message into `buf` (len bytes), from the current
// values. Used by the timer thread.
void build_auto_status_msg(char* buf, int len);
// Sends the automatic status message (a full channel drops it).
void send_auto_status();
// Once a second: sends a waiting address when the graphics channel is empty.
void send_waiting_addresses();

// Once a second: announces a pending trickle-up / upload request.
void send_trickle_notices();
// Acts on one trickle-down message (timer thread).
void handle_trickle_down_msg(const char* msg);
// Reads every "quarn_ufs_" file of the working directory into the status list.
void handle_upload_file_status();

}  // namespace quarn_rt

#endif  // GK_RUNTIME_RUNTIME_STATE_H
