// Diagnostics of the runtime: redirection of the standard streams into log
// files of the slot directory, trace lines, log cycling, and the handlers that
// turn a fatal signal into a readable report and a fixed exit status.
//
// All state is process-wide. Initialisation is meant to run once on the main
// thread before any other thread exists; the accessors are plain reads.
#ifndef GK_RUNTIME_DIAGNOSTICS_H
#define GK_RUNTIME_DIAGNOSTICS_H

// Diagnostics flags (an int bit set).
#define QUARN_DIAG_RESERVED_1 0x0001       // accepted and stored; no effect
#define QUARN_DIAG_RESERVED_2 0x0002       // accepted and stored; no effect
#define QUARN_DIAG_RESERVED_4 0x0004       // accepted and stored; no effect
#define QUARN_DIAG_ARCHIVE_STDERR 0x0008   // copy the error log to its ".old" file first
#define QUARN_DIAG_ARCHIVE_STDOUT 0x0010   // copy the output log to its ".old" file first
#define QUARN_DIAG_APPEND_STDERR 0x0020    // standard error appended to the error log, unbuffered
#define QUARN_DIAG_APPEND_STDOUT 0x0040    // standard output appended to the output log
#define QUARN_DIAG_TRUNCATE_STDERR 0x0080  // standard error to the emptied error log, unbuffered
#define QUARN_DIAG_TRUNCATE_STDOUT 0x0100  // standard output to the emptied output log
#define QUARN_DIAG_TRACE_TO_STDERR 0x0200  // quarn_trace lines go to standard error
#define QUARN_DIAG_TRACE_TO_STDOUT 0x0400  // quarn_trace lines go to standard output
#define QUARN_DIAG_APP_MODE 0x1000         // application mode: read "init_data.xml"
#define QUARN_DIAG_PER_USER_DIR 0x2000     // logs in the per-user directory under HOME

// The flags the driver passes: the three reserved bits, appended standard
// error and trace lines to standard error.
#define QUARN_DIAG_DEFAULTS 0x0227

// Exit status after a fatal signal unless set_signal_exit_code changed it.
#define QUARN_SIGNAL_EXIT_CODE 193

// diagnostics_init(flags | QUARN_DIAG_APP_MODE, "stdout", "stderr").
int quarn_init_diagnostics(int flags);
// The same with the prefixes "stdoutgfx" and "stderrgfx".
int quarn_init_graphics_diagnostics(int flags);

// Sets the diagnostics up: file names "<prefix>.txt" / "<prefix>.old" (in the
// per-user directory with QUARN_DIAG_PER_USER_DIR), optional archiving and
// redirection of the standard streams, the crash signal handlers, and, in
// application mode, the values read from "init_data.xml".
// Returns 0; -178 when already initialised or when both the append and the
// truncate bit of one stream are set (the diagnostics then count as
// initialised); -108 when a log cannot be opened (the remaining steps, signal
// handlers included, are not done). A stream whose log cannot be opened stays
// as it was.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);

// Clears the initialised mark (a later diagnostics_init is accepted again);
// the streams stay redirected. Returns 0.
int quarn_finish_diag();

// Accessors of the process-wide state.
int diagnostics_is_initialized();
int diagnostics_is_flag_set(int bits);  // the stored flags masked with `bits`
char* diagnostics_get_quarn_dir();      // from "<quarn_dir>" in the init data, or ""
char* diagnostics_get_symstore();       // from "<symstore>", or set below, or ""
// Sets the symbol store when none is set yet (cut to 255 characters). 0.
int diagnostics_set_symstore(const char* symstore);
int diagnostics_is_proxy_enabled();     // "<use_http_proxy/>" was present
char* diagnostics_get_proxy();          // "name:port" when enabled, else ""
int diagnostics_set_aborted_via_gui();  // marks the job as aborted by the client; 0
int diagnostics_is_aborted_via_gui();

// Crash signals: quarn_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV,
// SIGSYS and SIGPIPE, each through quarn_set_signal_handler. Returns 0, or
// -179 when a disposition could not be read or set (the others are still set).
// Also readies the crash backtrace printer.
int quarn_install_signal_handlers();

// Sets `handler` for `sig` unless the signal is currently ignored; the
// existing mask and flags are kept (except the extended-handler flag, which a
// one-argument handler cannot take). Returns 0, or -179 when sigaction fails.
int quarn_set_signal_handler(int sig, void (*handler)(int));
// The same whatever the current disposition.
int quarn_set_signal_handler_force(int sig, void (*handler)(int));

// The exit status used after a fatal signal (193 until changed).
void set_signal_exit_code(int code);

// The crash handler: writes the signal's line to standard error; for SIGHUP
// and SIGPIPE it then returns, for every other signal it writes a backtrace of
// all threads and "\nExiting...\n" and ends the process at once with the
// signal exit code, without exit handlers. Async-signal-safe.
void quarn_catch_signal(int sig);

// The runtime's informational log hook; writes nothing.
void quarn_info(const char* format, ...);

// A "[<asctime>] TRACE: <message>\n" line to standard error and/or standard
// output when a trace bit is set; otherwise nothing. Not thread-safe with
// respect to the file-size counters.
void quarn_trace(const char* format, ...);

// Archives and empties a log that grew past its maximum (only for streams
// redirected with the append bits). -108 when a stream is missing or cannot be
// reopened, else 0.
int diagnostics_cycle_logs();
// Sets either maximum (bytes) when its argument is non-zero.
void diagnostics_set_max_file_sizes(double stdout_max, double stderr_max);

#endif  // GK_RUNTIME_DIAGNOSTICS_H
