// State polling, start, stop, power-off, pause and resume against the
// VBoxManage stand-in, and the VM process's ID and exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "hypervisor/command_runner.h"
#include "hypervisor/vm_state.h"
#include "support/error_numbers.h"
#include "vm_lifecycle_fixture.h"

namespace {

class PowerTest : public VmLifecycleTest {
 protected:
  // Makes every state query print `text`.
  void state_answer(const std::string& text) {
    write_file(root_ + "/state.txt", text);
    conf("fault * output " + root_ + "/state.txt -- showvminfo\n");
  }
  void set_flags(bool value) {
    vm_.online_ = vm_.suspended_ = vm_.saving_ = vm_.restoring_ = vm_.crashed_ = value;
  }
  // Waits (bounded) until `pid` has gone; the stand-in's keeper reaps it.
  static bool gone(int pid) {
    for (int i = 0; i < 200 && process_exists(pid); ++i) usleep(50000);
    return !process_exists(pid);
  }
  void start_vm() {
    ASSERT_EQ(vm_.create_vm(), 0);
    ASSERT_EQ(vm_.start(), 0);
    ASSERT_EQ(vm_.poll(false), 0);
    ASSERT_TRUE(vm_.online());
  }
};

// Walks the one state table: every word VirtualBox documents is in it once,
// the decisions that matter most hold, and poll sets exactly the table's
// flags for each word.
TEST_F(PowerTest, PollMapsReportedStatesToFlags) {
  const char* const kDocumented[] = {"poweroff",
                                     "saved",
                                     "teleported",
                                     "aborted",
                                     "aborted-saved",
                                     "running",
                                     "paused",
                                     "gurumeditation",
                                     "teleporting",
                                     "livesnapshotting",
                                     "starting",
                                     "stopping",
                                     "saving",
                                     "restoring",
                                     "teleportingpausedvm",
                                     "teleportingin",
                                     "deletingsnapshotlive",
                                     "deletingsnapshotlivepaused",
                                     "onlinesnapshotting",
                                     "restoringsnapshot",
                                     "deletingsnapshot",
                                     "settingup",
                                     "snapshotting"};
  size_t count = 0;
  const VM_STATE_ENTRY* table = vm_state_table(count);
  EXPECT_EQ(count, sizeof(kDocumented) / sizeof(kDocumented[0]));
  for (const char* word : kDocumented) {
    int seen = 0;
    for (size_t i = 0; i < count; ++i) seen += std::string(table[i].word) == word;
    EXPECT_EQ(seen, 1) << word;
  }
  // A VM whose process died is a crash whether or not it had a saved state;
  // an online snapshot keeps the VM online; a paused one is suspended.
  const struct {
    const char* word;
    bool online, suspended, crashed, saved;
  } kKey[] = {{"aborted-saved", false, false, true, false},
              {"aborted", false, false, true, false},
              {"gurumeditation", false, false, true, false},
              {"onlinesnapshotting", true, false, false, false},
              {"paused", true, true, false, false},
              {"saved", false, false, false, true},
              {"poweroff", false, false, false, false},
              {"no-such-state", false, false, false, false}};
  for (const auto& k : kKey) {
    VM_STATE_FLAGS f;
    vm_state_flags(k.word, f);
    EXPECT_EQ(f.online, k.online) << k.word;
    EXPECT_EQ(f.suspended, k.suspended) << k.word;
    EXPECT_EQ(f.crashed, k.crashed) << k.word;
    EXPECT_EQ(f.saved, k.saved) << k.word;
  }
  for (size_t i = 0; i < count; ++i) {
    const VM_STATE_ENTRY& e = table[i];
    SCOPED_TRACE(e.word);
    state_answer("name=\"gk_test_vm\"\nVMState=\"" + std::string(e.word) +
                 "\"\nVMStateChangeTime=\"2015-06-23T10:02:28.359000000\"\n");
    set_flags(!e.flags.online);
    EXPECT_EQ(vm_.poll(false), 0);
    EXPECT_EQ(vm_.online(), e.flags.online);
    EXPECT_EQ(vm_.suspended(), e.flags.suspended);
    EXPECT_EQ(vm_.saving(), e.flags.saving);
    EXPECT_EQ(vm_.restoring(), e.flags.restoring);
    EXPECT_EQ(vm_.crashed(), e.flags.crashed);
    EXPECT_EQ(vm_.saved(), e.flags.saved);
  }
  // VirtualBox's own answers: quoted keys, VMStateChangeTime after VMState.
  const std::string samples = std::string(GK_SAMPLES_DIR) + "/vbox/";
  const struct {
    const char* file;
    bool online;
  } kSamples[] = {
      {"showvminfo-machinereadable-running-4.3-macos-partial-1.txt", true},
      {"showvminfo-machinereadable-poweroff-6.1-linux-partial-2.txt", false},
  };
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.file);
    conf("fault * output " + samples + s.file + " -- showvminfo\n");
    set_flags(true);
    EXPECT_EQ(vm_.poll(false), 0);
    EXPECT_EQ(vm_.online(), s.online);
    EXPECT_FALSE(vm_.suspended() || vm_.saving() || vm_.restoring() || vm_.crashed());
  }
  // The state query is not traced.
  EXPECT_EQ(replay_count("showvminfo"), 0);
}

