// What each system call of a steady pass costs where the pass makes it: just
// after a sleep, with the caches and the kernel's paths gone cold, rather
// than in a tight loop. One thread sleeps 0.1 s, then makes one call of the
// list (in turn, so that every call meets the same conditions) and measures
// it on its own CPU clock. Prints the median and quartiles of each, and the
// clock reading alone as the floor. Linux only (/proc, process descriptors).
//
//   bench_cold_calls [--rounds N]
//
// The calls are those of a steady pass: VBox.log looked at by its name and by
// its descriptor, the VM process's end looked for (a process descriptor),
// its CPU time read from /proc/<pid>/stat and from its CPU clock, the
// completion trigger looked for (absent) in the shared folder, and a short
// read of the log. The "VM" is a child that sleeps.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double thread_us() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Fixture {
  pid_t vm = -1;
  int stat_fd = -1, pid_fd = -1, dir_fd = -1, log_fd = -1;
  clockid_t vm_clock = 0;
  std::string dir;
};

bool set_up(Fixture& f) {
  char tmpl[] = "/tmp/bench_cold_calls.XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  f.dir = tmpl;
  if (mkdir((f.dir + "/Logs").c_str(), 0700) != 0) return false;
  const std::string log = f.dir + "/Logs/VBox.log";
  FILE* out = fopen(log.c_str(), "w");
  if (!out) return false;
  fputs("VirtualBox VM 6.1.50 r161033 darwin.amd64 (Jan 1 2024 00:00:00) release log\n", out);
  fclose(out);
  f.vm = fork();
  if (f.vm == 0) {
    pause();
    _exit(0);
  }
  if (f.vm < 0) return false;
  const std::string stat = "/proc/" + std::to_string(f.vm) + "/stat";
  f.stat_fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  f.pid_fd = static_cast<int>(syscall(SYS_pidfd_open, f.vm, 0));
  f.dir_fd = open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  f.log_fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
  return f.stat_fd >= 0 && f.pid_fd >= 0 && f.dir_fd >= 0 && f.log_fd >= 0 &&
         clock_getcpuclockid(f.vm, &f.vm_clock) == 0;
}

void tear_down(Fixture& f) {
  if (f.vm > 0) {
    kill(f.vm, SIGKILL);
    waitpid(f.vm, nullptr, 0);
  }
  for (int fd : {f.stat_fd, f.pid_fd, f.dir_fd, f.log_fd}) {
    if (fd >= 0) close(fd);
  }
  if (!f.dir.empty()) {
    unlink((f.dir + "/Logs/VBox.log").c_str());
    rmdir((f.dir + "/Logs").c_str());
    rmdir(f.dir.c_str());
  }
}

const char* const kCalls[] = {
    "the clock reading alone (the floor)",
    "VBox.log looked at by name (stat)",
    "VBox.log looked at by descriptor (fstat)",
    "the VM's end looked for (poll of a process descriptor)",
    "the VM's CPU time from /proc/<pid>/stat (pread)",
    "the VM's CPU time from its CPU clock (clock_gettime)",
    "the completion trigger looked for, absent (openat)",
    "132 bytes of VBox.log read (pread)",
};
constexpr int kCallCount = sizeof kCalls / sizeof kCalls[0];

bool make_call(const Fixture& f, int which) {
  struct stat sb;
  char buf[1024];
  switch (which) {
    case 1: return stat((f.dir + "/Logs/VBox.log").c_str(), &sb) == 0;
    case 2: return fstat(f.log_fd, &sb) == 0;
    case 3: {
      struct pollfd p = {f.pid_fd, POLLIN, 0};
      return poll(&p, 1, 0) == 0;
    }
    case 4: return pread(f.stat_fd, buf, sizeof buf - 1, 0) > 0;
    case 5: {
      struct timespec t;
      return clock_gettime(f.vm_clock, &t) == 0;
    }
    case 6: {
      int fd = openat(f.dir_fd, "done", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) close(fd);
      return fd < 0;
    }
    case 7: return pread(f.log_fd, buf, 132, 0) > 0;
    default: return true;
  }
}

double at(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 60;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: bench_cold_calls [--rounds N]\n");
      return 2;
    }
  }
  Fixture f;
  if (!set_up(f)) {
    fprintf(stderr, "bench_cold_calls: cannot set up (needs /proc and process descriptors)\n");
    tear_down(f);
    return 1;
  }
  fprintf(stderr, "bench_cold_calls: %d rounds of %d calls, 0.1 s apart (about %.0f s)\n", rounds,
          kCallCount, rounds * kCallCount * 0.1);
  std::vector<std::vector<double>> us(kCallCount);
  const struct timespec tick = {0, 100 * 1000 * 1000};
  bool ok = true;
  for (int i = 0; i < (rounds + 1) * kCallCount; i++) {
    nanosleep(&tick, nullptr);
    const int which = i % kCallCount;
    const double a = thread_us();
    ok = make_call(f, which) && ok;
    const double b = thread_us();
    if (i >= kCallCount) us[which].push_back(b - a);  // the first round warms up
  }
  tear_down(f);
  if (!ok) fprintf(stderr, "bench_cold_calls: a call failed\n");
  printf("system call after a 0.1 s sleep\tmedian us\tquartiles us\n");
  for (int k = 0; k < kCallCount; k++) {
    const double med = at(us[k], 0.5), lo = at(us[k], 0.25), hi = at(us[k], 0.75);
    printf("%s\t%.1f\t%.1f-%.1f\n", kCalls[k], med, lo, hi);
  }
  return ok ? 0 : 1;
}
