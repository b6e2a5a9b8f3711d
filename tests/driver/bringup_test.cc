// How a failed VM bring-up ends: by the result of run(), and by the failure
// signatures VirtualBox left in the VM's log.
#include "driver/bringup.h"

#include <gtest/gtest.h>

#include <string>

#include "scripted_vm.h"

namespace {

// Checks how a failure turns into a BRINGUP_EXIT: a final exit code or a temporary exit with its
// reason, plus the note, the cleanup flag and the log dump flag. run_failure_exit decides from the
// result number alone, while launch_failure_exit also looks at a VM handle, here a ScriptedVm
// given a log text or a crash flag. The last test checks the wording of one note.
TEST(BringUp, RunFailuresChooseFinalOrTemporaryExits) {
  struct Case {
    // The hexadecimal rows do not fit a positive int, hence the casts: 0x800706BA becomes
    // -2147023174, which is how a failed check prints it.
    int r;
    bool final;
    int code;
    std::string reason, note_start;
    bool cleanup, dump;
  } cases[] = {
      {(int)0x800706BA, true, -148, "", "    VboxSvc crashed", false, false},
      {(int)0x80BB0007, false, 0, "VM environment needed to be cleaned up.",
       "   NOTE: VM session lock error encountered.", false, false},
      {-149, false, 0, "VM environment needed to be cleaned up.",
       "   NOTE: VM was already running.", false, false},
      {-178, false, 0, "Please upgrade QUARN to the latest version.", "", false, false},
      {-1000, false, 0, "VM environment needed to be cleaned up.",
       "    QUARN will be notified that it needs to clean up", false, false},
      {-108, true, -108, "", "", true, true},  // --register_only ends here
      {-182, true, -182, "", "", true, true},
  };
  for (const Case& c : cases) {
    BRINGUP_EXIT e = run_failure_exit(c.r);
    // A final row is held to its code and cleanup flag, a temporary one to its reason; the fields
    // of the other kind are placeholders that nothing compares.
    EXPECT_EQ(e.exit.kind == EXIT_DECISION::kFinal, c.final) << c.r;
    if (c.final) {
      EXPECT_EQ(e.exit.code, c.code) << c.r;
      EXPECT_EQ(e.cleanup, c.cleanup) << c.r;
    } else {
      EXPECT_EQ(e.exit.kind, EXIT_DECISION::kTemporary) << c.r;
      EXPECT_EQ(e.exit.text, c.reason) << c.r;
      EXPECT_TRUE(e.exit.vm_may_exist) << c.r;
    }
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(e.note).rfind(c.note_start, 0), 0u) << c.r << ": " << e.note;
    // An empty prefix matches every note, so this line makes sure that a row without a note_start
    // really gets an empty note.
    EXPECT_EQ(e.note[0] == '\0', c.note_start.empty()) << c.r;
    EXPECT_EQ(e.dump_logs, c.dump) << c.r;
  }
}

TEST(BringUp, LaunchFailureDiagnosisFollowsTheLogSignatures) {
  struct Case {
    std::string log;
    // A known signature outranks the timeout: the first row timed out and still ends as final
    // -148. Only the two "nothing known" rows turn on this flag, giving a temporary exit with a
    // log dump when true and the launch's own result when false.
    bool timed_out;
    bool final;
    int code;
    std::string reason, note_start;
    bool dump;
  } cases[] = {
      // The first signature found in test order decides.
      {"rc=VERR_SVM_IN_USE ... VERR_SVM_DISABLED", true, true, -148, "",
       "   NOTE: QUARN has detected", false},
      {"VERR_VMX_NO_VMX", false, true, -148, "", "   NOTE: VirtualBox has reported an improperly",
       false},
      {"VERR_VMX_IN_VMX_ROOT_MODE", true, false, 0,
       "Forign VM Hypervisor locked hardware acceleration features.",
       "   NOTE: VirtualBox hypervisor reports that another", false},
      {"VERR_EM_NO_MEMORY", false, false, 0,
       "VM Hypervisor was unable to allocate enough memory to start VM.",
       "   NOTE: VirtualBox has failed to allocate", false},
      {"nothing known", true, false, 0,
       "VM Hypervisor failed to enter an online state in a timely fashion.",
       "   NOTE: VM failed to enter an online state", true},
      {"nothing known", false, true, -103, "", "", false},
  };
  for (const Case& c : cases) {
    APP_INIT_DATA aid;
    ScriptedVm vm(aid);
    vm.vm_log_ = c.log;
    // -103 stands for the failed launch's result; it comes back as the exit code only in the last
    // row, and the -148 rows show a signature replacing it.
    BRINGUP_EXIT e = launch_failure_exit(vm, c.timed_out, -103, 0);
    EXPECT_EQ(e.exit.kind == EXIT_DECISION::kFinal, c.final) << c.log;
    if (c.final) {
      EXPECT_EQ(e.exit.code, c.code) << c.log;
      EXPECT_TRUE(e.cleanup) << c.log;
    } else {
      EXPECT_EQ(e.exit.kind, EXIT_DECISION::kTemporary) << c.log;
      EXPECT_EQ(e.exit.text, c.reason) << c.log;
    }
    EXPECT_EQ(std::string(e.note).rfind(c.note_start, 0), 0u) << c.log << ": " << e.note;
    EXPECT_EQ(e.dump_logs, c.dump) << c.log;
  }
}

// The launch result is 0 here, so the code comes from how the VM went down. A crash alone gives
// 194. Without one, 50 s elapsed of a 3600 s job is too early and gives 194, while 4000 s gives 0;
// a job_duration of 0 sets no least time.
TEST(BringUp, VmThatWentDownAgainEndsAsAFailureWhenItCrashedOrStoppedEarly) {
  struct Case {
    bool crashed;
    double job_duration, elapsed;
    int code;
  } cases[] = {
      {false, 0, 50, 0}, {true, 0, 50, 194}, {false, 3600, 50, 194}, {false, 3600, 4000, 0}};
  for (const Case& c : cases) {
    APP_INIT_DATA aid;
    ScriptedVm vm(aid);
    vm.crashed_ = c.crashed;
    vm.job.job_duration = c.job_duration;
    BRINGUP_EXIT e = launch_failure_exit(vm, false, 0, c.elapsed);
    EXPECT_EQ(e.exit.kind, EXIT_DECISION::kFinal);
    EXPECT_EQ(e.exit.code, c.code) << c.crashed << " " << c.job_duration << " " << c.elapsed;
  }
}

TEST(BringUp, ExtensionsDisabledNoteEndsWithItsErrorCode) {
  std::string note = kNoteVmExtensionsDisabled;
  // The fragment stops at "http", so the rest of the address can change without failing this test.
  EXPECT_NE(note.find("    Intel calls it 'VT-x'\n    AMD calls it 'AMD-V'\n    More information "
                      "can be found here: http"),
            std::string::npos);
  std::string last = "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
  // Must come before the substr: with a shorter note the unsigned subtraction would wrap and
  // substr would throw.
  ASSERT_GT(note.size(), last.size());
  EXPECT_EQ(note.substr(note.size() - last.size()), last);
}

}  // namespace
