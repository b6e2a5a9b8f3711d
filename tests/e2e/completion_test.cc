// How a job ends on its own: the guest's completion trigger, the progress it
// reports on the way, the VM stopping by itself, and the guest running out
// of memory.
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

const char* const kShared = "<enable_shared_directory/>\n";
const char* const kDone = "<completion_trigger_file>done</completion_trigger_file>\n";

TEST(Completion, GuestTriggerFinishesTheJobAndRemovesTheVm) {
  Scenario s;
  s.job(std::string(kShared) + kDone);
  s.vbox("at 2 file done 0\\n0\\n");
  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.event("finish_called"), "0\n");
  EXPECT_TRUE(s.logged("guestkeeper (7.7.26180): starting"));
  EXPECT_TRUE(s.logged("Reporting VM Process ID to QUARN."));
  EXPECT_TRUE(s.logged("VM Completion File Detected."));
  // The process ID report comes first, then the loop's own reports.
  EXPECT_TRUE(s.has_event("status", "<other_pid>"));
  EXPECT_TRUE(s.has_event("status", "<fraction_done>"));
  EXPECT_TRUE(s.ran("createvm"));
  EXPECT_TRUE(s.ran("startvm"));
  EXPECT_TRUE(s.ran("unregistervm"));
  EXPECT_TRUE(s.slot_has("vbox_checkpoint.xml"));
  EXPECT_FALSE(s.slot_has("quarn_lockfile"));
  EXPECT_FALSE(s.slot_has("quarn_temporary_exit"));
}

