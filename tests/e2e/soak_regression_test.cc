// Faults found by killing guestkeeper at random moments and restarting it in
// the same slot, as the client does after a crash or a reboot. In each case
// the first start is killed as by the client stand-in's time limit, counted
// from a stage the program shows (a line of its log, its disk deleted) so
// that a slow start is killed at the same point, and the second start must
// finish the job with the guest's result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario.h"

namespace e2e {
namespace {

const char* const kJob =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>";
const char* const kGuestResult = "guest result 42";

// Client arguments that kill the first start: once the clean-up has deleted
// the disk (it then waits 5 seconds), a few seconds into the VM's start, or
// while the VM's disk controller is being set up.
const std::vector<std::string> kOnceTheDiskIsGone = {"--from-gone", "vm_image.vdi", "--at",
                                                     "0.5:time_limit"};
const std::vector<std::string> kAfterTheStart = {"--from-log", "Starting VM.", "--at",
                                                 "8:time_limit"};
const std::vector<std::string> kWhileCreating = {
    "--from-log", "Adding storage controller(s) to VM.", "--at", "3:time_limit"};

struct KilledStart {
  const char* vbox;     // stand-in configuration: the guest and its faults
  const std::vector<std::string>& kill;  // the first start's client arguments
  size_t vms_created;   // createvm commands over both starts
  size_t vms_started;   // startvm commands over both starts
};

void kill_then_restart(const KilledStart& c) {
  Scenario s;
  s.job(kJob);
  s.vbox(std::string(c.vbox) + "\nat 2 file done 0\\n1\\n" + kGuestResult + "\\n");

  s.run(c.kill);
  ASSERT_TRUE(s.has_event("timeout"));
  ASSERT_FALSE(s.has_event("finish_called"));

  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_NE(s.event("finish_called").find(kGuestResult), std::string::npos)
      << s.event("finish_called");
  EXPECT_EQ(s.commands("createvm").size(), c.vms_created);
  EXPECT_EQ(s.commands("startvm").size(), c.vms_started);
  // The stand-in's registry no longer holds the VM.
  EXPECT_EQ(read_file(s.root_path("vbox/standin_registry.txt")).find("machine\t"),
            std::string::npos);
}

// Killed while removing the VM after the guest completed (the clean-up has
// deleted the disk image and waits 5 seconds): the next start does not try to
// build a VM without its disk.
TEST(Completion, KilledWhileFinishingTheNextStartFinishesWithTheGuestsResult) {
  kill_then_restart({"", kOnceTheDiskIsGone, 1, 1});
}

// Killed in the first pass (a command hangs) after the guest wrote its result
// but before it was seen: the next start powers the VM off and finishes.
TEST(Completion, KilledBeforeTheResultWasSeenTheNextStartFinishesWithIt) {
  kill_then_restart({"fault 1 hang 30 -- controlvm", kAfterTheStart, 1, 1});
}

// Killed while creating the VM (its disk not yet attached, or not even its
// disk controller): the next start removes the half-made VM with its
// settings and creates it again.
TEST(Launch, KilledWhileCreatingTheVmTheNextStartCreatesItAgain) {
  kill_then_restart({"fault 1 hang 30 -- storageattach", kWhileCreating, 2, 1});
}

TEST(Launch, KilledBeforeTheDiskControllerExistedTheNextStartCreatesTheVmAgain) {
  kill_then_restart({"fault 1 hang 30 -- storagectl", kWhileCreating, 2, 1});
}

// Killed while the clean-up removes the VM at the end of a job that ended
// without a completion trigger (the VM stopped on its own, the job's
// duration was reached): the disk is gone, and the next start must finish
// the clean-up and end with the result recorded before it, not try to build
// the VM again.
TEST(Completion, KilledWhileRemovingTheVmTheNextStartEndsWithTheRecordedResult) {
  struct Case {
    const char* what;
    const char* job;
    const char* vbox;
    const char* finish;  // "quarn_finish_called" at the end
  } cases[] = {
      {"the VM stopped", "", "at 2 poweroff", "0\n"},
      {"the duration was reached", "<job_duration>3</job_duration>", "", "0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    s.job(std::string("<enable_shared_directory/>\n") + c.job);
    s.vbox(c.vbox);
    s.run(kOnceTheDiskIsGone);
    ASSERT_TRUE(s.has_event("timeout")) << s.log();
    ASSERT_FALSE(s.has_event("finish_called"));
    ASSERT_TRUE(s.ran("unregistervm")) << s.log();
    ASSERT_FALSE(s.slot_has("vm_image.vdi"));

    s.run();
    EXPECT_EQ(s.exit_status(), 0) << s.log();
    EXPECT_EQ(s.event("finish_called"), c.finish);
    EXPECT_TRUE(s.logged("The job ended with 0 in an earlier start; finishing its clean-up."));
    EXPECT_EQ(s.commands("createvm").size(), 1u);
    EXPECT_EQ(s.commands("startvm").size(), 1u);
    EXPECT_EQ(read_file(s.root_path("vbox/standin_registry.txt")).find("machine\t"),
              std::string::npos);
  }
}

// A final result left in the slot by another job, or in the older layout
// that names no job, is removed with one log line: the job is brought up
// and ends with its own guest's result, and nothing deletes its disk before
// its VM ran.
TEST(Completion, AFinalResultOfAnotherJobIsRemovedAndTheJobRuns) {
  const std::string head = "<vbox_final_result>\n<exit_code>3</exit_code>\n";
  for (const std::string& identity :
       {std::string("<result_name>e2e_job_0_0</result_name>\n<vm_exists>1</vm_exists>\n"),
        std::string("")}) {
    SCOPED_TRACE(identity);
    Scenario s;
    s.job(kJob);
    s.vbox(std::string("at 2 file done 0\\n1\\n") + kGuestResult + "\\n");
    s.write_slot("vbox_final_result.xml", head + identity + "</vbox_final_result>\n");
    s.run();
    EXPECT_EQ(s.exit_status(), 0) << s.log();
    EXPECT_NE(s.event("finish_called").find(kGuestResult), std::string::npos)
        << s.event("finish_called");
    EXPECT_TRUE(s.logged("Ignoring and removing a final result (3) recorded for another job"));
    EXPECT_FALSE(s.logged("in an earlier start"));
    ASSERT_EQ(s.commands("startvm").size(), 1u);
    // The only deleting clean-up is the job's own, after its VM ran.
    const std::vector<std::string> all = s.commands("");
    size_t started = 0;
    while (all[started].find("startvm") == std::string::npos) started++;
    for (size_t i = 0; i < started; i++) EXPECT_EQ(all[i].find("--delete"), std::string::npos);
    EXPECT_NE(s.read_slot("vbox_final_result.xml").find("<result_name>e2e_job_1_0</result_name>"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace e2e