TEST_F(PowerTest, PollWithoutStateKeepsFlagsButRefreshesTheLog) {
  mkdir((slot_ + "/gk_test_vm").c_str(), 0700);
  mkdir((slot_ + "/gk_test_vm/Logs").c_str(), 0700);
  write_file(slot_ + "/gk_test_vm/Logs/VBox.log",
             "00:00:01.000000 Process ID: 4242\n00:00:02.000000 tail line\n");
  const char* const kAnswers[] = {
      "name=\"gk_test_vm\"\n",
      "VMState=\"running",  // cut off before the closing quote
  };
  for (const char* answer : kAnswers) {
    SCOPED_TRACE(answer);
    state_answer(answer);
    set_flags(true);
    vm_.vm_log_.clear();
    EXPECT_EQ(vm_.poll(true), ERR_EXEC);
    EXPECT_TRUE(vm_.online() && vm_.suspended() && vm_.saving() && vm_.restoring() &&
                vm_.crashed());
    EXPECT_NE(vm_.vm_log().find("tail line"), std::string::npos);
  }
  // A failed query is no answer, whatever it printed.
  conf("fault * code 0x800706ba -- showvminfo\n");
  set_flags(false);
  EXPECT_EQ(vm_.poll(false), ERR_EXEC);
  EXPECT_FALSE(vm_.online());
}

TEST_F(PowerTest, PollLogsStateChanges) {
  auto answer = [&](const char* state) {
    state_answer("VMState=\"" + std::string(state) + "\"\n");
  };
  answer("running");
  vm_.poll(true);  // whatever was remembered before, now "running"
  forget_log();

  answer("paused");
  EXPECT_EQ(vm_.poll(true), 0);
  EXPECT_TRUE(logged("VM state change detected. (old = 'running', new = 'paused')"));
  forget_log();
  EXPECT_EQ(vm_.poll(true), 0);
  EXPECT_FALSE(logged("VM state change detected."));

  // Without log_state nothing is logged or remembered.
  answer("saved");
  EXPECT_EQ(vm_.poll(false), 0);
  EXPECT_FALSE(logged("VM state change detected."));
  EXPECT_FALSE(logged("no longer is a running state"));

  answer("poweroff");
  EXPECT_EQ(vm_.poll(true), 0);
  EXPECT_TRUE(logged("VM is no longer is a running state. It is in 'poweroff'."));
  EXPECT_TRUE(logged("VM state change detected. (old = 'paused', new = 'poweroff')"));
}

TEST_F(PowerTest, StartLearnsProcessIdAndPoweroffStops) {
  start_vm();
  EXPECT_TRUE(replayed(cmdline("startvm \"@\" --type headless")));
  EXPECT_TRUE(logged("Starting VM. (gk_test_vm, slot#7)"));
  EXPECT_TRUE(logged("Successfully started VM. (PID = '" + std::to_string(vm_.vm_pid()) + "')"));
  EXPECT_TRUE(vm_.started_successfully());
  const int pid = vm_.vm_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_exists(pid));

  EXPECT_EQ(vm_.poweroff(), 0);
  EXPECT_TRUE(replayed(cmdline("controlvm \"@\" poweroff")));
  EXPECT_TRUE(logged("Powering off VM."));
  EXPECT_TRUE(logged("Successfully stopped VM."));
  EXPECT_FALSE(vm_.online());
  EXPECT_EQ(vm_state("gk_test_vm"), "poweroff");
  EXPECT_TRUE(gone(pid));
}

