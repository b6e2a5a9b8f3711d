// The final result recorded before the end-of-job clean-up: what is written
// reads back whole, and a record that is cut or foreign counts as none; the
// clean-up itself is not cut by a quit.
#include "driver/final_result.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hypervisor/command_runner.h"
#include "hypervisor/standin_env.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"
#include "testkit/manual_env.h"
#include "testkit/open_handle.h"
#include "testkit/slot_dir.h"

namespace {

TEST(FinalResult, RecordReadsBackAndABrokenOneCountsAsNone) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  FINAL_RESULT none;
  EXPECT_FALSE(read_final_result(none));

  FINAL_RESULT written;
  written.code = -2135228412;
  written.as_notice = true;
  written.message = "line <one> & \"two\"\nline three\n";
  written.result_name = "job_<7>_&_0";
  written.vm_exists = true;
  ASSERT_TRUE(write_final_result(written));
  EXPECT_FALSE(SlotDir::read(std::string(kFinalResultFile) + ".tmp").size());
  FINAL_RESULT read;
  ASSERT_TRUE(read_final_result(read));
  EXPECT_EQ(read.code, written.code);
  EXPECT_TRUE(read.as_notice);
  EXPECT_EQ(read.message, written.message);
  EXPECT_EQ(read.result_name, written.result_name);
  EXPECT_TRUE(read.vm_exists);
  EXPECT_TRUE(read.identified);

  const std::string whole = SlotDir::read(kFinalResultFile);
  for (const std::string& broken :
       {whole.substr(0, whole.size() / 2), std::string(""),
        std::string("<other><exit_code>3</exit_code></other>"),
        std::string("<vbox_final_result><as_notice>1</as_notice></vbox_final_result>")}) {
    SCOPED_TRACE(broken);
    SlotDir::write(kFinalResultFile, broken);
    FINAL_RESULT r;
    r.code = 77;
    EXPECT_FALSE(read_final_result(r));
    EXPECT_EQ(r.code, 77);
  }
}

// Every record the writer can produce reads back: the worst case escapes
// each byte to six ("&#255;") and would outgrow the reader's 64 KiB, so the
// message is kept up to its cap (before a UTF-8 character the cap would
// split); a message that fills its escaping buffer keeps its last byte.
TEST(FinalResult, TheLargestRecordTheWriterCanProduceReadsBack) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  const std::string e_acute = "\xc3\xa9";
  const struct {
    const char* what;
    std::string message;
    std::string kept;
  } cases[] = {
      {"every byte escaped, far beyond the cap", std::string(200000, '\xff'),
       std::string(kFinalMessageCap, '\xff')},
      {"every byte escaped, within the cap", std::string(1000, '\xff'), std::string(1000, '\xff')},
      {"a character across the cap", std::string(kFinalMessageCap - 1, 'a') + e_acute + "b",
       std::string(kFinalMessageCap - 1, 'a')},
      {"a character just before the cap", std::string(kFinalMessageCap - 2, 'a') + e_acute + "b",
       std::string(kFinalMessageCap - 2, 'a') + e_acute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FINAL_RESULT written;
    written.code = -2147483647 - 1;
    written.as_notice = true;
    written.message = c.message;
    written.result_name = std::string(kFinalResultNameCap, '\xff');
    written.vm_exists = true;
    ASSERT_TRUE(write_final_result(written));
    FINAL_RESULT read;
    ASSERT_TRUE(read_final_result(read)) << SlotDir::read(kFinalResultFile).size() << " bytes";
    EXPECT_EQ(read.code, written.code);
    // Compared whole, shown by their sizes.
    EXPECT_TRUE(read.message == c.kept) << read.message.size() << " bytes, not " << c.kept.size();
    EXPECT_TRUE(read.result_name == written.result_name) << read.result_name.size() << " bytes";
  }
}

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
    OpenVm vm(aid);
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
      OpenVm next(aid);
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
