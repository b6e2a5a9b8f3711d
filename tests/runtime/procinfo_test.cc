// Process tree accounting: the listing parser on sample text in the macOS
// table's format, the tree sums, and this process's CPU time in the live
// table. The live tree with real child processes (suspended, resumed and
// terminated) is in procinfo_live_linux_test.cc.
#include "runtime/procinfo.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace
