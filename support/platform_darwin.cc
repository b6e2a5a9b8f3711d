// macOS side of the platform layer.
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <libproc.h>
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/event.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "support/platform.h"
#include "support/platform_internal.h"
#include "support/process_listing.h"
#include "support/vboxlog.h"

namespace platform {

int sync_fd(int fd) {
  // fsync on macOS only hands the data to the drive; F_FULLFSYNC flushes the
  // drive's cache too. Some file systems refuse it: fall back to fsync there.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return fsync(fd);
}

long long modified_ns_of(const struct stat& sb) {
  return static_cast<long long>(sb.st_mtimespec.tv_sec) * 1000000000LL + sb.st_mtimespec.tv_nsec;
}

std::string default_virtualbox_home(const std::string& home) {
  return home + "/Library/VirtualBox";
}

namespace {

// The Mach time base, asked for once (0 until then). Atomic rather than a
// guarded static so that the clock stays async-signal-safe; two first calls
// at once store the same values.
std::atomic<std::uint32_t> timebase_numer(0), timebase_denom(0);

void mach_timebase(std::uint32_t& numer, std::uint32_t& denom) {
  numer = timebase_numer.load();
  denom = timebase_denom.load();
  if (numer != 0 && denom != 0) return;
  mach_timebase_info_data_t base;
  if (mach_timebase_info(&base) != KERN_SUCCESS || base.numer == 0 || base.denom == 0) {
    base.numer = base.denom = 1;
  }
  numer = base.numer;
  denom = base.denom;
  timebase_denom.store(denom);
  timebase_numer.store(numer);
}

}  // namespace

double monotonic_seconds() {
  // mach_absolute_time counts on every macOS version (clock_gettime exists
  // only from 10.12 on); it does not step with the time of day.
  std::uint32_t numer, denom;
  mach_timebase(numer, denom);
  return static_cast<double>(mach_absolute_time()) * numer / denom / 1e9;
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
  // The shell starts even when ps cannot: its status tells.
  int status = pclose(f);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    text.clear();
    return -1;
  }
  return 0;
}

namespace {

// libproc itself, for the listing's assembly.
class system_libproc : public libproc_calls {
 public:
  int list_children(int parent_pid, int* buffer, int buffer_bytes) override {
    return proc_listpids(PROC_PPID_ONLY, static_cast<uint32_t>(parent_pid), buffer, buffer_bytes);
  }
  int short_info(int pid, libproc_short_info& out) override {
    struct proc_bsdshortinfo info;
    if (proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info) <
        static_cast<int>(sizeof info)) {
      return 0;
    }
    out.pid = static_cast<int>(info.pbsi_pid);
    out.parent_pid = static_cast<int>(info.pbsi_ppid);
    out.zombie = info.pbsi_status == SZOMB;
    // The name fills its field without a terminator when it is 16 bytes long.
    size_t len = strnlen(info.pbsi_comm, sizeof info.pbsi_comm);
    if (len >= sizeof out.name) len = sizeof out.name - 1;
    memcpy(out.name, info.pbsi_comm, len);
    out.name[len] = 0;
    return static_cast<int>(sizeof out);
  }
  int task_info(int pid, libproc_task_info& out) override {
    struct proc_taskinfo info;
    if (proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) <
        static_cast<int>(sizeof info)) {
      return 0;
    }
    out.resident_bytes = info.pti_resident_size;
    out.virtual_bytes = info.pti_virtual_size;
    out.total_user = info.pti_total_user;
    out.total_system = info.pti_total_system;
    out.pageins = info.pti_pageins;
    return static_cast<int>(sizeof out);
  }
  void timebase(std::uint32_t& numer, std::uint32_t& denom) override {
    mach_timebase(numer, denom);
  }
};

std::atomic<bool> told_of_refusal(false);

}  // namespace

int read_process_tree_listing(int pid, std::string& text) {
  // libproc answers for one process at a time without starting one; ps is
  // the way left when it will not describe the tree's own root.
  system_libproc calls;
  if (libproc_tree_listing(calls, pid, text) == tree_listing_result::listed) return 0;
  if (!told_of_refusal.exchange(true)) {
    vboxlog_msg(
        "The system does not describe process %d to this program; its CPU time is read "
        "from the process table of ps instead.",
        pid);
  }
  return read_process_listing(text);
}

// ---- CPU time of one process ----

double read_process_cpu(process_cpu_reader& r, int pid) {
  r.pid = pid;
  if (pid <= 0) return -1;
  struct proc_taskinfo info;
  if (proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) <
      static_cast<int>(sizeof info)) {
    return -1;
  }
  std::uint32_t numer = 1, denom = 1;
  mach_timebase(numer, denom);
  const double ns =
      static_cast<double>(info.pti_total_user + info.pti_total_system) * numer / denom;
  return ns / 1e9;
}

void close_process_cpu(process_cpu_reader& r) {
  r.fd = -1;
  r.pid = 0;
}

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

int stack_frames(void** out, int max) { return max > 0 ? backtrace(out, max) : 0; }

void prepare_stack_frames() {
  void* frames[4];
  backtrace(frames, 4);
}

}  // namespace platform
