// Linux side of the platform layer.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <vector>

#include "support/platform.h"
#include "support/platform_internal.h"
#include "support/process_listing.h"

namespace platform {

int sync_fd(int fd) { return fsync(fd); }

long long modified_ns_of(const struct stat& sb) {
  return static_cast<long long>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
}

std::string default_virtualbox_home(const std::string& home) {
  // A relative XDG_CONFIG_HOME is invalid and is ignored, as the base
  // directory convention asks.
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/VirtualBox";
  return home + "/.config/VirtualBox";
}

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- Process table ----

namespace {

// Field `field` (numbered from 1, as proc(5) does; 3 or more) of a
// /proc/<pid>/stat line, or null when the line has fewer. The name in
// parentheses may hold anything: the fields follow its last ')', one space
// apart.
const char* stat_field(const char* line, int field) {
  const char* p = strrchr(line, ')');
  if (!p || p[1] != ' ') return nullptr;
  p += 2;
  for (int f = 3; f < field; ++f) {
    p = strchr(p, ' ');
    if (!p) return nullptr;
    ++p;
  }
  return p;
}

// Whether `s` is a non-empty string of decimal digits.
bool all_digits(const char* s) {
  if (*s == 0) return false;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Appends the listing line of one process, read from /proc/<pid>/stat; false
// when the process is gone or its entry does not parse.
bool append_process_line(const char* pid_text, long page_kb, long ticks_per_second,
                         std::string& text) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char stat[1024];
  size_t n = fread(stat, 1, sizeof stat - 1, f);
  fclose(f);
  stat[n] = 0;

  // "<pid> (<name>) <state> <ppid> ...": the name may hold blanks and
  // parentheses, so it ends at the last ')'.
  char* open = strchr(stat, '(');
  char* close = strrchr(stat, ')');
  if (!open || !close || close < open) return false;
  int pid = atoi(stat);
  char name[256];
  size_t name_len = static_cast<size_t>(close - open - 1);
  if (name_len >= sizeof name) name_len = sizeof name - 1;
  memcpy(name, open + 1, name_len);
  name[name_len] = 0;

  // Fields 4 (ppid), 12 (majflt), 14 and 15 (utime, stime), 23 (vsize)
  // and 24 (rss, in pages), found as read_process_cpu finds its own.
  int ppid = 0;
  unsigned long long majflt = 0, utime = 0, stime = 0, vsize = 0;
  long long rss_pages = 0;
  const char* f4 = stat_field(stat, 4);
  const char* f12 = stat_field(stat, 12);
  const char* f14 = stat_field(stat, 14);
  const char* f23 = stat_field(stat, 23);
  if (!f4 || !f12 || !f14 || !f23) return false;
  char* end = nullptr;
  ppid = static_cast<int>(strtol(f4, &end, 10));
  if (end == f4) return false;
  majflt = strtoull(f12, &end, 10);
  if (end == f12) return false;
  utime = strtoull(f14, &end, 10);
  if (end == f14 || *end != ' ') return false;
  const char* f15 = end + 1;
  stime = strtoull(f15, &end, 10);
  if (end == f15) return false;
  vsize = strtoull(f23, &end, 10);
  if (end == f23 || *end != ' ') return false;
  const char* f24 = end + 1;
  rss_pages = strtoll(f24, &end, 10);
  if (end == f24) return false;
  if (rss_pages < 0) rss_pages = 0;

  unsigned long long hundredths =
      (utime + stime) * 100ULL / static_cast<unsigned long long>(ticks_per_second);
  append_listing_line(
      pid, ppid,
      static_cast<unsigned long long>(rss_pages) * static_cast<unsigned long long>(page_kb),
      vsize / 1024ULL, majflt, hundredths, name, text);
  return true;
}

long page_kilobytes() {
  long page_kb = sysconf(_SC_PAGESIZE) / 1024;
  return page_kb > 0 ? page_kb : 4;
}

long clock_ticks() {
  long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 100;
}

// Appends the child process IDs that the kernel names for every thread of
// `pid` ("/proc/<pid>/task/<tid>/children"). False when the kernel has no
// such files (built without them) while the process exists.
bool append_children(const char* pid_text, std::vector<std::string>& pids) {
  char path[96];
  snprintf(path, sizeof path, "/proc/%s/task", pid_text);
  DIR* tasks = opendir(path);
  if (!tasks) return true;  // gone meanwhile: no children to list
  bool named = true;
  while (struct dirent* task = readdir(tasks)) {
    if (!all_digits(task->d_name)) continue;
    char children[384];
    snprintf(children, sizeof children, "%s/%s/children", path, task->d_name);
    FILE* f = fopen(children, "r");
    if (!f) {
      if (errno == ENOENT && strcmp(task->d_name, pid_text) == 0) named = false;
      continue;
    }
    char id[32];
    while (fscanf(f, "%31s", id) == 1) {
      if (all_digits(id)) pids.push_back(id);
    }
    fclose(f);
  }
  closedir(tasks);
  return named;
}

}  // namespace

int read_process_listing(std::string& text) {
  text.clear();
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  long page_kb = page_kilobytes();
  long ticks = clock_ticks();

  text = kListingHeading;
  while (struct dirent* entry = readdir(proc)) {
    if (!all_digits(entry->d_name)) continue;
    append_process_line(entry->d_name, page_kb, ticks, text);  // gone meanwhile: skipped
  }
  closedir(proc);
  return 0;
}

int read_process_tree_listing(int pid, std::string& text) {
  text.clear();
  long page_kb = page_kilobytes();
  long ticks = clock_ticks();
  text = kListingHeading;
  // Breadth first from `pid`; a process that ended meanwhile is skipped
  // with its subtree, as a whole-table listing would have missed it too.
  std::vector<std::string> pending;
  pending.push_back(std::to_string(pid));
  for (size_t i = 0; i < pending.size() && i < 100000; i++) {
    if (!append_process_line(pending[i].c_str(), page_kb, ticks, text)) continue;
    if (!append_children(pending[i].c_str(), pending)) return read_process_listing(text);
  }
  return 0;
}

// ---- CPU time of one process ----


namespace {

// User plus system CPU seconds from the /proc entry kept open in `r.fd`, or
// -1. The entry stays the process's: once it has ended, the read fails.
double read_cpu_from_stat(const process_cpu_reader& r) {
  char buf[1024];
  ssize_t n = pread(r.fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt,
  // cminflt, majflt, cmajflt, then utime and stime (fields 14 and 15),
  // skipped by hand rather than by sscanf, which costs several times the
  // rest of the reading.
  const char* p = stat_field(buf, 14);
  if (!p) return -1;
  char* end = nullptr;
  const unsigned long long utime = strtoull(p, &end, 10);
  if (end == p || *end != ' ') return -1;
  p = end + 1;
  const unsigned long long stime = strtoull(p, &end, 10);
  if (end == p) return -1;
  static const long ticks = clock_ticks();
  return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

// Binds `r` to `pid`: a process descriptor and the process's CPU clock where
// the system has them, its /proc entry otherwise. False when neither opens.
bool open_process_cpu(process_cpu_reader& r, int pid) {
#ifdef SYS_pidfd_open
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) == 0) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      r.fd = fd, r.pid = pid, r.clock = static_cast<long>(clock), r.by_clock = true;
      return true;
    }
  }
#endif
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  r.fd = open(path, O_RDONLY | O_CLOEXEC);
  if (r.fd < 0) return false;
  r.pid = pid, r.by_clock = false;
  return true;
}

}  // namespace

