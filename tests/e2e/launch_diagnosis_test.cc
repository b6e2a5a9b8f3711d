// A VM that never comes online: after the five-minute wait the program reads
// VirtualBox's log and chooses a final or a temporary exit. Each case waits
// the full five minutes on a faster clock, so each is a test of its own and
// CTest runs them side by side.
#include <gtest/gtest.h>

#include <string>

#include "scenario.h"

namespace e2e {
namespace {

const char* const kJob =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n";

struct Diagnosis {
  const char* vbox;       // stand-in configuration
  const char* note;       // a line of the note logged before the exit
  const char* finish;     // "quarn_finish_called" content; null: temporary exit
  const char* temporary;  // "quarn_temporary_exit" content; null: final exit
  bool dumps_logs;        // VirtualBox's logs copied into the job's log
};

void check(const Diagnosis& d) {
  Scenario s;
  s.job(kJob);
  s.vbox(d.vbox);
  s.fast_clock();
  s.run({"--time-limit", "420"});
  EXPECT_TRUE(s.logged(d.note)) << s.log();
  if (d.finish) {
    EXPECT_EQ(s.event("finish_called"), d.finish);
    EXPECT_FALSE(s.slot_has("quarn_temporary_exit"));
    EXPECT_TRUE(s.ran("unregistervm"));  // a final exit removes the VM
  } else {
    EXPECT_EQ(s.event("temporary_exit"), d.temporary);
    EXPECT_FALSE(s.slot_has("quarn_finish_called"));
    EXPECT_FALSE(s.ran("unregistervm"));  // kept for the next attempt
  }
  EXPECT_EQ(s.logged("VM Execution Log:"), d.dumps_logs);
}

TEST(LaunchDiagnosis, ExtensionsDisabledInTheBiosEndTheJob) {
  check({"start_failure VERR_SVM_DISABLED", "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", "-148\n",
         nullptr, false});
}

TEST(LaunchDiagnosis, ExtensionsNotSupportedEndTheJob) {
  check({"start_failure VERR_VMX_NO_VMX",
         "NOTE: VirtualBox has reported an improperly configured virtual machine.", "-148\n",
         nullptr, false});
}

TEST(LaunchDiagnosis, ExtensionsInUseByAnotherHypervisorLeaveForLater) {
  check({"start_failure VERR_SVM_IN_USE", "another hypervisor has locked the hardware acceleration",
         nullptr, "86400\nForign VM Hypervisor locked hardware acceleration features.\n", false});
}

TEST(LaunchDiagnosis, HostOutOfMemoryLeavesForLater) {
  check({"start_failure VERR_NO_MEMORY",
         "NOTE: VirtualBox has failed to allocate enough memory to start the configured", nullptr,
         "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n", false});
}

TEST(LaunchDiagnosis, VmThatNeverComesOnlineLeavesForLaterWithTheLogs) {
  check({"start_failure VERR_GENERAL_FAILURE",
         "NOTE: VM failed to enter an online state within the timeout period.", nullptr,
         "86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n", true});
}

}  // namespace
}  // namespace e2e
