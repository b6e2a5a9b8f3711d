// The crash backtrace printer: every thread of the process appears once, the
// caller first, and the printer returns to its caller (the runtime's abort
// path ends the process itself afterwards).
#include "runtime/backtrace.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>

#include "forked_child.h"

using forked_child::read_file;
using forked_child::run_in_child;
using forked_child::TempDir;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) n++;
  return n;
}

std::atomic<int> g_parked(0);

void* park(void*) {
  g_parked++;
  for (;;) pause();
  return nullptr;
}

void* print_from_thread(void*) {
  print_crash_backtrace();
  return nullptr;
}

// `extra_threads` parked threads; the printer runs on the main thread or, like
// the runtime's abort path, on a thread with a 32 KiB stack (and then the
// parked threads, which answer in a signal handler, have such stacks too).
int run_printer(int extra_threads, bool on_small_stack) {
  prepare_crash_backtrace();
  g_parked = 0;
  pthread_t t;
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 32768);
  for (int i = 0; i < extra_threads; i++) {
    if (pthread_create(&t, on_small_stack ? &small : nullptr, park, nullptr) != 0) return 2;
  }
  while (g_parked < extra_threads) usleep(1000);
  if (on_small_stack) {
    if (pthread_create(&t, &small, print_from_thread, nullptr) != 0) return 2;
    pthread_join(t, nullptr);
  } else {
    print_crash_backtrace();
  }
  write_to_stderr("returned\n");
  return 0;
}

TEST(CrashBacktrace, EveryThreadOnceCallerFirst) {
  struct Case {
    int extra_threads;
    bool on_small_stack;
    size_t threads;  // headings expected
  } cases[] = {
      {0, false, 1},
      {2, false, 3},
      {1, true, 3},  // main, the parked thread and the printing thread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.extra_threads << " " << c.on_small_stack);
    TempDir dir;
    int status =
        run_in_child(dir.path(), [&] { return run_printer(c.extra_threads, c.on_small_stack); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out = read_file(dir.file("console_err.txt"));
    EXPECT_EQ(out.find("\nBacktrace of all threads:\nThread "), 0u) << out;
    EXPECT_EQ(count_of(out, "\nThread "), c.threads) << out;
    EXPECT_EQ(count_of(out, " (caller):\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "did not answer"), 0u) << out;
    // Each heading is followed by at least one frame line.
    std::istringstream lines(out);
    std::string line, previous;
    while (std::getline(lines, line)) {
      if (previous.rfind("Thread ", 0) == 0) {
        EXPECT_NE(line.rfind("Thread ", 0), 0u) << out;
        EXPECT_NE(line.rfind("End of", 0), 0u) << out;
      }
      previous = line;
    }
    EXPECT_NE(out.find("End of backtrace\nreturned\n"), std::string::npos) << out;
  }
}

}  // namespace