double read_process_cpu(process_cpu_reader& r, int pid) {
  if (r.pid != pid) close_process_cpu(r);
  if (pid <= 0) return -1;
  if (r.fd < 0 && !open_process_cpu(r, pid)) return -1;
  if (!r.by_clock) return read_cpu_from_stat(r);
  // The clock names the process by its ID alone. A look at the descriptor
  // after the reading settles whose it was: still running then, so it was
  // this process when read, never a later one given its ID. A reading of
  // the clock costs a fifth of a read of the /proc entry.
  struct timespec ts;
  if (clock_gettime(static_cast<clockid_t>(r.clock), &ts) != 0) return -1;
  if (process_handle_signalled(r.fd)) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void close_process_cpu(process_cpu_reader& r) {
  if (r.fd >= 0) close(r.fd);
  r.fd = -1;
  r.pid = 0;
  r.by_clock = false;
}

// ---- Watching one process for its end ----

unsigned long long process_start_time(int pid) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // Field 3 is the state; the start time is field 22.
  const char* state = stat_field(buf, 3);
  if (!state || *state == 'Z' || *state == 'X') return 0;  // ended, not yet reaped
  const char* p = stat_field(buf, 22);
  return p ? strtoull(p, nullptr, 10) : 0;
}

const char* watch_process(int pid, process_watch& w) {
  unwatch_process(w);
  w.pid = pid;
  w.start = process_start_time(pid);
  w.ended = w.start == 0;
#ifdef SYS_pidfd_open
  // A process descriptor names this one process, whatever reuses its ID
  // later; it is opened close-on-exec.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    w.fd = fd;
    // The ID may have been reused between reading its start time and
    // opening the descriptor.
    if (process_start_time(pid) != w.start) w.ended = true;
    return "pidfd";
  }
  // Gone already, or a kernel without process descriptors: probe instead.
  if (errno == ESRCH) w.ended = true;
