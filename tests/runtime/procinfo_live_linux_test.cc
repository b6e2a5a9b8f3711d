// Process tree control on the live process table of this host, with real
// child processes that are listed, suspended, resumed and terminated. Linux
// only (the build leaves it out elsewhere): the children are made to come
// back to this process with PR_SET_CHILD_SUBREAPER, and their states are read
// from /proc.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/procinfo.h"
#include "support/env.h"
#include "support/platform.h"

namespace {

// Children of the test process, each reporting on a pipe: "R" once ready and
// "T" for every SIGTERM it receives. TearDown kills whatever is left.
class LiveProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned grandchildren come back to this process, so that they can be
    // reaped here rather than left to the system.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ASSERT_EQ(pipe(ready_), 0);
    ASSERT_EQ(pipe(terms_), 0);
  }
  void TearDown() override {
    kill_all();
    for (int fd : {ready_[0], ready_[1], terms_[0], terms_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  // SIGKILL to every process started, then reaps them: the children first,
  // after which their children are this process's own.
  void kill_all() {
    for (int pid : all_) kill(pid, SIGKILL);
    for (int pid : children_) waitpid(pid, nullptr, 0);
    for (int pid : grandchildren_) waitpid(pid, nullptr, 0);
    all_.clear();
    children_.clear();
    grandchildren_.clear();
  }

  static char state_of(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(f, s);
    size_t close = s.rfind(')');
    return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
  }

  static void on_term(int) {
    char t = 'T';
    if (write(g_terms_fd, &t, 1) < 0) {
    }
  }

  // Body of every child: count SIGTERMs on the pipe (or end on them), start
  // the grandchildren, report ready, then wait forever.
  void child_body(bool terminate_on_term, int grandchildren) {
    for (int i = 0; i < grandchildren; i++) {
      pid_t g = fork();
      if (g == 0) wait_forever(false);
    }
    wait_forever(terminate_on_term);
  }

  [[noreturn]] void wait_forever(bool terminate_on_term) {
    g_terms_fd = terms_[1];
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = terminate_on_term ? SIG_DFL : on_term;
    sigaction(SIGTERM, &sa, nullptr);
    pid_t self = getpid();
    if (write(ready_[1], &self, sizeof self) < 0) _exit(1);
    for (;;) pause();
  }

  // Starts a child (and its grandchildren) and waits until all are ready.
  pid_t start(bool terminate_on_term, int grandchildren) {
    pid_t pid = fork();
    if (pid == 0) child_body(terminate_on_term, grandchildren);
    children_.push_back(pid);
    // Each process reports its own ID once ready.
    for (int i = 0; i <= grandchildren; i++) {
      pid_t ready = 0;
      EXPECT_TRUE(read_bounded(ready_[0], &ready, sizeof ready));
      all_.push_back(ready);
      if (ready != pid) grandchildren_.push_back(ready);
    }
    return pid;
  }

  // Waits (up to a generous bound) until `expected` SIGTERMs have been
  // counted, kills everything and returns the number counted in all.
  size_t terms_counted(size_t expected) {
    size_t n = 0;
    char buf[64];
    while (n < expected && read_bounded(terms_[0], buf, 1)) n++;
    kill_all();
    close(terms_[1]);
    terms_[1] = -1;
    close(ready_[1]);
    ready_[1] = -1;
    while (read_bounded(terms_[0], buf, 1)) n++;  // up to EOF, once all are gone
    return n;
  }

  // Reads exactly `len` bytes unless EOF, an error or a generous time limit
  // (a fault in the code under test must not hang the suite) comes first.
  static bool read_bounded(int fd, void* buf, size_t len) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) return false;
      ssize_t r = read(fd, p, len);
      if (r <= 0) return false;
      p += r;
      len -= static_cast<size_t>(r);
    }
    return true;
  }

  static int g_terms_fd;
  int ready_[2] = {-1, -1};
  int terms_[2] = {-1, -1};
  std::vector<int> children_;  // own children, to reap
  std::vector<int> grandchildren_;
  std::vector<int> all_;
};

