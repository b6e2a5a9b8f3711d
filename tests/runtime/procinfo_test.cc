// Process tree accounting and control: the listing parser on sample text in
// the macOS table's format, the tree sums, and the live table of this host
// with real child processes (suspended, resumed and terminated).
#include "runtime/procinfo.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env.h"
#include "support/platform.h"

namespace {

const char kHeading[] = "  PID  PPID    RSS      VSZ PAGEIN      TIME COMMAND\n";

PROC_MAP parse(const std::string& body, int self_pid = 999999, long brand = 0) {
  PROC_MAP pm;
  EXPECT_EQ(procinfo_parse_listing((kHeading + body).c_str(), pm, self_pid, brand), 0);
  return pm;
}

TEST(ProcinfoListing, FieldsOfALine) {
  struct Case {
    const char* line;
    int pid, ppid;
    double resident, virt;
    unsigned long faults;
    double cpu;
    const char* name;
  } cases[] = {
      {"  412     1  51200  2457600     17   1:02.50 VBoxHeadless\n", 412, 1, 51200.0 * 1024,
       2457600.0 * 1024, 17, 62.5, "VBoxHeadless"},
      {"7 0 0 0 0 0:00.00 kernel thing\n", 7, 0, 0, 0, 0, 0, "kernel thing"},
      {"88 7 4 8 3 125:59.99 Name With Spaces   \n", 88, 7, 4096, 8192, 3, 125 * 60 + 59.99,
       "Name With Spaces   "},
      // A virtual size beyond the range of int does not overflow.
      {"9 1 1 21474836480 0 0:01.00 big\n", 9, 1, 1024, 21474836480.0 * 1024, 0, 1, "big"},
      {"10 1 1 1 2 0:01.00 crlf\r\n", 10, 1, 1024, 1024, 2, 1, "crlf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PROC_MAP pm = parse(c.line);
    ASSERT_EQ(pm.count(c.pid), 1u);
    const PROCINFO& p = pm[c.pid];
    EXPECT_EQ(p.pid, c.pid);
    EXPECT_EQ(p.parent_pid, c.ppid);
    EXPECT_DOUBLE_EQ(p.resident_bytes, c.resident);
    EXPECT_DOUBLE_EQ(p.virtual_bytes, c.virt);
    EXPECT_EQ(p.page_faults, c.faults);
    EXPECT_NEAR(p.cpu_time, c.cpu, 1e-9);
    EXPECT_STREQ(p.exe_name, c.name);
    EXPECT_FALSE(p.visited);
  }
}

TEST(ProcinfoListing, MalformedAndMissingInput) {
  PROC_MAP pm;
  EXPECT_EQ(procinfo_parse_listing("", pm, 1, 0), -139);
  EXPECT_EQ(procinfo_parse_listing("PID PPID RSS", pm, 1, 0), -139);  // heading without line end
  EXPECT_TRUE(pm.empty());
  EXPECT_EQ(procinfo_parse_listing(kHeading, pm, 1, 0), 0);
  EXPECT_TRUE(pm.empty());

  // Reading stops at the first line without the seven values; the first
  // entry of a repeated process ID stays.
  pm = parse(
      "5 1 1 1 0 0:01.00 first\n"
      "5 1 1 1 0 0:09.00 again\n"
      "6 1 1 1 0 0:01.00 six\n"
      "7 1 1 1 0 garbage\n"
      "8 1 1 1 0 0:01.00 after\n");
  EXPECT_EQ(pm.size(), 2u);
  EXPECT_STREQ(pm[5].exe_name, "first");
  EXPECT_EQ(pm.count(8), 0u);
}

TEST(ProcinfoListing, ClientProcesses) {
  struct Case {
    const char* name;
    int pid;
    long brand;
    bool client;
  } cases[] = {
      {"quarnmgr", 10, 0, true},          {"QUARN Manager", 10, 0, true},
      {"ScreenSaverEngine", 10, 0, true}, {"VBoxHeadless", 10, 0, false},
      {"anything", 42, 0, true},  // this program itself
      {"SpareCycle", 10, 2, true},        {"SpareCycle", 10, 1, false},
      {"GridHarbor", 10, 1, true},        {"ShareBench", 10, 3, true},
      {"ShareBench", 10, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " brand " << c.brand);
    std::string line = std::to_string(c.pid) + " 1 1 1 0 0:01.00 " + c.name + "\n";
    PROC_MAP pm = parse(line, 42, c.brand);
    EXPECT_EQ(pm[c.pid].is_client_process, c.client);
  }
}

// 100: a VM process (20 s, 50 MB) with children 101 (10 s, 100 MB) and 102
// (5 s, 300 MB); 103 is a child of 101; 200's parent is not in the table.
const char kTree[] =
    "1 0 100 100 0 9:00.00 launchd\n"
    "100 1 51200 80000 0 0:20.00 VBoxHeadless\n"
    "101 100 102400 90000 0 0:10.00 worker a\n"
    "102 100 307200 70000 0 0:05.00 worker b\n"
    "103 101 1024 99999 0 0:01.00 helper\n"
    "200 4242 10 10 0 0:02.00 orphan\n"
    "300 1 10 10 0 0:03.00 VBoxSVC\n"
    "301 1 10 10 0 0:04.00 VBoxXPCOMIPCD\n"
    "302 1 10 10 0 0:07.00 quarnclient\n";

TEST(ProcinfoTree, LinksChildrenInOrder) {
  PROC_MAP pm = parse(kTree);
  EXPECT_EQ(pm[1].child_pids, (std::vector<int>{100, 300, 301, 302}));
  EXPECT_EQ(pm[100].child_pids, (std::vector<int>{101, 102}));
  EXPECT_EQ(pm[101].child_pids, (std::vector<int>{103}));
  EXPECT_TRUE(pm[200].child_pids.empty());
}

TEST(ProcinfoTree, JobSums) {
  struct Case {
    int pid;
    std::vector<int> extra;
    double cpu, resident, virt;
  } cases[] = {
      // Root sizes summed, descendants' sizes only the largest.
      {100, {}, 36, 307200.0 * 1024, 99999.0 * 1024},
      {103, {}, 1, 1024.0 * 1024, 99999.0 * 1024},
      {200, {}, 2, 10240, 10240},  // only counted as a root
      {4242, {}, 0, 0, 0},         // not in the table
      // Extra roots: the orphan's sizes add to the root's.
      {100, {200}, 38, (51200.0 + 10) * 1024, (80000.0 + 10) * 1024},
      // An extra root that is a descendant of another one is counted once, and
      // its siblings still are.
      {102, {101, 100}, 36, 307200.0 * 1024, 99999.0 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pid << " +" << c.extra.size());
    PROC_MAP pm = parse(kTree);
    PROCINFO pi;
    pi.pid = c.pid;
    std::vector<int> extra = c.extra;
    procinfo_app(pi, c.extra.empty() ? nullptr : &extra, pm, nullptr);
    EXPECT_DOUBLE_EQ(pi.cpu_time, c.cpu);
    EXPECT_GE(pi.resident_bytes, 0);
    if (c.pid == 100 && c.extra.empty()) {
      EXPECT_TRUE(pm[103].visited);
      EXPECT_TRUE(pm[103].is_client_process);
      EXPECT_FALSE(pm[1].visited);
    }
  }
}

// A root whose first child was already counted as a root of its own: the
// other children still count.
TEST(ProcinfoTree, CountedChildDoesNotHideItsSiblings) {
  PROC_MAP pm = parse(
      "400 500 1 1 0 0:04.00 first child\n"
      "500 1 1 1 0 0:05.00 parent\n"
      "600 500 1 1 0 0:06.00 second child\n");
  PROCINFO pi;
  pi.pid = 500;
  std::vector<int> extra = {400};
  procinfo_app(pi, &extra, pm, nullptr);
  EXPECT_DOUBLE_EQ(pi.cpu_time, 15);
}

TEST(ProcinfoTree, SizesOfTheSpecimenTree) {
  // A VM process of 20 s and 50 MB with children of 10 s / 100 MB and
  // 5 s / 300 MB: 35 s and 300 MB.
  PROC_MAP pm = parse(
      "100 1 51200 51200 0 0:20.00 vm\n"
      "101 100 102400 102400 0 0:10.00 a\n"
      "102 100 307200 307200 0 0:05.00 b\n");
  PROCINFO pi;
  pi.pid = 100;
  procinfo_app(pi, nullptr, pm, nullptr);
  EXPECT_DOUBLE_EQ(pi.cpu_time, 35);
  EXPECT_DOUBLE_EQ(pi.resident_bytes, 307200.0 * 1024);
  EXPECT_DOUBLE_EQ(pi.virtual_bytes, 307200.0 * 1024);
}

TEST(ProcinfoTree, NonClientSumLeavesOutClientAndServices) {
  PROC_MAP pm = parse(kTree);
  PROCINFO job;
  job.pid = 100;
  char graphics[] = "orphan";
  procinfo_app(job, nullptr, pm, graphics);
  EXPECT_TRUE(pm[200].is_client_process);
  PROCINFO rest;
  rest.cpu_time = 1000;  // reset first
  procinfo_non_quarn(rest, pm);
  // Left: launchd only (the job, the graphics program, the client by name and
  // the two VirtualBox services are out).
  EXPECT_DOUBLE_EQ(rest.cpu_time, 540);
  EXPECT_DOUBLE_EQ(rest.resident_bytes, 102400);
}

TEST(ProcinfoPriority, NicenessPerClass) {
  const int expected[][2] = {{0, 0}, {1, 19}, {2, 10}, {3, 0}, {4, -10}, {5, -16}, {6, 0}, {-1, 0}};
  for (const auto& e : expected) EXPECT_EQ(process_priority_value(e[0]), e[1]) << e[0];
}

// ---- The live process table, with real child processes ----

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

double own_cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// The table's CPU time of this process agrees with the system's own account
// (to its clock-tick granularity), and the tree time holds at least it.
TEST(ProcinfoLive, CpuTimeAgreesWithTheSystem) {
  volatile unsigned long spin = 0;
  while (own_cpu_seconds() < 0.1) {
    for (int i = 0; i < 100000; i++) spin = spin + i;
  }
  double before = own_cpu_seconds();
  PROC_MAP pm;
  ASSERT_EQ(procinfo_setup(pm), 0);
  double tree = process_tree_cpu_time(getpid());
  double after = own_cpu_seconds();
  double listed = pm[getpid()].cpu_time;
  EXPECT_GE(listed, before - 0.05);
  EXPECT_LE(listed, after + 0.05);
  EXPECT_GE(tree, listed - 0.05);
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