// The guest's message, a line of its trigger, becomes the record's line 2 (completion) or
// line 3 (temporary exit), with the notice on the line right after it.
TEST(Completion, FailureCodeAndNoticeFromTheTrigger) {
  struct Case {
    const char* file;
    const char* text;
    int status;
    const char* record;
    const char* record_text;
    const char* logged;
  } cases[] = {
      {"done", "3\\n1\\nDisk full\\n", 1, "finish_called", "1\nDisk full\nnotice\n",
       "VM Completion Message: Disk full."},
      {"later", "3600\\n1\\nBack in an hour\\n", 0, "temporary_exit",
       "3600\nBack in an hour\nnotice\n", "VM Temporary Exit Message: Back in an hour."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Scenario s;
    s.job(std::string(kShared) + kDone +
          "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>");
    s.vbox(std::string("at 2 file ") + c.file + " " + c.text);
    s.run();
    EXPECT_EQ(s.exit_status(), c.status);
    EXPECT_EQ(s.event(c.record), c.record_text);
    EXPECT_TRUE(s.logged(c.logged));
  }
}

// A guest that writes its trigger and powers its VM off at once (as a real guest's last two
// steps are): the trigger still decides how the job ends, not the VM's end.
TEST(Completion, TriggerWrittenJustBeforeTheGuestPowersOffCounts) {
  struct Case {
    const char* file;
    const char* text;
    int status;
    const char* record;  // the event that tells how the job ended
    const char* record_text;
  } cases[] = {
      {"done", "3\\n1\\nDisk full\\n", 1, "finish_called", "1\nDisk full\nnotice\n"},
      {"later", "3600\\n0\\n", 0, "temporary_exit", "3600\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Scenario s;
    s.job(std::string(kShared) + kDone +
          "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>");
    s.vbox(std::string("at 2 file ") + c.file + " " + c.text + "\nat 2 poweroff");
    s.run();
    EXPECT_EQ(s.exit_status(), c.status);
    EXPECT_EQ(s.event(c.record), c.record_text);
    EXPECT_FALSE(s.logged("Virtual machine exited."));
  }
}

TEST(Completion, ProgressComesFromTheProgressFile) {
  Scenario s;
  s.job(std::string(kShared) + kDone + "<fraction_done_filename>progress</fraction_done_filename>");
  s.vbox(
      "at 3 file progress 0.1\\n0.25\\n\n"
      "at 5 file progress 0.75\\n\n"
      "at 7 file done 0\\n0\\n");
  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  // Before the guest wrote the file, and from both of its versions.
  EXPECT_TRUE(s.has_event("status", "<fraction_done>1.000000e-03</fraction_done>"));
  EXPECT_TRUE(s.has_event("status", "<fraction_done>2.500000e-01</fraction_done>"));
  EXPECT_TRUE(s.has_event("status", "<fraction_done>7.500000e-01</fraction_done>"));
}

// A job file whose duration is not a number: the guest decides, and no
// status the client receives carries "nan" or "inf".
TEST(Completion, DurationThatIsNotANumberLeavesTheEndToTheGuest) {
  for (const char* duration : {"nan", "inf"}) {
    SCOPED_TRACE(duration);
    Scenario s;
    s.job(std::string(kShared) + kDone + "<job_duration>" + duration + "</job_duration>");
    s.vbox("at 3 file done 0\\n0\\n");
    s.run();
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_TRUE(s.logged(std::string("job_duration ") + duration + " is not a duration"));
    EXPECT_TRUE(s.has_event("status", "<fraction_done>"));
    for (const Event& e : s.events()) {
      for (const char* value : {">nan", ">-nan", ">inf", ">-inf"}) {
        EXPECT_EQ(e.text.find(value), std::string::npos) << e.name << ": " << e.text;
      }
    }
  }
}

TEST(Completion, VmThatStopsOnItsOwnEndsTheJob) {
  // Without a job duration the guest decides when it is done: success.
  Scenario s;
  s.job(kShared);
  s.vbox("at 2 poweroff");
  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.event("finish_called"), "0\n");
  EXPECT_TRUE(s.logged("Virtual machine exited."));
  EXPECT_TRUE(s.ran("unregistervm"));
}

// A guest that writes a host failure's text into its own log, then stops
// its VM: the job ends as any VM that stops on its own, not put off a day.
// The same text in a line of VirtualBox's own is the host's failure.
TEST(Completion, HostFailureTextsCountOnlyOnVirtualBoxsOwnLines) {
  struct Case {
    const char* line;
    int status;
    const char* record;
    const char* record_text;
  } cases[] = {
      {"at 2 log malloc failed: VERR_NO_MEMORY; VT-x is disabled (VERR_VMX_MSR_VMX_DISABLED)", 0,
       "finish_called", "0\n"},
      {"at 2 vboxlog PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY", 0, "temporary_exit",
       "86400\nVM Hypervisor was unable to allocate enough memory.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Scenario s;
    s.job(kShared);
    s.vbox(std::string(c.line) + "\nat 3 poweroff");
    s.run();
    EXPECT_EQ(s.exit_status(), c.status);
    EXPECT_EQ(s.event(c.record), c.record_text);
  }
}

TEST(Completion, VmThatStopsBeforeTheJobDurationIsPremature) {
  Scenario s;
  s.job(std::string(kShared) + "<job_duration>3600</job_duration>");
  s.vbox("at 2 poweroff");
  s.run();
  EXPECT_EQ(s.exit_status(), 194);
  EXPECT_EQ(s.event("finish_called"), "194\n");
  EXPECT_TRUE(s.logged("VM Premature Shutdown Detected."));
}

// A VM process that dies is a crash in every state VirtualBox reports for it,
// also with no job duration, where an ordinary stop would be a success.
TEST(Completion, VmProcessThatDiesIsACrashInEveryReportedState) {
  for (const char* state : {"aborted", "aborted-saved"}) {
    SCOPED_TRACE(state);
    Scenario s;
    s.job(kShared);
    s.vbox(std::string("at 2 crash ") + state);
    s.run();
    EXPECT_EQ(s.exit_status(), 194);
    EXPECT_EQ(s.event("finish_called"), "194\n");
    EXPECT_TRUE(s.logged("VM Premature Shutdown Detected."));
    EXPECT_FALSE(s.logged("Virtual machine exited."));
  }
}

TEST(Completion, GuestOutOfMemoryEndsWith205) {
  Scenario s;
  s.job(kShared);
  s.vbox("at 2 log EXIT_OUT_OF_MEMORY");
  s.run();
  EXPECT_EQ(s.exit_status(), 205);
  EXPECT_TRUE(s.logged("ERROR: VM reports there is not enough memory to finish the task."));
  EXPECT_TRUE(s.ran("poweroff"));
  // Removed from VirtualBox as after every final result.
  EXPECT_TRUE(s.ran("unregistervm"));
  EXPECT_FALSE(s.slot_has("vm_image.vdi"));
}

// A VM that its user saves in the middle of the job has not ended: the job
// is left for later with the VM kept, and the next start resumes the saved
// VM, whose guest then completes the job.
TEST(Completion, VmSavedByItsUserIsResumedByTheNextStart) {
  Scenario s;
  s.job(std::string(kShared) + kDone);
  s.vbox("at 2 savestate\nat 4 file done 0\\n0\\n");
  s.run();
  EXPECT_EQ(s.event("temporary_exit"), "86400\nVM was saved outside the job, restarting later.\n");
  EXPECT_FALSE(s.logged("Virtual machine exited."));
  EXPECT_FALSE(s.has_event("finish_called"));
  EXPECT_FALSE(s.ran("unregistervm"));
  EXPECT_TRUE(s.slot_has("vm_image.vdi"));

  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.event("finish_called"), "0\n");
  EXPECT_TRUE(s.logged("VM Completion File Detected."));
}

TEST(Completion, JobWhoseTimeIsUsedUpReturns197WithoutTouchingTheVm) {
  Scenario s;
  s.job(std::string(kShared) + "<job_duration>3600</job_duration>");
  s.write_slot("vbox_checkpoint.xml",
               "<vbox_checkpoint>\n    <elapsed_time>3600.500000</elapsed_time>\n"
               "    <cpu_time>10.000000</cpu_time>\n    <webapi_port>0</webapi_port>\n"
               "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");
  s.run();
  EXPECT_EQ(s.exit_status(), 197);
  EXPECT_FALSE(s.has_event("finish_called"));
  EXPECT_FALSE(s.has_event("temporary_exit"));
  EXPECT_FALSE(s.ran("createvm"));
  EXPECT_FALSE(s.ran("startvm"));
}

}  // namespace
}  // namespace e2e