int LiveProcesses::g_terms_fd = -1;

TEST_F(LiveProcesses, SnapshotHoldsThisProcessAndItsChildren) {
  pid_t a = start(false, 1);
  int b = grandchildren_[0];
  PROC_MAP pm;
  ASSERT_EQ(procinfo_setup(pm), 0);
  int self = getpid();
  ASSERT_EQ(pm.count(self), 1u);
  EXPECT_TRUE(pm[self].is_client_process);
  EXPECT_EQ(pm[self].parent_pid, getppid());
  EXPECT_GT(pm[self].resident_bytes, 0);
  EXPECT_GE(pm[self].virtual_bytes, pm[self].resident_bytes);
  EXPECT_STRNE(pm[self].exe_name, "");
  ASSERT_EQ(pm.count(a), 1u);
  EXPECT_EQ(pm[a].parent_pid, self);
  EXPECT_EQ(pm[b].parent_pid, a);

  std::vector<int> d;
  get_descendants(self, d);
  EXPECT_EQ(d, (std::vector<int>{a, b}));
  get_descendants(a, d);
  EXPECT_EQ(d, (std::vector<int>{b}));

  EXPECT_GE(process_tree_cpu_time(self), 0);
  EXPECT_EQ(process_tree_cpu_time(0), 0);
  EXPECT_EQ(process_tree_cpu_time(-1), 0);
}

// A thread that forks a child (which waits forever) and then waits itself
// until the object is destroyed.
struct ThreadChild {
  std::atomic<pid_t> child{-1};
  int release[2] = {-1, -1};
  int forked[2] = {-1, -1};
  std::thread thread;
  ThreadChild() {
    if (pipe(release) != 0 || pipe(forked) != 0) return;
    thread = std::thread([this] {
      child = fork();
      if (child == 0) {
        for (;;) pause();
      }
      char byte = 0;
      if (write(forked[1], &byte, 1) < 0 || read(release[0], &byte, 1) < 0) {
      }
    });
    char byte = 0;
    if (read(forked[0], &byte, 1) != 1) child = -1;
  }
  ~ThreadChild() {
    char byte = 0;
    if (release[1] >= 0 && write(release[1], &byte, 1) < 0) {
    }
    if (thread.joinable()) thread.join();
    for (int fd : {release[0], release[1], forked[0], forked[1]}) {
      if (fd >= 0) close(fd);
    }
  }
};

// The tree listing holds every process of the tree: grandchildren, and a
// child forked by a second thread (the kernel names children per thread); a
// process that does not exist gives no entry at all.
TEST_F(LiveProcesses, TreeListingHoldsTheWholeTree) {
  pid_t a = start(false, 1);
  int b = grandchildren_[0];
  // A child of a second thread, which stays alive while the tree is listed
  // (a thread that ends hands its children to the main thread).
  ThreadChild forker;
  pid_t c = forker.child;
  ASSERT_GT(c, 0);
  all_.push_back(c);
  children_.push_back(c);

  std::string text;
  PROC_MAP tree;
  ASSERT_EQ(platform::read_process_tree_listing(getpid(), text), 0);
  ASSERT_EQ(procinfo_parse_listing(text.c_str(), tree, getpid(), 0), 0);
  for (int pid : {static_cast<int>(getpid()), static_cast<int>(a), b, static_cast<int>(c)}) {
    EXPECT_EQ(tree.count(pid), 1u) << pid << "\n" << text;
  }
  EXPECT_EQ(tree[b].parent_pid, a);
  EXPECT_EQ(tree[c].parent_pid, getpid());

  ASSERT_EQ(platform::read_process_tree_listing(a, text), 0);
  ASSERT_EQ(procinfo_parse_listing(text.c_str(), tree, getpid(), 0), 0);
  EXPECT_EQ(tree.count(b), 1u) << text;

  const int no_such_pid = 1 << 30;  // above every system's process ID limit
  ASSERT_EQ(platform::read_process_tree_listing(no_such_pid, text), 0);
  ASSERT_EQ(procinfo_parse_listing(text.c_str(), tree, getpid(), 0), 0);
  EXPECT_EQ(tree.count(no_such_pid), 0u);
  EXPECT_EQ(process_tree_cpu_time(no_such_pid), 0);
}

