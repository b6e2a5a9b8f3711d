// When the handle asks VirtualBox for the VM's state: the VM's log and
// process between the queries, the fall-backs, and the safety interval;
// against the VBoxManage stand-in's VM process, pass by pass on the handle's
// clock.
#include "hypervisor/vm_watch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vm_lifecycle_fixture.h"

namespace {

// The follower alone, on a file the test writes.
TEST(VmLogFollower, ReadsEachStateLineOnceAcrossRotationAndCuts) {
  char dir_template[] = "/tmp/gk_follow_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, path = dir + "/VBox.log";
  auto append = [&](const std::string& text) {
    FILE* f = fopen(path.c_str(), "ab");
    fputs(text.c_str(), f);
    fclose(f);
  };
  auto replace = [&](const std::string& text) {
    FILE* f = fopen((path + ".new").c_str(), "wb");
    fputs(text.c_str(), f);
    fclose(f);
    rename((path + ".new").c_str(), path.c_str());
  };
  const char kHead[] = "VirtualBox VM 6.1.50 r161033 darwin.x86 release log\n";
  const struct {
    std::function<void()> change;
    bool read;
    const char* word;
    unsigned long changes;
    unsigned long skips = 0;
  } kSteps[] = {
      {[] {}, false, "", 0},  // no log yet
      {[&] { append(std::string(kHead) + "00:00:00.1 Process ID: 42\n"); }, true, "", 0},
      {[&] { append("00:00:00.2 Console: Machine state changed to 'Starting'\n"); }, true,
       "starting", 1},
      // Half a line waits for its end; then it counts once.
      {[&] { append("00:00:00.3 Changing the VM state from 'POWERING_ON' to 'RUN"); }, true,
       "starting", 1},
      {[&] { append("NING'.\n00:00:00.4 VMMDev: Guest Log: hello\n"); }, true, "running", 2},
      {[] {}, true, "running", 2},  // nothing new: nothing counted again
      // A new log (another file under the name): read from its start.
      {[&] {
         replace(std::string(kHead) +
                 "00:00:00.1 Console: Machine state changed to "
                 "'Restoring'\n");
       },
       true, "restoring", 3},
      // Cut to nothing, then written again past the old length.
      {[&] {
         replace("");
         append(std::string(kHead) +
                "00:00:00.1 Process ID: 43\n00:00:00.2 Console: Machine "
                "state changed to 'Paused'\n00:00:00.3 filler filler\n");
       },
       true, "paused", 4},
      // The same file cut shorter in place.
      {[&] {
         truncate(path.c_str(), 0);
         append(std::string(kHead));
       },
       true, "", 4},
      {[&] { append("00:00:01.0 Console: Machine state changed to 'Running'\n"); }, true, "running",
       5},
      // More than a read takes at once: the skip is counted (a query tells
      // what it held), the last part is read as usual.
      {[&] {
         std::string lines = "00:00:02.0 Console: Machine state changed to 'Stuck'\n";
         while (lines.size() < 300 * 1024) lines += "00:00:02.1 PDM: a long-running VM's line\n";
         append(lines + "00:00:03.0 Console: Machine state changed to 'Paused'\n");
       },
       true, "paused", 6, 1},
  };
  VM_LOG_FOLLOWER follower;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(&step - kSteps);
    step.change();
    EXPECT_EQ(follower.read_new(path), step.read);
    EXPECT_EQ(follower.word(), step.word);
    EXPECT_EQ(follower.changes(), step.changes);
    EXPECT_EQ(follower.skips(), step.skips);
    // What the other readers of the log get is the file's end as it is.
    const std::string text = testkit::read_file(path);
    const size_t keep = VM_LOG_FOLLOWER::kTailBytes;
    EXPECT_EQ(follower.tail(keep), text.size() > keep ? text.substr(text.size() - keep) : text);
    EXPECT_EQ(follower.tail(100), text.size() > 100 ? text.substr(text.size() - 100) : text);
  }
  remove(path.c_str());
  rmdir(dir.c_str());
}

