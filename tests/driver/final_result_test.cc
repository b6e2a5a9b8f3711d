// What a start does with the final result recorded before the end-of-job
// clean-up (only this job's record is acted on), and that the clean-up itself
// is not cut by a quit.
#include "driver/final_result.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hypervisor/command_runner.h"
#include "hypervisor/standin_env.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"
#include "standin_vm.h"
#include "testkit/manual_env.h"
#include "testkit/slot_dir.h"

namespace {

// Only a record naming this job is acted on, and only one that says a VM
// existed leads to a clean-up (which deletes the job's media). A record of
// the older layout, without identity, counts as another job's.
TEST(FinalResult, OnlyARecordNamingThisJobEndsItAndOnlyWithAVmIsItCleanedUp) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  struct Case {
    const char* record;
    RECORDED_RESULT_USE use;
  } cases[] = {
      {"<result_name>job_1_0</result_name><vm_exists>1</vm_exists>", RECORDED_RESULT_USE::clean_up},
      {"<result_name>job_1_0</result_name><vm_exists>0</vm_exists>", RECORDED_RESULT_USE::finish},
      {"<result_name>job_1_0</result_name>", RECORDED_RESULT_USE::finish},
      {"<result_name>job_2_0</result_name><vm_exists>1</vm_exists>", RECORDED_RESULT_USE::foreign},
      {"<result_name>job_1_00</result_name><vm_exists>1</vm_exists>", RECORDED_RESULT_USE::foreign},
      {"<result_name></result_name><vm_exists>1</vm_exists>", RECORDED_RESULT_USE::foreign},
      {"<vm_exists>1</vm_exists>", RECORDED_RESULT_USE::foreign},
      {"", RECORDED_RESULT_USE::foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    SlotDir::write(kFinalResultFile, std::string("<vbox_final_result><exit_code>3</exit_code>") +
                                         c.record + "</vbox_final_result>\n");
    FINAL_RESULT r;
    ASSERT_TRUE(read_final_result(r));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(recorded_result_use(r, "job_1_0"), c.use);
  }
}

// The clean-up after a final result is the program's own reaction: a quit
// that comes while it removes the VM does not cut the removal (the job would
// finish with its VM registered for good). A removal cut anyway, at its time
// limit, leaves the job for later with its result recorded, and the next
// start removes the VM and ends the job with that result.
TEST(FinalResult, QuitDuringTheCleanUpDoesNotLeaveTheVmRegistered) {
  struct Case {
    const char* what;
    const char* fault;         // how long the clean-up's unregistervm hangs
    EXIT_DECISION::Kind kind;  // how the clean-up ends the job
  } cases[] = {
      {"the removal takes a while", "fault 1 hang 4 -- unregistervm\n", EXIT_DECISION::kFinal},
      // Past the command's time limit (45 s): the stand-in is killed.
      {"the removal hits its time limit", "fault 1 hang 90 -- unregistervm\n",
       EXIT_DECISION::kTemporary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandinEnv standin_env;
    ASSERT_FALSE(standin_env.slot().empty());
    testkit::ScopedManualEnv clock;  // the clean-up's own pauses take no time
    auto standin = [](const std::vector<std::string>& words) {
      std::vector<std::string> argv = {"VBoxManage", "-q"};
      argv.insert(argv.end(), words.begin(), words.end());
      std::string out;
      vbm_run_process(argv, out, 45);
      return out;
    };
    standin({"createvm", "--name", "gk_done_vm", "--register"});
    standin_env.configure(c.fault);
    quarn_rt::reset_runtime_state();
    // The client's quit comes while the VM is being removed.
    std::atomic<bool> done(false);
    std::thread client([&] {
      while (!done) {
        if (StandinEnv::read(standin_env.vbox_home() + "/standin_calls.log").find("unregistervm") !=
            std::string::npos) {
          quarn_status.quit_request = 1;
          return;
        }
        usleep(20000);
      }
    });
    const APP_INIT_DATA aid;
    StandinVm vm(aid);
    vm.set_vm_name("gk_done_vm");
    vm.set_image_filename("vm_image.vdi");
    testing::internal::CaptureStderr();
    const EXIT_DECISION d = clean_up_for_result(vm, 0);
    std::string log = testing::internal::GetCapturedStderr();
    done = true;
    client.join();
    EXPECT_EQ(quarn_status.quit_request, 1) << log;
    EXPECT_EQ(d.kind, c.kind) << log;
    if (d.kind == EXIT_DECISION::kTemporary) {
      EXPECT_EQ(d.delay, kCleanUpRetryDelay);
      EXPECT_NE(log.find("The VM could not be removed completely (-182)"), std::string::npos)
          << log;
      // The next start finds the record, removes the VM and ends the job with its result.
      StandinVm next(aid);
      next.set_vm_master_name("gk_done_vm");
      next.set_image_filename("vm_image.vdi");
      testing::internal::CaptureStderr();
      const EXIT_DECISION again = finish_recorded_result(next, "");
      log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(again.kind, EXIT_DECISION::kFinal) << log;
      EXPECT_EQ(again.code, 0);
    }
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(standin({"list", "vms"}).find("gk_done_vm"), std::string::npos) << log;
    quarn_rt::reset_runtime_state();
  }
}

}  // namespace
