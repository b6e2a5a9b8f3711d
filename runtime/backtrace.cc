// The crash backtrace printer. The calling thread walks its own stack; every
// other thread is sent a signal whose handler walks that thread's stack, one
// thread at a time so that the traces do not interleave. Only write(2),
// sigaction, the system Env's sleep, the system's symbol printer and the
// platform layer's stack walker and thread calls are used, so that it can run
// inside a fatal-signal handler.
#include "runtime/backtrace.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "support/env.h"
#include "support/platform.h"

namespace {

const int kMaxFrames = 64;
const int kMaxThreads = 64;
const int kAnswerPolls = 2000;     // 1 ms each: two seconds per thread
const int kTraceSignal = SIGUSR2;  // asks a thread to print its own trace

// Set while one thread prints; a second caller prints only its own trace.
std::atomic<int> g_printing(0);
// Raised by a signalled thread once its trace is written.
std::atomic<int> g_answered(0);

void put(const char* s) { write_to_stderr(s); }

void put_number(unsigned long v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = 0;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && i > 0);
  put(buf + i);
}

void thread_heading(platform::thread_ref t, const char* note) {
  put("Thread ");
  put_number(platform::thread_display_id(t));
  put(note);
  put(":\n");
}

void trace_this_thread() {
  void* frames[kMaxFrames];
  int n = platform::stack_frames(frames, kMaxFrames);
  if (n <= 0) {
    put("(no stack frames available)\n");
    return;
  }
  backtrace_symbols_fd(frames, n, 2);
}

// Runs on a signalled thread.
void answer_trace_request(int) {
  int saved_errno = errno;
  thread_heading(platform::current_thread(), "");
  trace_this_thread();
  errno = saved_errno;
  g_answered.store(1);
}

bool wait_for_answer() {
  for (int i = 0; i < kAnswerPolls; i++) {
    if (g_answered.load()) return true;
    // Real time: a signal handler may only use the system's Env.
    system_env().sleep(0.001);
  }
  return g_answered.load() != 0;
}

}  // namespace

void write_to_stderr(const char* s) {
  size_t len = strlen(s);
  while (len > 0) {
    ssize_t n = write(2, s, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s += n;
    len -= static_cast<size_t>(n);
  }
}

void prepare_crash_backtrace() { platform::prepare_stack_frames(); }

void print_crash_backtrace() {
  platform::thread_ref self = platform::current_thread();
  int expected = 0;
  if (!g_printing.compare_exchange_strong(expected, 1)) {
    put("\nBacktrace (another thread is printing all threads):\n");
    thread_heading(self, " (caller)");
    trace_this_thread();
    return;
  }

  platform::thread_ref threads[kMaxThreads];
  int count = platform::list_threads(threads, kMaxThreads);

  put("\nBacktrace of all threads:\n");
  thread_heading(self, " (caller)");
  trace_this_thread();
  if (count < 0) {
    put("(the other threads could not be listed)\n");
    g_printing.store(0);
    return;
  }

  struct sigaction ask, previous;
  memset(&ask, 0, sizeof ask);
  ask.sa_handler = answer_trace_request;
  sigemptyset(&ask.sa_mask);
  ask.sa_flags = SA_RESTART;
  bool installed = sigaction(kTraceSignal, &ask, &previous) == 0;

  bool all_answered = true;
  for (int i = 0; i < count; i++) {
    if (threads[i] == self) continue;
    if (!installed) {
      thread_heading(threads[i], " (not traced: no signal handler)");
      continue;
    }
    g_answered.store(0);
    if (platform::signal_thread(threads[i], kTraceSignal) != 0) {
      continue;  // the thread ended meanwhile
    }
    if (!wait_for_answer()) {
      thread_heading(threads[i], " (did not answer)");
      all_answered = false;
    }
  }

  // A request still pending at a silent thread must not meet the previous
  // disposition (by default it would end the process): then keep ours.
  if (installed && all_answered) sigaction(kTraceSignal, &previous, nullptr);
  put("End of backtrace\n");
  g_printing.store(0);
}