// VirtualBox starts a VM's new log by moving the old one aside (VBox.log.1)
// and writing a new file at the name; the open old one then shows no change
// through its descriptor, so the new one is found by the look at the name of
// every tenth read. A log removed and written anew is taken at once.
TEST(VmLogFollower, NewLogAtTheNameIsTakenWhateverBecameOfTheOldOne) {
  char dir_template[] = "/tmp/gk_follow_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, path = dir + "/VBox.log";
  auto write = [](const std::string& at, const std::string& state) {
    FILE* f = fopen(at.c_str(), "wb");
    fputs(("VirtualBox VM 6.1.50 r161033 darwin.x86 release log\n"
           "00:00:00.1 Console: Machine state changed to '" + state + "'\n").c_str(), f);
    fclose(f);
  };
  VM_LOG_FOLLOWER follower;
  write(path, "Running");
  ASSERT_TRUE(follower.read_new(path));
  EXPECT_EQ("running", follower.word());
  // Read a few times first, so that the move falls anywhere in the ten.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(follower.read_new(path));

  ASSERT_EQ(0, rename(path.c_str(), (path + ".1").c_str()));
  write(path, "Restoring");
  int reads = 0;
  while (follower.word() != "restoring" && reads < 20) {
    ASSERT_TRUE(follower.read_new(path));
    reads++;
  }
  EXPECT_EQ("restoring", follower.word());
  EXPECT_LE(reads, 10);
  EXPECT_EQ(2u, follower.changes());

  ASSERT_EQ(0, unlink(path.c_str()));
  write(path, "Saving");
  ASSERT_TRUE(follower.read_new(path));
  EXPECT_EQ("saving", follower.word());
  EXPECT_EQ(3u, follower.changes());

  unlink(path.c_str());
  unlink((path + ".1").c_str());
  rmdir(dir.c_str());
}

// Every log of one VirtualBox version begins with the same line; what tells
// two logs apart is when each was opened. A log cut in place and written
// again by another VM process past the old read position is a new log.
TEST(VmLogFollower, LogCutInPlaceAndWrittenAgainIsANewLog) {
  char dir_template[] = "/tmp/gk_follow_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, path = dir + "/VBox.log";
  const std::string sample =
      testkit::read_file(std::string(GK_SAMPLES_DIR) + "/vbox/vboxlog-header-5.1.18-windows-1.txt");
  ASSERT_NE(sample.find("Log opened 2017-04-03T21:12:55.815505200Z"), std::string::npos);
  const std::string filler(2000, '.');
  auto log_of = [&](const char* opened, const char* pid, const char* state) {
    std::string text = sample;
    text.replace(text.find("2017-04-03T21:12:55.815505200Z"), 30, opened);
    text.replace(text.find("Process ID: 8384"), 16, std::string("Process ID: ") + pid);
    return text + "00:00:02.000000 Console: Machine state changed to '" + state + "'\n" +
           "00:00:02.100000 " + filler + "\n";
  };
  // Written through one descriptor opened without truncation: the same file,
  // cut in place.
  auto write_in_place = [&](const std::string& text) {
    FILE* f = fopen(path.c_str(), "r+b");
    if (!f) f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 0), 0);
    fputs(text.c_str(), f);
    fclose(f);
  };
  const struct {
    std::string text;
    const char* word;
    unsigned long changes;
    unsigned long skips = 0;
  } kSteps[] = {
      {log_of("2017-04-03T21:12:55.815505200Z", "8384", "Running"), "running", 2},
      // The next VM process's log: the same version's first line, longer.
      {log_of("2017-04-03T21:20:01.100000000Z", "8391", "Paused") + filler, "paused", 4},
      // The same process's next log in the same second, as long again.
      {log_of("2017-04-03T21:20:01.900000000Z", "8391", "Running") + filler + filler, "running", 6},
  };
  VM_LOG_FOLLOWER follower;
  struct stat before = {};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.word);
    write_in_place(step.text);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (&step != kSteps) {
      ASSERT_EQ(st.st_ino, before.st_ino);  // cut in place, not replaced
    }
    before = st;
    EXPECT_TRUE(follower.read_new(path));
    EXPECT_TRUE(follower.moved());
    EXPECT_EQ(follower.word(), step.word);
    EXPECT_EQ(follower.changes(), step.changes);
    EXPECT_EQ(follower.skips(), step.skips);
    // What the other readers of the log get is the file's end as it is.
    const std::string text = testkit::read_file(path);
    const size_t keep = VM_LOG_FOLLOWER::kTailBytes;
    EXPECT_EQ(follower.tail(keep), text.size() > keep ? text.substr(text.size() - keep) : text);
    EXPECT_EQ(follower.tail(100), text.size() > 100 ? text.substr(text.size() - 100) : text);
  }
  // Unchanged: nothing is read again.
  EXPECT_TRUE(follower.read_new(path));
  EXPECT_FALSE(follower.moved());
  EXPECT_EQ(follower.changes(), 6u);
  remove(path.c_str());
  rmdir(dir.c_str());
}

