// macOS side of the platform layer.
#include <errno.h>
#include <fcntl.h>
#include <mach/mach.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "support/platform.h"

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
