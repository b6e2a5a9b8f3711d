// How the program follows the VM between its state queries: someone else
// pausing or powering off the VM, and the VM process killed outright.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "scenario.h"

namespace e2e {
namespace {

const char* const kJob =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n";

// The text of the log between `before` and the next `after`.
std::string logged_between(const Scenario& s, const std::string& before, const std::string& after) {
  const std::string log = s.log();
  size_t at = log.find(before);
  if (at == std::string::npos) return "";
  at += before.size();
  return log.substr(at, log.find(after, at) - at);
}

// Waits until the VM runs steadily: the first pass has applied the
// preferences, and the few passes after that command have gone by.
bool wait_for_steady(const Scenario& s) {
  if (!wait_for_log(s, "Setting checkpoint interval to")) return false;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return true;
}

// Once the VM runs steadily, runs `action` on it as another VirtualBox
// client; the program's run goes on meanwhile.
void outside(Scenario& s, const char* action, const std::vector<std::string>& run_args = {}) {
  std::thread other([&s, action] {
    if (!wait_for_steady(s)) return;
    const std::string vm = logged_between(s, "Starting VM. (", ", slot#");
    std::string out;
    EXPECT_EQ(s.vboxmanage({"controlvm", vm, action}, out), 0) << out;
  });
  s.run(run_args);
  other.join();
}

// The pause is undone at once (the client did not ask for it), so the guest
// gets to its end; with state lines, late ones or none, only the number of
// state queries differs. `fast`: on the faster clock, for a run that waits
// out the safety interval.
void outside_pause(const char* state_lines, bool fast = false) {
  Scenario s;
  if (fast) s.fast_clock();
  s.job(kJob);
  s.vbox(std::string(state_lines) + "\nat 8 file done 0\\n0\\n");
  // On the faster clock the run waits out a safety interval and more.
  if (fast) {
    outside(s, "pause", {"--time-limit", "1200"});
  } else {
    outside(s, "pause");
  }
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(s.logged("VM state change detected. (old = 'running', new = 'paused')"));
  EXPECT_TRUE(s.ran("controlvm \"") && s.ran("\" resume"));
  EXPECT_TRUE(s.logged("VM Completion File Detected."));
}

TEST(Watch, OutsidePauseSeenInTheLog) { outside_pause("state_lines all"); }
TEST(Watch, OutsidePauseWithoutStateLines) { outside_pause("state_lines none"); }
// The log writes the change only long after: the safety query sees it.
TEST(Watch, OutsidePauseWithALateLog) { outside_pause("state_lines late 6000", true); }

// VirtualBox logs the pause before its service answers it: the query that
// the log's line triggers still reads running, and the program asks again
// at every pass until the answer agrees, rather than a minute later.
TEST(Watch, OutsidePauseAnsweredLateIsSeenOnceTheAnswerAgrees) {
  Scenario s;
  s.job(kJob);
  s.vbox("state_answer_lag 4\nat 20 file done 0\\n0\\n");
  double latency = -1;
  std::thread other([&s, &latency] {
    if (!wait_for_steady(s)) return;
    const std::string vm = logged_between(s, "Starting VM. (", ", slot#");
    std::string out;
    const auto paused = std::chrono::steady_clock::now();
    ASSERT_EQ(s.vboxmanage({"controlvm", vm, "pause"}, out), 0) << out;
    if (!wait_for_log(s, "VM state change detected. (old = 'running', new = 'paused')")) return;
    latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
  });
  s.run();
  other.join();
  EXPECT_EQ(s.exit_status(), 0);
  // Four seconds of lag and a pass; the safety interval is a minute.
  EXPECT_GE(latency, 3.5);
  EXPECT_LT(latency, 30);
  EXPECT_TRUE(s.logged("VM Completion File Detected."));
}

TEST(Watch, OutsidePowerOffEndsTheJob) {
  Scenario s;
  s.job(kJob);
  outside(s, "poweroff");
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(s.logged("VM is no longer is a running state. It is in 'poweroff'."));
  EXPECT_TRUE(s.logged("Virtual machine exited."));
}

TEST(Watch, KilledVmProcessEndsTheJobAsACrash) {
  Scenario s;
  s.job(kJob);
  std::thread killer([&s] {
    if (!wait_for_steady(s)) return;
    const int pid = std::atoi(logged_between(s, "Successfully started VM. (PID = '", "'").c_str());
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
  });
  s.run();
  killer.join();
  EXPECT_EQ(s.exit_status(), 194);
  EXPECT_TRUE(s.logged("Status Report: virtualbox/vboxheadless is no longer running."));
  EXPECT_TRUE(s.logged("VM Premature Shutdown Detected."));
}

}  // namespace
}  // namespace e2e