// A log that grew is read on from where the last read ended only while it
// still holds, where that read ended, what was read there: a log written
// anew in place past the old read position is read from its start, also
// when its beginning is the old one's to the byte; one only appended to is
// read on.
TEST(VmLogFollower, GrownLogIsReadOnOnlyWhileItHoldsWhatWasReadLast) {
  char dir_template[] = "/tmp/gk_follow_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, path = dir + "/VBox.log";
  // Lines as VirtualBox writes them, each stamped with the time since the
  // VM process started (`start` microseconds, then a line a second).
  auto lines = [](long start, int from, int count, const char* state) {
    std::string text = "00:00:00.0" + std::to_string(start % 100000) +
                       " Console: Machine state changed to '" + state + "'\n";
    char line[96];
    for (int i = from; i < from + count; ++i) {
      snprintf(line, sizeof line, "00:00:%02d.%06ld VMMDev: Guest Log: job progress line %d\n",
               i % 60, (start + i * 7919L) % 1000000, i);
      text += line;
    }
    return text;
  };
  const std::string head =
      "VirtualBox VM 6.1.50 r161033 darwin.x86 release log\n"
      "00:00:00.000100 Log opened 2027-01-04T22:52:15.123456000Z\n"
      "00:00:00.000200 Process ID: 11456\n";
  const std::string first = head + lines(1000, 0, 20, "Running");
  const struct {
    const char* what;
    std::string text;  // the whole log after the step
    bool in_place;     // written anew through one descriptor, else appended
    const char* word;
    unsigned long changes;
  } kSteps[] = {
      {"the first log", first, true, "running", 1},
      {"appended to", first + lines(1000, 20, 3, "Paused"), false, "paused", 2},
      {"written anew in place, its beginning alike",
       head + lines(2000, 0, 30, "Restoring") + lines(2000, 30, 3, "Running"), true, "running", 4},
      {"appended to again", "", false, "paused", 5},
  };
  VM_LOG_FOLLOWER follower;
  std::string text;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.what);
    if (step.in_place) {
      FILE* f = fopen(path.c_str(), "r+b");
      if (!f) f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ftruncate(fileno(f), 0), 0);
      fputs(step.text.c_str(), f);
      fclose(f);
      text = step.text;
    } else {
      const std::string more =
          step.text.empty() ? lines(2000, 33, 2, "Paused") : step.text.substr(text.size());
      FILE* f = fopen(path.c_str(), "ab");
      ASSERT_NE(f, nullptr);
      fputs(more.c_str(), f);
      fclose(f);
      text += more;
    }
    ASSERT_EQ(testkit::read_file(path), text);
    EXPECT_TRUE(follower.read_new(path));
    EXPECT_TRUE(follower.moved());
    EXPECT_EQ(follower.word(), step.word);
    EXPECT_EQ(follower.changes(), step.changes);
    EXPECT_EQ(follower.tail(VM_LOG_FOLLOWER::kTailBytes), text);
  }
  remove(path.c_str());
  rmdir(dir.c_str());
}

