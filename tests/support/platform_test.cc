// The platform layer's Linux side, the one these tests are built with.
#include "support/platform.h"

#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

TEST(PlatformLinux, VirtualBoxHomeIsInTheUsersConfigurationFolder) {
  const char* saved = getenv("XDG_CONFIG_HOME");
  const std::string old_value = saved ? saved : "";
  struct Case {
    const char* config;  // XDG_CONFIG_HOME; null: unset
    const char* expected;
  } cases[] = {
      {nullptr, "/home/u/.config/VirtualBox"},
      {"", "/home/u/.config/VirtualBox"},
      {"/srv/cfg", "/srv/cfg/VirtualBox"},
      {"cfg", "/home/u/.config/VirtualBox"},  // relative: not a valid setting
  };
  for (const Case& c : cases) {
    if (c.config) {
      setenv("XDG_CONFIG_HOME", c.config, 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(platform::default_virtualbox_home("/home/u"), c.expected)
        << (c.config ? c.config : "(unset)");
  }
  if (saved) {
    setenv("XDG_CONFIG_HOME", old_value.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

// Polls process_ended (it never blocks) for up to 5 s.
bool ends_soon(platform::process_watch& w) {
  for (int i = 0; i < 500; ++i) {
    if (platform::process_ended(w)) return true;
    usleep(10000);
  }
  return false;
}

TEST(ProcessWatch, SeesTheEndOfTheWatchedProcessOnly) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  platform::process_watch w;
  const std::string way = platform::watch_process(child, w);
  EXPECT_EQ(way, "pidfd");  // every kernel the tests run on has process descriptors
  EXPECT_NE(w.start, 0u);
  EXPECT_FALSE(platform::process_ended(w));
  // The handle is not passed on to the programs this process starts.
  ASSERT_GE(w.fd, 0);
  EXPECT_NE(fcntl(w.fd, F_GETFD) & FD_CLOEXEC, 0);

  kill(child, SIGKILL);
  // Ended while still a zombie: its parent (here this test) has not reaped it.
  EXPECT_TRUE(ends_soon(w));
  EXPECT_EQ(platform::process_start_time(child), 0u);
  int status = 0;
  waitpid(child, &status, 0);
  platform::unwatch_process(w);
  EXPECT_EQ(w.fd, -1);

  // A process that is gone already is ended at the first check.
  EXPECT_TRUE(platform::watch_process(child, w) != nullptr);
  EXPECT_TRUE(platform::process_ended(w));
  platform::unwatch_process(w);
}

TEST(ProcessWatch, ProbingComparesTheStartTime) {
  // Without the system's handle the ID is probed: a process with another
  // start time under the same ID is not the one watched.
  const struct {
    int start_offset;
    bool ended;
  } kCases[] = {{0, false}, {1, true}, {-1, true}};
  for (const auto& c : kCases) {
    platform::process_watch w;
    w.pid = getpid();
    w.start =
        platform::process_start_time(getpid()) + static_cast<unsigned long long>(c.start_offset);
    EXPECT_EQ(platform::process_ended(w), c.ended) << c.start_offset;
  }
}

// A child that burns CPU until it has used `seconds` of it, then waits to
// be killed.
pid_t cpu_burner(double seconds) {
  pid_t child = fork();
  if (child == 0) {
    volatile unsigned long spin = 0;
    while (static_cast<double>(clock()) / CLOCKS_PER_SEC < seconds) spin = spin + 1;
    pause();
    _exit(0);
  }
  return child;
}

// Reads `r` (for `pid`) until it answers at least `seconds` (at most a minute).
double read_until(platform::process_cpu_reader& r, int pid, double seconds) {
  double t = -1;
  for (int i = 0; i < 6000 && (t = platform::read_process_cpu(r, pid)) < seconds; ++i) {
    usleep(10000);
  }
  return t;
}

TEST(ProcessCpu, ReadsOneProcessUntilItHasEnded) {
  platform::process_cpu_reader r;
  EXPECT_EQ(platform::read_process_cpu(r, 0), -1);
  EXPECT_EQ(platform::read_process_cpu(r, -1), -1);

  pid_t child = cpu_burner(0.3);
  ASSERT_GT(child, 0);
  EXPECT_GE(read_until(r, child, 0.2), 0.2);  // of the 0.3 s burnt (kernel ticks)
  // What names the process is kept open (close-on-exec) for every reading.
  EXPECT_GE(r.fd, 0);
  EXPECT_NE(fcntl(r.fd, F_GETFD) & FD_CLOEXEC, 0);
  const int kept = r.fd;
  EXPECT_GE(platform::read_process_cpu(r, child), 0.2);
  EXPECT_EQ(r.fd, kept);
  kill(child, SIGKILL);
  int status = 0;
  // Ended: no more figures, whether or not it has been reaped yet, so never
  // those of a process that takes its ID later.
  for (int i = 0; i < 6000 && platform::read_process_cpu(r, child) >= 0; ++i) usleep(10000);
  EXPECT_EQ(platform::read_process_cpu(r, child), -1);
  waitpid(child, &status, 0);
  EXPECT_EQ(platform::read_process_cpu(r, child), -1);

  // The reader moves to another process.
  EXPECT_GE(platform::read_process_cpu(r, static_cast<int>(getpid())), 0);
  EXPECT_EQ(r.pid, static_cast<int>(getpid()));
  platform::close_process_cpu(r);
  EXPECT_EQ(r.fd, -1);
}

// Walks the stack with the platform layer and with the system's backtrace()
// from the same frame: beyond the first address (their two call sites) the
// two end in the same frames (a sanitizer's backtrace() adds a frame of its
// own at the start). Stores 1 in `agree` when they do.
struct WALKS {
  int ours = 0, system = 0, agree = 0;
};
WALKS g_in_handler;

void compare_walks(WALKS& w) {
  void* ours[64];
  void* system[64];
  w.ours = platform::stack_frames(ours, 64);
  w.system = backtrace(system, 64);
  w.agree = w.ours > 1 && w.system >= w.ours ? 1 : 0;
  for (int k = 1; k < w.ours && w.agree; k++) {
    w.agree = ours[w.ours - k] == system[w.system - k] ? 1 : 0;
  }
}

void walk_in_handler(int) { compare_walks(g_in_handler); }

TEST(StackFrames, AgreeWithTheSystemsWalkAlsoInASignalHandler) {
  // The handler's walk first, as a crash's is.
  platform::prepare_stack_frames();
  struct sigaction on, previous;
  memset(&on, 0, sizeof on);
  on.sa_handler = walk_in_handler;
  sigemptyset(&on.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &on, &previous), 0);
  raise(SIGUSR2);
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_EQ(g_in_handler.agree, 1) << g_in_handler.ours << " " << g_in_handler.system;

  WALKS here;
  compare_walks(here);
  EXPECT_GE(here.ours, 3);  // compare_walks, this test and the test framework
  EXPECT_EQ(here.agree, 1) << here.ours << " " << here.system;
  // Through the handler's frame back into this test.
  EXPECT_GT(g_in_handler.ours, here.ours);

  // Held to `max`: the first addresses of the same walk.
  void* few[2];
  EXPECT_EQ(platform::stack_frames(few, 2), 2);
  EXPECT_EQ(platform::stack_frames(few, 0), 0);
}

}  // namespace