TEST_F(PowerTest, GuestLinesOfTheNewVmProcessAreCopied) {
  // An earlier run's log, read before the start, ends late in its clock.
  ASSERT_EQ(vm_.create_vm(), 0);
  mkdir((slot_ + "/gk_test_vm/Logs").c_str(), 0700);
  write_file(slot_ + "/gk_test_vm/Logs/VBox.log",
             "05:00:00.000000 VMMDev: Guest Log: earlier run\n");
  conf("at 0 log fresh line\n");
  vm_.poll(false);
  ASSERT_TRUE(logged("Guest Log: earlier run"));
  ASSERT_EQ(vm_.start(), 0);
  for (int i = 0; i < 100 && !logged(" fresh line"); ++i) {
    vm_.poll(false);
    usleep(50000);
  }
  EXPECT_TRUE(logged(" fresh line"));
}

TEST_F(PowerTest, StopSavesTheStateOfAVisibleVm) {
  vm_.set_headless(false);
  start_vm();
  EXPECT_TRUE(replayed(cmdline("startvm \"@\"")));
  EXPECT_EQ(vm_.stop(), 0);
  EXPECT_TRUE(replayed(cmdline("controlvm \"@\" savestate")));
  EXPECT_TRUE(logged("Stopping VM."));
  EXPECT_TRUE(logged("Successfully stopped VM."));
  EXPECT_EQ(vm_state("gk_test_vm"), "saved");
}

TEST_F(PowerTest, TimedOutRequestIsWaitedForBeforeAnyKill) {
  start_vm();
  const int pid = vm_.vm_pid();
  // The request outlives its time limit (the runner's -182) but is carried
  // out meanwhile.
  std::string out;
  ASSERT_EQ(vbm("controlvm gk_test_vm savestate", out), 0);
  conf("fault * code 0xffffff4a -- controlvm gk_test_vm savestate\n");
  ASSERT_TRUE(vm_.online());
  EXPECT_EQ(vm_.stop(), 0);
  EXPECT_TRUE(logged("Error in stop VM for VM: -182"));
  EXPECT_TRUE(logged("Successfully stopped VM."));
  EXPECT_FALSE(logged("VM did not stop when requested."));
  EXPECT_FALSE(vm_.online());
  EXPECT_EQ(vm_state("gk_test_vm"), "saved");
  EXPECT_TRUE(gone(pid));
}

// A power-off whose command failed or was cut at its time limit (the
// runner's -182) has nothing left to wait for: a VM still up is killed at
// once, not after the 300 s meant for a request under way.
TEST_F(PowerTest, PoweroffThatFailedOrWasCutKillsTheVmAtOnce) {
  const char* const kCodes[] = {"0xffffff4a", "0x80004005"};  // -182, a failure
  ASSERT_EQ(vm_.create_vm(), 0);
  for (const char* code : kCodes) {
    SCOPED_TRACE(code);
    conf("");
    ASSERT_EQ(vm_.start(), 0);
    ASSERT_EQ(vm_.poll(false), 0);
    ASSERT_TRUE(vm_.online());
    const int pid = vm_.vm_pid();
    conf(std::string("fault * code ") + code + " -- controlvm gk_test_vm poweroff\n");
    const double before = clock_.mono;
    EXPECT_EQ(vm_.poweroff(), 0);
    EXPECT_LT(clock_.mono - before, 5.0);
    EXPECT_TRUE(logged("VM did not power off when requested."));
    EXPECT_TRUE(logged("VM was successfully terminated."));
    EXPECT_TRUE(gone(pid));
    forget_log();
  }
}