TEST_F(LiveProcesses, SuspendAndResumeDescendants) {
  pid_t a = start(false, 1);
  int b = grandchildren_[0];
  suspend_or_resume_descendants(false);
  int status = 0;
  ASSERT_EQ(waitpid(a, &status, WUNTRACED), a);
  EXPECT_TRUE(WIFSTOPPED(status));
  for (int i = 0; i < 5000 && state_of(b) != 'T'; i++) usleep(1000);
  EXPECT_EQ(state_of(b), 'T');

  suspend_or_resume_descendants(true);
  ASSERT_EQ(waitpid(a, &status, WCONTINUED), a);
  EXPECT_TRUE(WIFCONTINUED(status));
  for (int i = 0; i < 5000 && state_of(b) == 'T'; i++) usleep(1000);
  EXPECT_NE(state_of(b), 'T');

  // No process ID: nothing is signalled (kill(0) would stop this very group).
  EXPECT_EQ(suspend_or_resume_process(0, false), -1);
  EXPECT_EQ(suspend_or_resume_process(a, false), 0);
  ASSERT_EQ(waitpid(a, &status, WUNTRACED), a);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(suspend_or_resume_process(a, true), 0);
}

TEST_F(LiveProcesses, KillWithoutMainChildTermsEachOnce) {
  start(false, 1);
  start(false, 0);
  kill_descendants(0);
  EXPECT_EQ(terms_counted(3), 3u);
}

// The Env in use while it lives: counts the pauses asked of it, each of
// which lasts `real_seconds` of real time.
class CountedPauses : public Env {
 public:
  explicit CountedPauses(double real_seconds) : real_seconds_(real_seconds) { install_env(this); }
  ~CountedPauses() override { install_env(nullptr); }
  double now() override { return system_env().now(); }
  double wall_time() override { return system_env().wall_time(); }
  void sleep(double) override {
    ++count;
    if (real_seconds_ > 0) system_env().sleep(real_seconds_);
  }
  int count = 0;

 private:
  double real_seconds_;
};

// The main child ends at once; its child, which ignores SIGTERM, keeps the
// checks going until the tenth, and then gets SIGTERM as one of the
// descendants collected first and again as one found anew (it came back to
// this process as its reaper). Two SIGTERMs sent close together may arrive
// as one (standard signals do not queue), so one or two are counted. The
// main child may be reaped by kill_descendants itself while it checks the
// others, or be left for this test to reap.
TEST_F(LiveProcesses, KillWithMainChildWaitsThenTermsTheRest) {
  pid_t a = start(true, 1);
  CountedPauses pauses(0);
  kill_descendants(a);
  EXPECT_EQ(pauses.count, 10);
  int status = 0;
  pid_t reaped = waitpid(a, &status, 0);
  int wait_errno = errno;
  children_.clear();  // reaped by now, here or by kill_descendants
  if (reaped == a) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  } else {
    EXPECT_EQ(reaped, -1);
    EXPECT_EQ(wait_errno, ECHILD);
  }
  size_t terms = terms_counted(1);
  EXPECT_GE(terms, 1u);
  EXPECT_LE(terms, 2u);
}

// A main child whose descendants all end: no waiting beyond the first checks.
TEST_F(LiveProcesses, KillWithMainChildReturnsWhenAllGone) {
  pid_t a = start(true, 0);
  CountedPauses pauses(0.01);
  kill_descendants(a);
  EXPECT_LT(pauses.count, 10);
  // kill_descendants reaped its own child.
  EXPECT_EQ(waitpid(a, nullptr, WNOHANG), -1);
  children_.clear();
}

}  // namespace