// Whatever stands at the log's name, the follower never blocks: a FIFO, a
// folder or a device is not read; a link to a regular file (VirtualBox may
// keep its logs elsewhere) is followed.
TEST(VmLogFollower, OnlyARegularFileIsRead) {
  char dir_template[] = "/tmp/gk_follow_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, real = dir + "/real.log";
  // A refusal is logged once per path: each case has its own.
  std::string path;
  testkit::write_file(real, "00:00:01.0 Console: Machine state changed to 'Running'\n");
  const struct {
    const char* what;
    std::function<int()> make;
    bool read;
  } kCases[] = {
      {"fifo", [&] { return mkfifo(path.c_str(), 0600); }, false},
      {"folder", [&] { return mkdir(path.c_str(), 0700); }, false},
      {"device", [&] { return symlink("/dev/zero", path.c_str()); }, false},
      {"link to a regular file", [&] { return symlink(real.c_str(), path.c_str()); }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    path = dir + "/" + std::to_string(&c - kCases) + ".log";
    ASSERT_EQ(c.make(), 0);
    VM_LOG_FOLLOWER follower;
    testing::internal::CaptureStderr();
    EXPECT_EQ(follower.read_new(path), c.read);
    EXPECT_EQ(follower.read_new(path), c.read);  // refused again, logged once
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(follower.word(), c.read ? "running" : "");
    if (!c.read) {
      EXPECT_NE(logged.find("is not a regular file; not read."), std::string::npos);
    }
    if (remove(path.c_str()) != 0) rmdir(path.c_str());
  }
  remove(real.c_str());
  rmdir(dir.c_str());
}

class WatchTest : public VmLifecycleTest {
 protected:
  // One control-loop pass: the poll, then a second on the Env's clock.
  static constexpr double kPassSeconds = 1.0;
  void pass() {
    vm_.poll(true);
    clock_.mono += kPassSeconds;
  }
  // Passes in one safety interval.
  static constexpr int kIntervalPasses =
      static_cast<int>(VM_STATE_WATCH::kSafetyInterval / kPassSeconds);
  static constexpr int kShortPasses =
      static_cast<int>(VM_STATE_WATCH::kShortInterval / kPassSeconds);
  // State queries the stand-in has answered so far.
  int queries() {
    int n = 0;
    std::istringstream s(read_file(vbox_home_ + "/standin_calls.log"));
    for (std::string line; std::getline(s, line);)
      n += line.find("showvminfo") != std::string::npos;
    return n;
  }
  std::string vm_log() { return read_file(slot_ + "/gk_test_vm/Logs/VBox.log"); }
  // Waits (bounded, real time) until the VM's log holds `text`.
  bool log_holds(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (vm_log().find(text) != std::string::npos) return true;
      usleep(25000);
    }
    return false;
  }
  // Starts the VM (creating it first with `create`) and passes until it runs.
  void start_steady(bool create = true) {
    if (create) {
      ASSERT_EQ(vm_.create_vm(), 0);
    }
    ASSERT_EQ(vm_.start(), 0);
    for (int i = 0; i < 200 && !vm_.online(); ++i) {
      pass();
      usleep(25000);
    }
    for (int i = 0; i < 5; ++i) pass();
    ASSERT_TRUE(vm_.online());
  }
  // Passes until `text` is logged; the number of passes it took, or
  // `most` + 1 when it never was.
  int passes_until_logged(const std::string& text, int most) {
    for (int n = 1; n <= most; ++n) {
      pass();
      if (logged(text)) return n;
    }
    return most + 1;
  }
};

TEST_F(WatchTest, SteadyVmIsAskedOnlyAtTheSafetyInterval) {
  start_steady();
  EXPECT_TRUE(logged("Watching the VM's state through its log and its process (pidfd)"));
  const int before = queries();
  for (int i = 0; i < 2 * kIntervalPasses; ++i) pass();
  EXPECT_EQ(queries() - before, 2);
  EXPECT_FALSE(logged("Asking VirtualBox for the VM's state at every pass"));
}

// Someone else pauses or powers off the VM: noticed within two passes when
// the log says so, within the safety interval when the log is late, and at
// the next pass (querying at every one) when the log names no state.
TEST_F(WatchTest, OutsideChangeIsNoticedByTheLogOrTheSafetyInterval) {
  const struct {
    const char* lines;   // the stand-in's state_lines
    const char* action;  // controlvm's
    const char* seen;    // the log line to wait for first, "" none
    const char* change;
    int least_passes, most_passes;
  } kCases[] = {
      {"all", "pause", "to 'Paused'", "(old = 'running', new = 'paused')", 1, 2},
      {"all", "poweroff", "to 'PoweredOff'", "(old = 'running', new = 'poweroff')", 1, 2},
      // The log names the start's states, the pause only ten minutes later:
      // the query at the end of the safety interval finds it.
      {"late 600", "pause", "", "(old = 'running', new = 'paused')", 3, kIntervalPasses + 1},
      {"none", "pause", "", "(old = 'running', new = 'paused')", 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lines) + " " + c.action);
    conf(std::string("state_lines ") + c.lines + "\n");
    std::string out;
    vbm("controlvm gk_test_vm poweroff", out);
    start_steady(&c == kCases);
    pass();  // whatever was remembered before, now "running"
    forget_log();
    ASSERT_EQ(vbm(std::string("controlvm gk_test_vm ") + c.action, out), 0);
    if (*c.seen) {
      ASSERT_TRUE(log_holds(c.seen));
    }
    const int passes = passes_until_logged(c.change, kIntervalPasses + 1);
    EXPECT_GE(passes, c.least_passes);
    EXPECT_LE(passes, c.most_passes);
  }
}