#endif
  return "kill";
}

bool process_handle_signalled(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// ---- Threads of this process ----

namespace {

// The kernel's directory entry as getdents64 returns it.
struct kernel_dirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

}  // namespace

thread_ref current_thread() { return static_cast<thread_ref>(syscall(SYS_gettid)); }

int list_threads(thread_ref* out, int max) {
  // opendir/readdir allocate; read the directory with the raw system call
  // into a buffer on the stack instead.
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int count = 0;
  char buf[1024];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return -1;
    }
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      const kernel_dirent64* d = reinterpret_cast<const kernel_dirent64*>(buf + pos);
      if (d->d_reclen == 0) break;
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (!all_digits(name)) continue;
      unsigned long tid = 0;
      for (const char* c = name; *c; c++) tid = tid * 10 + static_cast<unsigned long>(*c - '0');
      if (count < max) out[count++] = static_cast<thread_ref>(tid);
    }
  }
  close(fd);
  return count;
}

int signal_thread(thread_ref thread, int sig) {
  return static_cast<int>(syscall(SYS_tgkill, static_cast<long>(getpid()),
                                  static_cast<long>(thread), static_cast<long>(sig)));
}

unsigned long thread_display_id(thread_ref thread) { return static_cast<unsigned long>(thread); }

namespace {

struct FRAME_WALK {
  void** out;
  int max;
  int count;  // -1 while at stack_frames' own frame, which is not stored
};

_Unwind_Reason_Code note_frame(_Unwind_Context* context, void* arg) {
  FRAME_WALK* walk = static_cast<FRAME_WALK*>(arg);
  if (walk->count >= 0) walk->out[walk->count] = reinterpret_cast<void*>(_Unwind_GetIP(context));
  return ++walk->count < walk->max ? _URC_NO_REASON : _URC_END_OF_STACK;
}

}  // namespace

int stack_frames(void** out, int max) {
  if (max <= 0) return 0;
  FRAME_WALK walk = {out, max, -1};
  _Unwind_Backtrace(note_frame, &walk);
  int n = walk.count < 0 ? 0 : walk.count;
  // The outermost frame may have no address.
  if (n > 1 && out[n - 1] == nullptr) n--;
  return n;
}

void prepare_stack_frames() {}

}  // namespace platform
