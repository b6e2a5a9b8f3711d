// With act_on_control on, the runtime itself holds the main thread while the
// client keeps the job suspended, and ends the process on a quit from the
// timer thread. Each case runs the real timer thread and interval signal in
// a forked child, against a local shared block, for many cycles; a watchdog
// kills a child that hangs, and the hang fails the case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "forked_child.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"

namespace {

using namespace quarn_rt;

// The runtime with the duties that acting on control needs, on a local block
// (no client): the timer thread, and the interval signal handled on the
// calling thread, which becomes the runtime's main thread.
void start_acting_runtime(SHARED_MEM& mem, APP_CLIENT_SHM& shm) {
  reset_runtime_state();
  memset(&mem, 0, sizeof(mem));
  shm.block = &mem;
  state.app_client_shm = &shm;
  state.options.accept_control_messages = 1;
  state.options.act_on_control = 1;
  start_timer_thread();
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = worker_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  struct itimerval tick;
  tick.it_value.tv_sec = 0;
  tick.it_value.tv_usec = 100000;
  tick.it_interval = tick.it_value;
  setitimer(ITIMER_REAL, &tick, nullptr);
}

// The calling thread (the client's, in these cases) never takes the
// interval signal, which is the main thread's.
void block_interval_signal() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

// Places `msg` on the process-control channel once the timer thread took
// the one before.
void send_control(SHARED_MEM& mem, const char* msg) {
  while (!mem.process_control_request.send_msg(msg)) usleep(10000);
}

// Waits (10 s at most) until `progress` stands still for 0.3 s (`still`) or
// moves (not `still`); true when it did.
bool wait_for_progress(const std::atomic<long>& progress, bool still) {
  long last = progress;
  int unchanged = 0;
  for (int i = 0; i < 100; i++) {
    usleep(100000);
    long now = progress;
    if (!still && now != last) return true;
    unchanged = now == last ? unchanged + 1 : 0;
    if (still && unchanged >= 3) return true;
    last = now;
  }
  return false;
}

void spin_for_microseconds(int us) {
  auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Eight suspend/resume cycles while the main thread keeps going in and out
// of the runtime's locks (the shared block's guard, the control lock at the
// end of each critical section): each suspension holds it, each resume lets
// it go, and none hangs. Holding it inside a lock that the timer thread then
// needs to take the resume hung for good.
TEST(ActOnControl, SuspensionsHoldTheMainThreadOnlyOutsideTheRuntimesLocks) {
  forked_child::TempDir dir;
  int status = forked_child::run_in_child(
      dir.path(),
      [] {
        static SHARED_MEM mem;
        static APP_CLIENT_SHM shm;
        start_acting_runtime(mem, shm);
        std::atomic<long> progress(0);
        std::atomic<int> result(-1);
        std::thread client([&] {
          block_interval_signal();
          for (int cycle = 0; cycle < 8 && result < 0; cycle++) {
            if (!wait_for_progress(progress, false)) result = 10 + cycle;  // not resumed
            send_control(mem, "<suspend/>");
            if (!wait_for_progress(progress, true)) result = 20 + cycle;  // not held
            send_control(mem, "<resume/>");
          }
          if (result < 0 && !wait_for_progress(progress, false)) result = 30;
          if (result < 0) result = 0;
        });
        while (result < 0) {
          quarn_begin_critical_section();
          quarn_end_critical_section();
          for (int i = 0; i < 20; i++) quarn_trickle_up_pending();
          quarn_report_app_status(1, 1, 0.5);
          ++progress;
        }
        client.join();
        return result.load();
      },
      60);
  ASSERT_NE(status, -1) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1x: not resumed, 2x: not held (x = cycle)";
}

// A quit handled while the main thread is between two critical sections
// ends the process there, never inside the next one, however long the way
// out takes: each section writes a file whole, and the file is never found
// cut. The timer thread's side runs on a thread of the test, which takes
// the quit just after the main thread left a section and then takes its time
// (as a slow disk or a look through the process table would) before it ends
// the process. An exit decided before a section opened used to cut it.
TEST(ActOnControl, AQuitNeverCutsACriticalSection) {
  const int runs = 20;
  int cut = 0;
  for (int run = 0; run < runs; run++) {
    forked_child::TempDir dir;
    int status = forked_child::run_in_child(
        dir.path(),
        [] {
          reset_runtime_state();
          state.options.accept_control_messages = 1;
          state.options.act_on_control = 1;
          std::atomic<bool> outside(false);
          std::thread timer_side([&outside] {
            while (!outside) std::this_thread::yield();
            handle_process_control_msg("<quit/>");
            if (!state.worker_thread_exit_flag) return;
            usleep(2000);
            quarn_exit(state.worker_thread_exit_status);
          });
          timer_side.detach();
          for (;;) {
            quarn_begin_critical_section();
            int fd = open("section", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (write(fd, "begin", 5) != 5) return 3;
            usleep(20000);
            if (write(fd, "end", 3) != 3) return 3;
            close(fd);
            quarn_end_critical_section();
            outside = true;
            spin_for_microseconds(200);
          }
        },
        60);
    ASSERT_NE(status, -1) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    if (forked_child::read_file(dir.file("section")) != "beginend") cut++;
  }
  EXPECT_EQ(cut, 0) << "of " << runs << " runs";
}

}  // namespace
