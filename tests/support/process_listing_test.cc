// The process listing's lines, and the macOS tree listing assembled from
// libproc's answers, here from a table of fake answers: children, a process
// whose task is refused, one refused altogether, a zombie, one that ended
// between being named and being asked about, and a family larger than the
// first buffer for children.
#include "support/process_listing.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

using platform::libproc_short_info;
using platform::libproc_task_info;
using platform::tree_listing_result;

const char kHeading[] = "PID PPID RSS VSZ PAGEIN TIME COMMAND\n";

TEST(ProcessListing, LineFormat) {
  struct Case {
    unsigned long long hundredths;
    const char* name;
    const char* line;
  } cases[] = {
      {0, "launchd", "1 0 4 8 2 0:00.00 launchd\n"},
      {6250, "VBoxHeadless", "1 0 4 8 2 1:02.50 VBoxHeadless\n"},
      {5999, "a b", "1 0 4 8 2 0:59.99 a b\n"},
      {600000, "x", "1 0 4 8 2 100:00.00 x\n"},
      {7, "tab\there\nnl", "1 0 4 8 2 0:00.07 tab?here?nl\n"},  // one line per process
  };
  for (const Case& c : cases) {
    std::string text;
    platform::append_listing_line(1, 0, 4, 8, 2, c.hundredths, c.name, text);
    EXPECT_EQ(text, c.line);
  }
}

// One process as the fake libproc knows it.
struct FakeProcess {
  int parent = 0;
  const char* name = "";
  bool zombie = false;
  int short_error = 0;  // errno of a refused PROC_PIDT_SHORTBSDINFO, 0: answered
  int task_error = 0;   // the same for PROC_PIDTASKINFO
  unsigned long long user = 0, system = 0;  // Mach units
  unsigned long long resident = 0, virt = 0;
  int pageins = 0;
};

class FakeLibproc : public platform::libproc_calls {
 public:
  std::map<int, FakeProcess> table;
  std::map<int, std::vector<int>> children;  // as proc_listpids names them
  std::vector<int> gone;                     // named as children, ended since
  std::uint32_t numer = 1, denom = 1;
  int list_calls = 0;

  int list_children(int parent_pid, int* buffer, int buffer_bytes) override {
    list_calls++;
    const std::vector<int>& ids = children[parent_pid];
    size_t fit = static_cast<size_t>(buffer_bytes) / sizeof(int);
    size_t n = ids.size() < fit ? ids.size() : fit;
    if (n) memcpy(buffer, ids.data(), n * sizeof(int));
    return static_cast<int>(n * sizeof(int));
  }
  int short_info(int pid, libproc_short_info& out) override {
    const FakeProcess* p = find(pid);
    if (!p || p->short_error) return fail(p ? p->short_error : ESRCH);
    out.pid = pid;
    out.parent_pid = p->parent;
    out.zombie = p->zombie;
    snprintf(out.name, sizeof out.name, "%s", p->name);
    return static_cast<int>(sizeof out);
  }
  int task_info(int pid, libproc_task_info& out) override {
    const FakeProcess* p = find(pid);
    if (!p || p->zombie) return fail(ESRCH);
    if (p->task_error) return fail(p->task_error);
    out.total_user = p->user;
    out.total_system = p->system;
    out.resident_bytes = p->resident;
    out.virtual_bytes = p->virt;
    out.pageins = p->pageins;
    return static_cast<int>(sizeof out);
  }
  void timebase(std::uint32_t& n, std::uint32_t& d) override {
    n = numer;
    d = denom;
  }

 private:
  const FakeProcess* find(int pid) const {
    auto it = table.find(pid);
    return it == table.end() ? nullptr : &it->second;
  }
  static int fail(int error) {
    errno = error;
    return 0;
  }
};

// A VM process (100) with a worker (101) and its helper (104); a child of
// another user's (102: its task refused), a zombie (103), a child that ended
// after being named (105, named with a child 107 of its own), and a
// grandchild refused altogether (106).
FakeLibproc vm_tree() {
  FakeLibproc f;
  FakeProcess vm;
  vm.parent = 1, vm.name = "VBoxHeadless", vm.user = 2000000000ULL, vm.system = 500000000ULL;
  vm.resident = 50ULL << 20, vm.virt = 3ULL << 30, vm.pageins = 12;
  f.table[100] = vm;
  FakeProcess worker;
  worker.parent = 100, worker.name = "worker", worker.user = 10000000000ULL;
  worker.resident = 1ULL << 20, worker.virt = 2ULL << 20;
  f.table[101] = worker;
  FakeProcess other;
  other.parent = 100, other.name = "VBoxNetDHCP", other.task_error = EPERM;
  f.table[102] = other;
  FakeProcess zombie;
  zombie.parent = 100, zombie.name = "ended", zombie.zombie = true;
  f.table[103] = zombie;
  FakeProcess helper;
  helper.parent = 101, helper.name = "a-name-of-16-chr", helper.system = 10000000ULL;
  f.table[104] = helper;
  FakeProcess refused;
  refused.parent = 101, refused.short_error = EPERM;
  f.table[106] = refused;
  f.children[100] = {101, 102, 103, 105};
  f.children[101] = {104, 106};
  f.children[105] = {107};
  return f;
}