// A log that names no state, or cannot be read at all: the query runs at
// every pass, and the fall-back is logged once with its reason however long
// it lasts.
TEST_F(WatchTest, FallBackQueriesEveryPassAndSaysSoOnce) {
  const struct {
    const char* lines;  // the stand-in's state_lines
    bool unreadable;    // a folder takes the log's place
    const char* reason;
  } kCases[] = {
      {"none", false, "the VM log names no state."},
      {"all", true, "the VM log cannot be read."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reason);
    conf(std::string("state_lines ") + c.lines + "\n");
    std::string out;
    vbm("controlvm gk_test_vm poweroff", out);
    start_steady(&c == kCases);
    const std::string path = slot_ + "/gk_test_vm/Logs/VBox.log";
    if (c.unreadable) {
      ASSERT_EQ(remove(path.c_str()), 0);
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    const int before = queries();
    for (int i = 0; i < 2 * kShortPasses + 5; ++i) pass();
    EXPECT_EQ(queries() - before, 2 * kShortPasses + 5);
    const std::string text = log();
    int lines = 0;
    for (size_t at = text.find("at every pass"); at != std::string::npos;
         at = text.find("at every pass", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1);
    EXPECT_NE(text.find(std::string("at every pass: ") + c.reason), std::string::npos);
    if (c.unreadable) {
      rmdir(path.c_str());
    }
    forget_log();
  }
}

// A log written faster than a pass reads it: what was skipped may have held
// a state line, so the query runs, but at most once a minute, and the safety
// interval is the minute meanwhile.
TEST_F(WatchTest, LogOutrunningItsReaderIsAskedAboutOnceAMinute) {
  start_steady();
  const std::string path = slot_ + "/gk_test_vm/Logs/VBox.log";
  std::string burst;
  while (burst.size() < 300 * 1024) burst += "00:00:05.0 VMMDev: Guest Log: a chatty guest\n";
  const int before = queries();
  for (int i = 0; i < 2 * kShortPasses; ++i) {
    FILE* f = fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    fputs(burst.c_str(), f);
    fclose(f);
    pass();
  }
  EXPECT_GE(queries() - before, 1);
  EXPECT_LE(queries() - before, 2);
  EXPECT_FALSE(logged("at every pass"));
}

TEST_F(WatchTest, KilledVmProcessIsNoticedAtTheNextPass) {
  start_steady();
  ASSERT_EQ(kill(vm_.vm_pid(), SIGKILL), 0);
  for (int i = 0; i < 200 && vm_state("gk_test_vm") != "aborted"; ++i) usleep(25000);
  ASSERT_EQ(vm_state("gk_test_vm"), "aborted");
  const int before = queries();
  pass();
  EXPECT_EQ(queries() - before, 1);
  EXPECT_TRUE(vm_.crashed());
  EXPECT_FALSE(vm_.online());
  EXPECT_TRUE(logged("Status Report: virtualbox/vboxheadless is no longer running."));
  vm_.vm_pid_ = 0;
}

// A new VM process writes a new log, and a log may be cut: the next state
// line is read all the same; one written late and in pieces too.
TEST_F(WatchTest, NewCutOrSlowLogMissesNothing) {
  conf("state_lines late 0.3\n");
  start_steady();
  std::string out;
  const struct {
    const char* what;
    std::function<void()> before;
  } kCases[] = {
      {"slow", [] {}},
      {"cut", [&] { truncate((slot_ + "/gk_test_vm/Logs/VBox.log").c_str(), 0); }},
      {"new process",
       [&] {
         ASSERT_EQ(vm_.poweroff(), 0);
         ASSERT_EQ(vm_.start(), 0);
         for (int i = 0; i < 5; ++i) pass();
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.before();
    pass();
    forget_log();
    ASSERT_EQ(vbm("controlvm gk_test_vm pause", out), 0);
    ASSERT_TRUE(log_holds("to 'Paused'\n"));
    EXPECT_LE(passes_until_logged("new = 'paused')", 3), 2);
    // The handle resumes it, as the driver does for a pause it did not ask for.
    ASSERT_EQ(vm_.resume(), 0);
    ASSERT_TRUE(log_holds("RESUMING"));
    for (int i = 0; i < 3; ++i) pass();
  }
}

TEST_F(WatchTest, OwnCommandsAreFollowedUntilTheStateSettles) {
  start_steady();
  ASSERT_EQ(vm_.pause(), 0);
  ASSERT_TRUE(log_holds("to 'Paused'"));
  const int before = queries();
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(queries() - before, 2);  // two answers in a row agree
  EXPECT_TRUE(vm_.suspended());
}

}  // namespace
