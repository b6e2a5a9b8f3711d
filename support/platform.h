// The thin layer over what differs between the host platforms (macOS, the
// program's home, and Linux, where it is built and tested). Each platform has
// one implementation file, chosen by the build; nothing else in the code base
// tests the operating system's name.
#ifndef GK_SUPPORT_PLATFORM_H
#define GK_SUPPORT_PLATFORM_H

#include <cstdint>
#include <string>

namespace platform {

// Makes the data written to the open descriptor durable: F_FULLFSYNC where the
// system has it (plain fsync there only reaches the drive's cache), fsync
// elsewhere. Returns 0 on success, -1 with errno set on failure.
int sync_fd(int fd);

// The last modification time of the file `fd` is open on, in nanoseconds
// since the epoch (as fine as the file system keeps it): 0, or -1 with errno
// set.
int modified_ns(int fd, long long& ns);
// The same with the file's device and inode, from the one fstat.
int modified_ns(int fd, long long& ns, unsigned long long& device, unsigned long long& inode);

// ---- VirtualBox ----

// The folder VirtualBox makes its home (its settings and the service's log)
// for the user whose home folder is `home` when VBOX_USER_HOME is not set,
// leaving aside the "<home>/.VirtualBox" of older installations:
// "<home>/Library/VirtualBox" on macOS; on Linux "VirtualBox" in the user's
// configuration folder (XDG_CONFIG_HOME when it is an absolute path, else
// "<home>/.config"). Thread-safe unless the environment changes meanwhile.
std::string default_virtualbox_home(const std::string& home);

// ---- Clock ----

// Seconds on the system's monotonic clock (arbitrary origin, never steps
// back, not moved by changes of the time of day). Thread-safe and
// async-signal-safe.
double monotonic_seconds();

// ---- Process table ----

// Fills `text` with a listing of every process of the host: one heading line,
// then one line per process of the form
//   "<pid> <parent pid> <resident KB> <virtual KB> <page-ins> <min>:<sec> <name>\n"
// (seconds with a fractional part, the name being the executable's short name).
// On macOS this is the output of the system's `ps` command; elsewhere the same
// columns are built from the kernel's process information. -1 also when ps
// cannot run or fails.
// Returns 0, or -1 when the table cannot be read (`text` is then empty).
// Thread-safe; not async-signal-safe (it allocates and may start a process).
int read_process_listing(std::string& text);

// The same listing, but only sure to hold `pid` and its descendants: where
// the system names a process's children directly only that tree is read,
// which costs a few file reads (Linux) or system calls (macOS's libproc)
// instead of one per process of the host, and starts no process; it is the
// whole table where the kernel does not name children, or (macOS) where the
// system will not describe `pid` itself to this program, which is then
// logged once. A process that the system will not describe (another user's)
// stays in the tree with sizes and times of 0. A `pid` that does not exist
// gives the heading line alone.
// Returns 0, or -1 when the table cannot be read (`text` is then empty).
// Thread-safe; not async-signal-safe.
int read_process_tree_listing(int pid, std::string& text);

// ---- CPU time of one process ----

// Reads one process's own CPU time again and again, cheaply (Linux: its CPU
// clock, then a look at a process descriptor kept open; a read of its
// /proc/<pid>/stat kept open where the kernel has no process descriptors;
// macOS: one proc_pidinfo). The caller owns it and ends it with
// close_process_cpu.
struct process_cpu_reader {
  int pid = 0;
  int fd = -1;          // what is kept open where the system has one, -1 otherwise
  long clock = 0;       // the process's CPU clock, when `by_clock`
  bool by_clock = false;
};

// User plus system CPU seconds that `pid` has used itself (its descendants
// not counted), or -1 when they cannot be read: no such process, `pid` 0 or
// less, or (on Linux) it has ended: never the figures of another process
// given its ID later. A reader last used for another process is moved to
// `pid`. Thread-safe for distinct readers.
double read_process_cpu(process_cpu_reader& r, int pid);

// Releases what the reader keeps open; it then reads nothing.
void close_process_cpu(process_cpu_reader& r);

// ---- Watching one process for its end ----

// One watched process; the caller owns it and ends it with unwatch_process.
struct process_watch {
  int pid = 0;
  int fd = -1;                   // the system's handle on the process, -1 when probing
  unsigned long long start = 0;  // its start time in the process table, 0 when unknown
  bool ended = false;            // seen ended (stays so)
};

// The start time of process `pid` as the process table gives it, in the
// system's own unit (comparable only with another answer of this function),
// or 0 when there is no such process or it has ended (a zombie).
unsigned long long process_start_time(int pid);

// Starts watching `pid` (> 0), recording its start time so that a later
// process given the same ID is not taken for it. Returns how its end is seen:
// "pidfd" (Linux's process descriptor), "kqueue" (an exit event, macOS), or
// "kill" (a probe at each check, with the start time compared) where neither
// is available. The handle is not passed on to child processes.
const char* watch_process(int pid, process_watch& w);

// Whether the watched process has ended (a zombie counts as ended), or its ID
// now names a process with another start time. Never blocks.
bool process_ended(process_watch& w);

// Releases the handle; `w` then watches nothing.
void unwatch_process(process_watch& w);

// ---- Threads of this process (used by the crash backtrace printer) ----

// An opaque reference to one thread of this process.
typedef std::uintptr_t thread_ref;

// The calling thread. Async-signal-safe.
thread_ref current_thread();

// Stores up to `max` references to the process's threads (the caller included)
// in `out` and returns how many there are (at most `max`), or -1 when they
// cannot be listed. Async-signal-safe as far as the system allows (no heap).
int list_threads(thread_ref* out, int max);

// Sends `sig` to one thread of this process. 0, or -1 with errno set.
// Async-signal-safe.
int signal_thread(thread_ref thread, int sig);

// A number that identifies the thread in reports (the kernel's thread ID).
// Async-signal-safe.
unsigned long thread_display_id(thread_ref thread);

// Stores up to `max` return addresses of the calling thread's stack in
// `out`, its caller's first, and returns how many (as the system's
// backtrace()). On Linux the walk is the unwinder built into the program, so
// that no unwinder library is loaded (glibc's backtrace() maps one in for
// good). Async-signal-safe once prepare_stack_frames() has been called.
int stack_frames(void** out, int max);

// Readies stack_frames() for a signal handler; call it outside any. On macOS
// it walks once (the system's walker sets itself up on its first walk); on
// Linux it does nothing: the built-in unwinder needs no setting up, and a
// walk would map in the program's unwind tables (about 100 kB) in every run,
// while they are needed only by a crash or an exception.
void prepare_stack_frames();

}  // namespace platform

#endif  // GK_SUPPORT_PLATFORM_H
