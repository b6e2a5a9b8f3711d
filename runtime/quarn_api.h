// The application side of the client protocol: start-up (slot lock, init
// data, shared memory, timer thread), the status record the client's requests
// land in, progress and checkpoint reporting, critical sections, trickles and
// intermediate uploads, and the two ways out of the process (final and
// temporary).
//
// Threads: the main thread calls these functions; the timer thread started by
// quarn_init_options serves the client's channels every 0.1 s and writes
// quarn_status. Unless noted, a function is meant for the main thread only.
#ifndef GK_RUNTIME_QUARN_API_H
#define GK_RUNTIME_QUARN_API_H

#include <atomic>
#include <string>

#include "init_data/app_init_data.h"
#include "runtime/graphics.h"
#include "runtime/quarn_status.h"
#include "runtime/shmem.h"

// The runtime's status record (a name for the field of its one record).
extern QUARN_STATUS& quarn_status;

// What the client has asked for that stops the job's waits, as WaitStop bits
// (support/wait.h): quit_request, abort_request and no_heartbeat (the client
// lost). Start-up (quarn_init_options_general) installs it as the source of
// every wait's stops. Any thread.
unsigned quarn_requested_stops();

// ---- Start-up ----

// Full start-up: quarn_init_options_general, then the timer thread, the
// SIGALRM worker handler and the 0.1 s interval timer. 0, or the failing
// step's error (pthread error number, or -1 from sigaction/setitimer with the
// system error text written to standard error). May not return: a held slot
// lock ends in a temporary exit (600 s) after one wait of 35 s on the
// installed Env (support/env.h), quarn_slot_lock_wait.
int quarn_init_options(QUARN_OPTIONS* opt);

// The start-up's wait of `seconds` for the slot lock that another instance
// holds. The shared block's channels belong to that instance, and this one
// takes none of their messages: it sees no quit or abort, and only the loss
// of its client (the client's process, as "init_data.xml" names it, gone)
// ends the wait early.
void quarn_slot_lock_wait(double seconds);

// The start-up steps without the timer thread and the signal: options copied,
// diagnostics (0x0227) when not yet done, status flags cleared, slot lock,
// init data, shared memory or standalone mode, time and checkpoint
// bookkeeping. 0, or the diagnostics' error. Not having a client is not an
// error (standalone mode).
int quarn_init_options_general(QUARN_OPTIONS& opt);

// Diagnostics (0x0227) when not yet done, then quarn_init_options with every
// duty on except manage_descendants.
int quarn_init();

// (Re)reads "init_data.xml" into the runtime's record: 0; -108 when the file
// is missing or unreadable; the parser's error otherwise. A failure after a
// record was once read whole keeps that record (with one log line); before
// that, the record holds what was read (its defaults, with a
// checkpoint_period of 300, when the file did not open).
int quarn_parse_init_data_file();

// Deep copy of the runtime's init data into `out` (nothing for a null pointer). Always 0.
int quarn_get_init_data(APP_INIT_DATA& out);
int quarn_get_init_data_p(APP_INIT_DATA* out);

// Whether the program runs without a client (decided once at start-up).
int quarn_is_standalone();

// ---- Exits (none of them returns, except a failed temporary exit) ----

// quarn_finish_message(status, nullptr, false).
[[noreturn]] void quarn_finish(int status);
// Ends the job: 2 s for the timer thread's last status, then (slot owner)
// "quarn_finish_called" with "<status>\n" and, with `msg`, "<msg>\n" and
// "notice\n" or "\n", written durably (a record that cannot be written whole
// is left out, with a log line); releases the slot lock and ends the process
// with `status`.
[[noreturn]] void quarn_finish_message(int status, const char* msg, bool as_notice);
// Writes "quarn_temporary_exit" ("<delay>\n", then "<reason>\n" and, with
// as_notice, "notice\n") durably (aside, synced, renamed into place) and ends
// the process with status 0. Returns -108 only when the record cannot be
// written whole (none is left then); the caller must then end the process.
int quarn_temporary_exit(int delay, const char* reason, bool as_notice);
// The last steps of every exit: slot lock released (and its file deleted),
// descendants terminated (manage_descendants), diagnostics finished, streams
// flushed, then _exit(status). No exit handlers or static destructors run.
[[noreturn]] void quarn_exit(int status);
// The process exit status for a finishing status: the status itself, except
// that a non-zero status whose low 8 bits are 0 (which the parent would read
// as success) becomes 1. The finish file still records the full status.
int process_exit_status(int status);

