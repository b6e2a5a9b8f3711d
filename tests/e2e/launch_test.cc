// What stops a job before its VM runs: the job file, the VirtualBox version,
// a host that is not ready, --register_only, and failures of the VM's start.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "scenario.h"

namespace e2e {
namespace {

const char* const kJob =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n";

TEST(Launch, MissingOrMalformedJobFileFinishesWithTheParseError) {
  struct Case {
    const char* job;  // null: no job file
    const char* finish;
  } cases[] = {{nullptr, "-108\n"}, {"<vbox_job>\n<memory_size_mb>", "-112\n"}};
  for (const Case& c : cases) {
    Scenario s;
    if (c.job) s.write_slot("vbox_job.xml", c.job);
    s.run();
    EXPECT_EQ(s.event("finish_called"), c.finish);
    EXPECT_TRUE(s.logged(std::string("ERROR: Cannot parse job file: ") +
                         std::string(c.finish, strlen(c.finish) - 1)));
    EXPECT_FALSE(s.ran("createvm"));
  }
}

// A client that ignores SIGCHLD passes that on across exec: the program
// still reads every command's result and runs the job to its end.
TEST(Launch, StartedWithSigchldIgnoredTheJobRunsAsUsual) {
  Scenario s;
  s.job(kJob);
  s.vbox("at 2 file done 1\\n0\\n");
  s.run({"--ignore-sigchld"});
  EXPECT_EQ(s.event("finish_called"), "1\n");
  EXPECT_FALSE(s.has_event("temporary_exit"));
  EXPECT_TRUE(s.ran("unregistervm"));
}

// A slot directory whose path is longer than 1023 bytes: every command names
// the VM's folder and its disks by the whole path (an empty or cut one would
// put the VM outside the slot and name "/vm_image.vdi" at the root).
TEST(Launch, ADeepSlotDirectoryIsNamedWhole) {
  Scenario s;
  // The slot is moved down a chain of long folder names, made one by one,
  // and the tree's name for it becomes a link there: the program, started in
  // it, reads the deep path as its working directory.
  std::string deep = s.root_path("deep");
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  for (int i = 0; i < 12; i++) {
    deep += "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  deep += "/slot";
  ASSERT_GT(deep.size(), 1023u);
  ASSERT_EQ(rename(s.root_path("slot").c_str(), deep.c_str()), 0);
  ASSERT_EQ(symlink(deep.c_str(), s.root_path("slot").c_str()), 0);
  s.job(kJob);
  s.vbox("at 2 file done 1\\n0\\n");
  s.run();
  EXPECT_EQ(s.event("finish_called"), "1\n");
  const std::vector<std::string> created = s.commands("createvm");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("--basefolder \"" + deep + "\""), std::string::npos) << created[0];
  EXPECT_FALSE(s.commands("\"" + deep + "/vm_image.vdi\"").empty());
  EXPECT_TRUE(s.commands("\"/vm_image.vdi\"").empty());
  EXPECT_FALSE(s.commands("closemedium disk \"" + deep + "/vm_image.vdi\"").empty());
}

TEST(Launch, RefusedVirtualBoxVersionLeavesWithANotice) {
  Scenario s;
  s.job(kJob);
  s.vbox("version 4.3.0r91118");
  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.event("temporary_exit"),
            "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n");
  EXPECT_TRUE(
      s.logged("Leaving the job for later: the client restarts it in 86400 seconds "
               "(Incompatible version of VirtualBox detected; please upgrade.)."));
  EXPECT_FALSE(s.ran("createvm"));
}

TEST(Launch, HostThatIsNotReadyLeavesForLater) {
  // An empty answer fails both checks; the last one names the reason.
  Scenario s;
  s.job(kJob);
  s.vbox("fault * silent -- list hostinfo");
  s.run();
  EXPECT_TRUE(
      s.logged("Could not communicate with VM Hypervisor. Rescheduling execution for a "
               "later date."));
  EXPECT_EQ(s.event("temporary_exit"), "86400\nCommunication with VM Hypervisor failed.\n");
  EXPECT_FALSE(s.ran("createvm"));
}

TEST(Launch, UnrecordableTemporaryExitEndsTheJobWithAnError) {
  // The runtime cannot create its file: the job must not end as a success,
  // and, being final, it must not leave its VM behind.
  struct Case {
    const char* job;
    const char* vbox;
    bool vm_made;
  } cases[] = {
      {"", "version 4.3.0r91118", false},  // refused before any VM exists
      {"<temporary_exit_trigger_file>later</temporary_exit_trigger_file>",
       "at 1 file later 3600\\n0\\n", true},  // the guest asks while its VM runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vbox);
    Scenario s;
    s.job(std::string(kJob) + c.job);
    s.vbox(c.vbox);
    ASSERT_EQ(mkdir(s.slot_path("quarn_temporary_exit").c_str(), 0700), 0);
    s.run();
    EXPECT_NE(s.exit_status(), 0);
    EXPECT_EQ(s.event("finish_called"), "-108\n");
    EXPECT_TRUE(s.logged("Could not record the temporary exit"));
    EXPECT_EQ(s.ran("createvm"), c.vm_made);
    EXPECT_EQ(s.ran("unregistervm"), c.vm_made);
    EXPECT_EQ(read_file(s.root_path("vbox/standin_registry.txt")).find("machine\t"),
              std::string::npos);
  }
}

TEST(Launch, RegisterOnlyRegistersAndRemovesTheVmAgain) {
  Scenario s;
  s.job(kJob);
  s.run({}, {"--register_only"});
  EXPECT_EQ(s.event("finish_called"), "-108\n");
  EXPECT_TRUE(s.ran("createvm"));
  EXPECT_FALSE(s.ran("startvm"));
  EXPECT_TRUE(s.ran("unregistervm"));
}

TEST(Launch, CommandLineSetsProcessorsMemoryAndImage) {
  Scenario s;
  s.job(std::string(kJob) + "<memory_size_mb>2048</memory_size_mb>");
  s.write_slot("vm_image_3.vdi", "second image\n");
  s.run({"--set", "ncpus=4"},
        {"--nthreads", "2.5", "--memory_size_mb", "1024.2", "--vmimage", "3", "--register_only"});
  EXPECT_EQ(s.event("finish_called"), "-108\n");
  EXPECT_TRUE(s.ran("--cpus 3"));
  EXPECT_TRUE(s.ran("--memory 1025"));
  EXPECT_TRUE(s.ran("vm_image_3.vdi"));
  EXPECT_FALSE(s.ran("vm_image.vdi"));
}

TEST(Launch, StandaloneRunNamesTheVmStandaloneAndShowsItsWindow) {
  Scenario s;
  s.job(std::string(kJob) + "<enable_floppyio/>");
  s.run({"--no-init-data"}, {"--vmimage", "3", "--register_only"});
  EXPECT_EQ(s.event("finish_called"), "-108\n");
  EXPECT_TRUE(s.logged("Detected: Headless Mode Disabled"));
  EXPECT_TRUE(s.ran("\"quarn_standalone\""));
  EXPECT_TRUE(s.ran("vm_floppy.img"));
  EXPECT_TRUE(s.ran("vm_image.vdi"));  // --vmimage counts only under a client
}

TEST(Launch, SessionLockAtStartLeavesForLaterWithTheVmKept) {
  Scenario s;
  s.job(kJob);
  s.vbox("fault * code 0x80bb0007 -- startvm");
  s.run();
  EXPECT_EQ(s.event("temporary_exit"), "86400\nVM environment needed to be cleaned up.\n");
  EXPECT_TRUE(s.logged("NOTE: VM session lock error encountered."));
  EXPECT_FALSE(s.ran("unregistervm"));
}

TEST(Launch, ServiceCrashAtStartEndsWithoutCleanUp) {
  Scenario s;
  s.job(kJob);
  s.vbox("fault * code 0x800706ba -- startvm");
  s.run();
  EXPECT_EQ(s.event("finish_called"), "-148\n");
  EXPECT_TRUE(s.logged("VboxSvc crashed while attempting to restore the current snapshot."));
  EXPECT_FALSE(s.ran("unregistervm"));
}

TEST(Launch, OtherStartFailureCleansUpAndFinishesWithTheCode) {
  Scenario s;
  s.job(kJob);
  s.vbox("start_failure VERR_SVM_DISABLED startvm");
  s.run();
  // NS_ERROR_FAILURE, 0x80004005, as a signed result.
  EXPECT_EQ(s.event("finish_called"), "-2147467259\n");
  EXPECT_TRUE(s.ran("unregistervm"));
}

TEST(Launch, StartFailureAfterTheVmProcessExitedEndsWithVirtualBoxsCode) {
  // The VM process's exit code 1 (0x1) comes first in the answer; taken as
  // the result, it would end the job as if the guest had failed.
  Scenario s;
  s.job(kJob);
  s.vbox("start_failure VERR_SUPDRV_INTERFACE_NOT_SUPPORTED startvm exited");
  s.run();
  EXPECT_TRUE(s.logged("has terminated unexpectedly during startup with exit code 1 (0x1)"));
  EXPECT_EQ(s.event("finish_called"), "-2147467259\n");
}

TEST(Launch, StartThatNeverReturnsYieldsToQuitAndAbort) {
  // A startvm that hangs itself, and one whose helper keeps the output open
  // after the VM came up: the client's request ends the command, a VM that
  // came up is powered off, and the job leaves as asked.
  struct Case {
    const char* fault;
    const char* request;
    bool came_up;
  } cases[] = {
      {"fault * hang 3600 -- startvm", "3:quit", false},
      {"fault * hold_output 3600 -- startvm", "3:quit", true},
      {"fault * hold_output 3600 -- startvm", "3:abort", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.request);
    Scenario s;
    s.job(kJob);
    s.vbox(c.fault);
    s.run({"--from-log", "Starting VM.", "--at", c.request});
    EXPECT_TRUE(s.logged("Command ended early: the job is to stop."));
    EXPECT_EQ(s.ran("poweroff"), c.came_up);
    if (std::string(c.request) == "3:quit") {
      EXPECT_EQ(s.event("temporary_exit"), "86400\nVM environment needed to be cleaned up.\n");
      EXPECT_FALSE(s.ran("unregistervm"));
    } else {
      EXPECT_EQ(s.event("finish_called"), "194\n");
      EXPECT_TRUE(s.ran("unregistervm"));
    }
  }
}

// A quit or an abort while the bring-up waits for the VM to come online, and
// VirtualBox's service does not answer its state yet: the VM whose start
// succeeded is powered off all the same, not left running beside a job that
// is left for later (or removed while it runs).
TEST(Launch, StopWhileTheStateIsNotYetAnsweredPowersTheVmOff) {
  const char* const kRequests[] = {"1:quit", "1:abort"};
  for (const char* request : kRequests) {
    SCOPED_TRACE(request);
    Scenario s;
    s.job(kJob);
    // The state queries before the start answer; from the start on, none does.
    s.vbox("fault 2 hang 0 -- showvminfo\nfault * silent -- showvminfo");
    s.run({"--from-log", "Successfully started VM.", "--at", request});
    EXPECT_FALSE(s.logged(kLoopRunning)) << "the VM was seen online";
    EXPECT_TRUE(s.ran("controlvm"));
    std::string running;
    EXPECT_EQ(s.vboxmanage({"list", "runningvms"}, running), 0);
    EXPECT_EQ(running, "");
    if (std::string(request) == "1:quit") {
      EXPECT_EQ(s.event("temporary_exit"), "86400\nVM environment needed to be cleaned up.\n");
    } else {
      EXPECT_EQ(s.event("finish_called"), "194\n");
      EXPECT_EQ(s.commands("unregistervm").size(), 1u);
    }
  }
}

}  // namespace
}  // namespace e2e