// A VM this process started is powered off whatever VirtualBox last said of
// it while its process is there: before the service answers its state (the
// wait for the VM to come online), and while the service still answers the
// state from before the start.
TEST_F(PowerTest, AStartedVmIsPoweredOffBeforeItIsKnownToBeOnline) {
  const struct {
    const char* what;
    const char* answer;  // what every state query prints; null: no answer
  } cases[] = {
      {"no answer yet", nullptr},
      {"the state before the start", "name=\"gk_test_vm\"\nVMState=\"poweroff\"\n"},
  };
  ASSERT_EQ(vm_.create_vm(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conf("");
    ASSERT_EQ(vm_.start(), 0);
    const int pid = vm_.vm_pid();
    if (c.answer) {
      state_answer(c.answer);
    } else {
      conf("fault * silent -- showvminfo\n");
    }
    vm_.poll(false);
    ASSERT_FALSE(vm_.online());
    EXPECT_EQ(vm_.poweroff(), 0);
    EXPECT_TRUE(replayed(cmdline("controlvm \"@\" poweroff")));
    EXPECT_TRUE(gone(pid));
    // Its process gone, the VM is down: nothing more is run for it.
    const size_t commands = replay().size();
    EXPECT_EQ(vm_.poweroff(), 0);
    EXPECT_EQ(replay().size(), commands);
  }
}

TEST_F(PowerTest, StartWhoseProcessIdNeverAppearsTimesOut) {
  conf("vm_nopid\n");
  ASSERT_EQ(vm_.create_vm(), 0);
  const int before = clock_.sleeps;
  EXPECT_EQ(vm_.start(), ERR_TIMEOUT);
  EXPECT_EQ(clock_.sleeps - before, 46);
  EXPECT_EQ(vm_.vm_pid(), 0);
  EXPECT_FALSE(vm_.started_successfully());
  EXPECT_TRUE(logged("VM failed to start."));
}

TEST_F(PowerTest, FailingStartCommandIsNotRetried) {
  conf("start_failure VERR_VMX_NO_VMX startvm\n");
  ASSERT_EQ(vm_.create_vm(), 0);
  const int before = clock_.sleeps;
  EXPECT_EQ(vm_.start(), static_cast<int>(0x80004005U));
  EXPECT_EQ(clock_.sleeps, before);
  EXPECT_EQ(replay_count("startvm"), 1);
  EXPECT_TRUE(logged("Error in start VM for VM: "));
  EXPECT_TRUE(logged("VM failed to start."));
}

TEST_F(PowerTest, VmIgnoringPoweroffIsKilled) {
  conf("vm_ignore_poweroff\n");
  start_vm();
  const int pid = vm_.vm_pid();
  const double before = clock_.mono;
  // The wait is measured on the Env's monotonic clock: a step of the time
  // of day back by an hour neither stretches nor cuts it.
  clock_.step_wall(-3600);
  EXPECT_EQ(vm_.poweroff(), 0);
  EXPECT_GE(clock_.mono - before, 300.0);
  EXPECT_LT(clock_.mono - before, 302.0);
  EXPECT_TRUE(logged("VM did not power off when requested."));
  EXPECT_TRUE(logged("VM was successfully terminated."));
  EXPECT_FALSE(logged("Successfully stopped VM."));
  EXPECT_TRUE(gone(pid));
}

TEST_F(PowerTest, StopOfAnOfflineVmRunsNothing) {
  vm_.online_ = false;
  EXPECT_EQ(vm_.stop(), 0);
  EXPECT_EQ(vm_.poweroff(), 0);
  EXPECT_TRUE(logged("Stopping VM."));
  EXPECT_TRUE(logged("Powering off VM."));
  EXPECT_TRUE(replay().empty());
}

TEST_F(PowerTest, PauseAndResume) {
  start_vm();
  EXPECT_EQ(vm_.pause(), 0);
  EXPECT_TRUE(vm_.suspended());
  EXPECT_EQ(vm_state("gk_test_vm"), "paused");
  EXPECT_EQ(vm_.resume(), 0);
  EXPECT_FALSE(vm_.suspended());
  EXPECT_EQ(vm_state("gk_test_vm"), "running");

  // A pause that keeps failing is retried, then leaves the flag alone.
  conf("fault * code 0x80004005 -- controlvm gk_test_vm pause\n");
  EXPECT_EQ(vm_.pause(), static_cast<int>(0x80004005U));
  EXPECT_FALSE(vm_.suspended());
  EXPECT_EQ(replay_count("controlvm \"gk_test_vm\" pause"), 7);
  EXPECT_TRUE(logged("Error in pause VM for VM: "));
}

TEST_F(PowerTest, RefusalsWithoutACodeAreFailures) {
  // VirtualBox refuses controlvm and debugvm on a VM that is not running
  // with exit status 1 and no result code.
  ASSERT_EQ(vm_.create_vm(), 0);
  vm_.poll(false);
  ASSERT_FALSE(vm_.online());
  EXPECT_EQ(vm_.pause(), VBM_FAILED_WITHOUT_CODE);
  EXPECT_FALSE(vm_.suspended());
  vm_.suspended_ = true;
  EXPECT_EQ(vm_.resume(), VBM_FAILED_WITHOUT_CODE);
  EXPECT_TRUE(vm_.suspended());
  EXPECT_TRUE(logged("Machine 'gk_test_vm' is not currently running"));
  double bytes = 42;
  EXPECT_EQ(vm_.get_vm_network_bytes_sent(bytes), VBM_FAILED_WITHOUT_CODE);
  EXPECT_EQ(bytes, 42);

  // A power-off refused because the VM has already stopped (the flags are
  // stale) kills nothing.
  vm_.online_ = true;
  vm_.vm_pid_ = 0;
  EXPECT_EQ(vm_.poweroff(), 0);
  EXPECT_FALSE(logged("VM did not power off when requested."));
  EXPECT_TRUE(logged("Successfully stopped VM."));
  EXPECT_FALSE(vm_.online());
}

struct PidCase {
  const char* log;  // VBox.log, or null for none
  int result;
  int pid;
};

TEST_F(PowerTest, ProcessIdFromTheVmLog) {
  const std::string header =
      read_file(std::string(GK_SAMPLES_DIR) + "/vbox/vboxlog-header-5.1.18-windows-1.txt");
  ASSERT_FALSE(header.empty());
  const PidCase kCases[] = {
      {nullptr, ERR_NOT_FOUND, 0},
      {"00:00:00.1 Log opened\n", ERR_NOT_FOUND, 0},
      {"00:00:00.1 Process ID: 8384\n00:00:00.2 next\n", 0, 8384},
      {"00:00:00.1 Process ID:  8385  \r\n", 0, 8385},
      {"00:00:00.1 Process ID: 8386", 0, 8386},
      {"00:00:00.1 Process ID:   \n", ERR_NOT_FOUND, 0},
      {"00:00:00.1 Process ID: -1\n", ERR_NOT_FOUND, 0},
      {"00:00:00.1 Process ID: 99999999999999999999\n", ERR_NOT_FOUND, 0},
      {header.c_str(), 0, 8384},  // VirtualBox's own log header
  };
  const std::string dir = slot_ + "/gk_test_vm/Logs";
  for (const PidCase& c : kCases) {
    SCOPED_TRACE(c.log ? c.log : "(no log)");
    if (c.log) {
      mkdir((slot_ + "/gk_test_vm").c_str(), 0700);
      mkdir(dir.c_str(), 0700);
      write_file(dir + "/VBox.log", c.log);
    }
    vm_.vm_pid_ = 0;
    EXPECT_EQ(vm_.get_vm_process_id(), c.result);
    EXPECT_EQ(vm_.vm_pid(), c.pid);
  }
  vm_.vm_pid_ = 0;  // no VM process to clean up
}

TEST_F(PowerTest, ExitCodeOfTheVmProcess) {
  unsigned long code = 99;
  vm_.vm_pid_ = 0;
  EXPECT_EQ(vm_.get_vm_exit_code(code), 0);
  EXPECT_EQ(code, 0u);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(3);
  vm_.vm_pid_ = child;
  code = 0;
  for (int i = 0; i < 200 && code == 0; ++i) {
    EXPECT_EQ(vm_.get_vm_exit_code(code), 0);
    if (code == 0) usleep(20000);
  }
  int status = static_cast<int>(code);  // macOS's wait macros take a variable
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  vm_.vm_pid_ = 0;
}

}  // namespace
