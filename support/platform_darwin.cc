// macOS side of the platform layer.
#include <errno.h>
#include <fcntl.h>
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/event.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "support/platform.h"
#include "support/platform_internal.h"

namespace platform {

int sync_fd(int fd) {
  // fsync on macOS only hands the data to the drive; F_FULLFSYNC flushes the
  // drive's cache too. Some file systems refuse it: fall back to fsync there.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return fsync(fd);
}

std::string default_virtualbox_home(const std::string& home) {
  return home + "/Library/VirtualBox";
}

double monotonic_seconds() {
#ifdef CLOCK_MONOTONIC
  // macOS 10.12 and later.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
#else
  // Older systems: the kernel's tick counter, converted with its time base.
  mach_timebase_info_data_t base;
  mach_timebase_info(&base);
  double ns = static_cast<double>(mach_absolute_time()) * base.numer / base.denom;
  return ns / 1e9;
#endif
}

// ---- Process table ----

int read_process_listing(std::string& text) {
  text.clear();
  // A fixed command line: nothing from outside reaches the shell. The empty
  // environment keeps the columns in their default format.
  FILE* f = popen("env -i ps -axcopid,ppid,rss,vsz,pagein,time,command", "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  pclose(f);
  return 0;
}

// ps cannot be asked for one tree, so the whole table is listed.
int read_process_tree_listing(int /*pid*/, std::string& text) { return read_process_listing(text); }

// ---- Watching one process for its end ----

unsigned long long process_start_time(int pid) {
  if (pid <= 0) return 0;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info;
  size_t size = sizeof info;
  if (sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return 0;
  if (info.kp_proc.p_stat == SZOMB) return 0;  // ended, not yet reaped
  const struct timeval& t = info.kp_proc.p_starttime;
  return static_cast<unsigned long long>(t.tv_sec) * 1000000ULL +
         static_cast<unsigned long long>(t.tv_usec);
}

const char* watch_process(int pid, process_watch& w) {
  unwatch_process(w);
  w.pid = pid;
  w.start = process_start_time(pid);
  w.ended = w.start == 0;
  // A kqueue is not inherited by child processes.
  int kq = kqueue();
  if (kq < 0) return "kill";
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  if (kevent(kq, &change, 1, nullptr, 0, nullptr) != 0) {
    if (errno == ESRCH) w.ended = true;
    close(kq);
    return "kill";
  }
  w.fd = kq;
  // The ID may have been reused between reading its start time and
  // registering the event.
  if (process_start_time(pid) != w.start) w.ended = true;
  return "kqueue";
}

bool process_handle_signalled(int fd) {
  struct kevent event;
  struct timespec zero = {0, 0};
  return kevent(fd, nullptr, 0, &event, 1, &zero) > 0;
}

// ---- Threads of this process ----

thread_ref current_thread() { return reinterpret_cast<thread_ref>(pthread_self()); }

int list_threads(thread_ref* out, int max) {
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t n = 0;
  if (task_threads(mach_task_self(), &threads, &n) != KERN_SUCCESS) return -1;
  int count = 0;
  for (mach_msg_type_number_t i = 0; i < n; i++) {
    pthread_t t = pthread_from_mach_thread_np(threads[i]);
    if (t && count < max) out[count++] = reinterpret_cast<thread_ref>(t);
    mach_port_deallocate(mach_task_self(), threads[i]);
  }
  vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(threads),
                n * sizeof(thread_act_t));
  return count;
}

int signal_thread(thread_ref thread, int sig) {
  int r = pthread_kill(reinterpret_cast<pthread_t>(thread), sig);
  if (r != 0) {
    errno = r;
    return -1;
  }
  return 0;
}

unsigned long thread_display_id(thread_ref thread) {
  return static_cast<unsigned long>(pthread_mach_thread_np(reinterpret_cast<pthread_t>(thread)));
}

}  // namespace platform
