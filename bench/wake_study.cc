// One wake source or two: what the shape of the program's waking costs by
// itself, with no work in it. Three processes run side by side and are
// sampled in the same windows (the scheduler's run time of all their
// threads):
//   bare   one thread sleeping 0.1 s at a time (the protocol's channel reads);
//   two    the program's shape today: a 0.1 s timer thread beside a main
//          thread that sleeps a second between its passes;
//   work   the bare loop with the timer thread's own work at each tick (two
//          clock reads, three channel reads each under a lock and a
//          sigsetjmp) and once a second its status (getrusage and three
//          numbers formatted): what that work costs beside its wake-up;
//   one    the shape studied: one thread sleeping 0.1 s and running the pass
//          at every tenth tick (steady supervision: no command pending);
//   one+command  the same while a long VBoxManage command runs: its output
//          pipe looked at (poll with no wait) at every tick, as a pass that
//          rides on the timer would service the wait.
// Prints each shape's CPU beside the bare loop's, median and range over the
// windows. Linux only (/proc).
//
//   bench_wake [--windows N] [--window SECONDS]
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <setjmp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proc_sample.h"

namespace {

void nap(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

void* tick_thread(void*) {
  for (;;) nap(100);
}

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
sigjmp_buf g_jump;
std::atomic<char> g_flags[3];

// One tick's own work of the runtime's timer thread, as near as it goes
// without the program.
void timer_work(unsigned long tick) {
  // The clock is read through the C library's fast path, as the program's
  // monotonic clock is (gettimeofday builds on every system served).
  struct timeval now;
  gettimeofday(&now, nullptr);
  gettimeofday(&now, nullptr);
  for (std::atomic<char>& flag : g_flags) {
    pthread_mutex_lock(&g_lock);
    if (sigsetjmp(g_jump, 0) == 0 && flag.load(std::memory_order_acquire)) flag.store(0);
    pthread_mutex_unlock(&g_lock);
  }
  if (tick % 10 != 0) return;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  char msg[1024];
  snprintf(msg, sizeof msg, "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e"
           "</checkpoint_cpu_time>\n<fraction_done>%e</fraction_done>\n",
           static_cast<double>(ru.ru_utime.tv_usec), static_cast<double>(now.tv_usec), 0.5);
}

[[noreturn]] void run_shape(const char* shape, pid_t parent) {
  if (!strcmp(shape, "work")) {
    for (unsigned long tick = 0; getppid() == parent; ++tick) {
      nap(100);
      timer_work(tick);
    }
  } else if (!strcmp(shape, "two")) {
    pthread_t t;
    pthread_create(&t, nullptr, tick_thread, nullptr);
    while (getppid() == parent) nap(1000);
  } else if (!strncmp(shape, "one", 3)) {
    const bool command = strcmp(shape, "one") != 0;
    int fds[2];
    if (pipe(fds) != 0) _exit(1);
    struct pollfd p = {fds[0], POLLIN, 0};
    for (unsigned long tick = 0; getppid() == parent; ++tick) {
      nap(100);
      if (command) poll(&p, 1, 0);  // a command's output, serviced from the tick
      if (tick % 10 == 0) {
        // the pass would run here
      }
    }
  } else {
    while (getppid() == parent) nap(100);
  }
  _exit(0);
}

pid_t start(const char* shape) {
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) run_shape(shape, parent);
  return pid;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int windows = 10;
  double window = 30;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--windows") && i + 1 < argc) {
      windows = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--window") && i + 1 < argc) {
      window = atof(argv[++i]);
    } else {
      fprintf(stderr, "usage: bench_wake [--windows N] [--window SECONDS]\n");
      return 2;
    }
  }
  if (windows < 1 || window <= 0) return 2;
  const char* const kShapes[] = {"bare", "work", "two", "one", "one+command"};
  const int kCount = 5;
  pid_t pids[kCount];
  for (int s = 0; s < kCount; s++) pids[s] = start(kShapes[s]);
  nap(2000);
  ProcSample last[kCount];
  for (int s = 0; s < kCount; s++) sample_process(pids[s], last[s]);
  std::vector<double> ratio[kCount];
  for (int w = 0; w < windows; w++) {
    nap(static_cast<long>(window * 1000));
    double used[kCount];
    for (int s = 0; s < kCount; s++) {
      ProcSample now;
      sample_process(pids[s], now);
      used[s] = now.own_run - last[s].own_run;
      last[s] = now;
    }
    for (int s = 0; s < kCount; s++) ratio[s].push_back(used[0] > 0 ? used[s] / used[0] : 0);
  }
  for (int s = 0; s < kCount; s++) {
    kill(pids[s], SIGKILL);
    waitpid(pids[s], nullptr, 0);
  }
  for (int s = 1; s < kCount; s++) {
    const auto mm = std::minmax_element(ratio[s].begin(), ratio[s].end());
    printf("wake shape %s: CPU beside the bare 10 Hz loop\t%.3f x (%.3f-%.3f)\t%d x %.0f s windows\n",
           kShapes[s], median(ratio[s]), *mm.first, *mm.second, windows, window);
  }
  return 0;
}