TEST(ProcessListing, TreeFromLibproc) {
  FakeLibproc f = vm_tree();
  std::string text;
  ASSERT_EQ(platform::libproc_tree_listing(f, 100, text), tree_listing_result::listed);
  EXPECT_EQ(text, std::string(kHeading) +
                      "100 1 51200 3145728 12 0:02.50 VBoxHeadless\n"
                      "101 100 1024 2048 0 0:10.00 worker\n"
                      "102 100 0 0 0 0:00.00 VBoxNetDHCP\n"
                      "103 100 0 0 0 0:00.00 ended\n"
                      "104 101 0 0 0 0:00.01 a-name-of-16-chr\n"
                      "106 101 0 0 0 0:00.00 ?\n");

  // A subtree read from its own root.
  ASSERT_EQ(platform::libproc_tree_listing(f, 101, text), tree_listing_result::listed);
  EXPECT_EQ(text, std::string(kHeading) +
                      "101 100 1024 2048 0 0:10.00 worker\n"
                      "104 101 0 0 0 0:00.01 a-name-of-16-chr\n"
                      "106 101 0 0 0 0:00.00 ?\n");
}

// Times are in Mach units: on a time base other than 1/1 they are converted.
TEST(ProcessListing, MachTimeUnitsFollowTheTimeBase) {
  FakeLibproc f = vm_tree();
  f.numer = 125, f.denom = 3;                                // 41.67 ns a unit
  f.table[100].user = 60000000ULL, f.table[100].system = 0;  // 2.5 s
  std::string text;
  ASSERT_EQ(platform::libproc_tree_listing(f, 100, text), tree_listing_result::listed);
  EXPECT_NE(text.find("100 1 51200 3145728 12 0:02.50 VBoxHeadless\n"), std::string::npos) << text;
}

TEST(ProcessListing, RootThatIsGoneOrRefused) {
  struct Case {
    int root_short_error, root_task_error;
    bool root_zombie;
    tree_listing_result result;
    const char* text;
  } cases[] = {
      // Ended before the question: the heading alone, as the whole table would show.
      {ESRCH, 0, false, tree_listing_result::listed, kHeading},
      // The system keeps the VM's own process from this program: the caller
      // reads the table another way.
      {EPERM, 0, false, tree_listing_result::root_refused, ""},
      {0, EPERM, false, tree_listing_result::root_refused, ""},
      // Ended and not yet reaped: listed with zeros.
      {0, 0, true, tree_listing_result::listed,
       "PID PPID RSS VSZ PAGEIN TIME COMMAND\n"
       "100 1 0 0 0 0:00.00 VBoxHeadless\n"},
  };
  for (const Case& c : cases) {
    FakeLibproc f = vm_tree();
    f.children.clear();
    if (c.root_short_error == ESRCH) {
      f.table.erase(100);
    } else {
      f.table[100].short_error = c.root_short_error;
      f.table[100].task_error = c.root_task_error;
      f.table[100].zombie = c.root_zombie;
    }
    std::string text = "old";
    EXPECT_EQ(platform::libproc_tree_listing(f, 100, text), c.result)
        << c.root_short_error << " " << c.root_task_error;
    EXPECT_EQ(text, c.text);
  }
}

// proc_listpids answers in bytes and cuts what does not fit: a family larger
// than the first buffer is asked for again with more room, and every child
// is listed once, even when the table names one twice or names the parent
// among its own descendants.
TEST(ProcessListing, LargeFamilyIsReadWhole) {
  FakeLibproc f;
  FakeProcess root;
  root.parent = 1, root.name = "VBoxHeadless";
  f.table[100] = root;
  std::vector<int> kids;
  for (int pid = 1000; pid < 1300; pid++) {
    FakeProcess child;
    child.parent = 100, child.name = "child";
    f.table[pid] = child;
    kids.push_back(pid);
  }
  kids.push_back(1000);  // named twice
  f.children[100] = kids;
  f.children[1000] = {100};  // a reused ID pointing back
  std::string text;
  ASSERT_EQ(platform::libproc_tree_listing(f, 100, text), tree_listing_result::listed);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 1u + 1u + 300u);
  EXPECT_NE(text.find("1299 100 0 0 0 0:00.00 child\n"), std::string::npos);
  EXPECT_GT(f.list_calls, 301);  // the root's children asked for more than once
}

}  // namespace