// `buf` = local time "%H:%M:%S", a blank and "(<pid>):", cut to len-1
// characters; on a failing clock or format one of "time() failed",
// "localtime() failed", "strftime() failed", "sprintf() failed". Returns buf.
// Thread-safe (localtime_r).
char* quarn_msg_prefix(char* buf, int len);

// ---- Status, progress and checkpoints ----

// Sends one explicit status message on the status channel. 0 (also in
// standalone mode, where nothing is sent); -103 when the client has not yet
// taken the previous message (nothing sent).
int quarn_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);
int quarn_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);

// 1 when the checkpoint countdown has run out (and then one more critical
// section level is open), else 0.
int quarn_time_to_checkpoint();
// Records a checkpoint at the current CPU time, restarts the countdown,
// closes one critical section level. 0.
int quarn_checkpoint_completed();

// Opens one critical-section level.
void quarn_begin_critical_section();
// Closes one level (never below 0). With act_on_control, closing the last one
// carries out a deferred quit/abort/loss of client (ends the process) or a
// deferred suspension (holds the calling thread until resumed).
void quarn_end_critical_section();

// Queue an address (cut to 255 characters) for the timer thread to send on
// the graphics channel. Nothing in standalone mode.
void quarn_web_graphics_url(const char* url);
void quarn_remote_desktop_addr(const char* addr);

int quarn_fraction_done(double x);  // sets the fraction done; 0
double quarn_get_fraction_done();
int quarn_wu_cpu_time(double& t);  // t = last measured total CPU time; 0
// This process's user plus system CPU time, seconds (without earlier runs).
// Thread-safe.
double quarn_worker_thread_cpu_time();
// Time run while not suspended: running ticks × 0.1 s.
double quarn_elapsed_time();
void quarn_network_usage(double sent, double received);
void quarn_need_network();
int quarn_network_poll();  // non-zero while still waiting for the network
void quarn_network_done();
// The once-a-second hook run on the timer thread (null: none).
void quarn_register_timer_callback(void (*fn)());

// ---- Trickles and uploads ----

// Writes "trickle_up.xml" ("<variety>V</variety>\n" and the text) and marks it
// for announcement: quarn_write_trickle_up and quarn_announce_trickle_up.
int quarn_send_trickle_up(const char* variety, const char* text);
// Writes "trickle_up.xml" durably (a temporary file synced and renamed over
// it, so a kill leaves the old file or the whole new one), unless one is
// still pending (quarn_trickle_up_pending): a trickle whose client was not
// told of it is never replaced. Pending from then on; announced only by
// quarn_announce_trickle_up. 0; -199 (ERR_RETRY) while one is pending;
// -108 when the file cannot be created; -103 when the text is not written
// completely (nothing written, nothing announced).
int quarn_write_trickle_up(const char* variety, const char* text);
// Marks the trickle that quarn_write_trickle_up wrote for the announcement
// (the timer thread tells the client within a tenth of a second).
void quarn_announce_trickle_up();
// Whether "trickle_up.xml" holds a trickle the client has not yet taken: not
// yet announced, or its notice (or any other on the trickle-up channel) not
// yet taken from the channel, so that a new one would replace it before the
// client read it. 0 once the file is gone (the client took it away), and
// always in standalone mode (nothing is announced there). Thread-safe.
int quarn_trickle_up_pending();
// The most of a "trickle_up.xml" that is read back: a 64 KiB trickle and its
// variety line.
const size_t kTrickleUpReadCap = 65536 + 512;
// True, with its content in `text`, when the runtime found a "trickle_up.xml"
// left by an earlier run at its start (it announces that one first).
bool quarn_trickle_up_left_over(std::string& text);
// Requests an intermediate upload of the logical file `name` by creating the
// empty file "quarn_ufr_<name>". A status the client gave for an earlier
// upload of the name is forgotten (its "quarn_ufs_<name>" removed): the
// status asked for next is this upload's. 0; the name resolution's error; -225 when
// the name is empty or holds a '/' (it must be a plain name in the slot
// directory); -108 when the request file cannot be created.
int quarn_upload_file(const std::string& name);
// The client's result for the first status recorded for `name`; -161 when
// none has been recorded yet. Thread-safe with the timer thread's updates.
int quarn_upload_status(const std::string& name);
// 1 with the name of a trickle-down file of the slot directory in `buf`
// (at most len-1 characters, NUL-terminated), or 0 when there is none.
int quarn_receive_trickle_down(char* buf, int len);

#endif  // GK_RUNTIME_QUARN_API_H
