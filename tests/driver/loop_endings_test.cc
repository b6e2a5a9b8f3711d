// Every way the control loop ends: what it does to the VM on its way out,
// the line it logs, and how the run ends (the exit decision that the
// program's main carries out). Passes run on a clock that moves only when
// slept on, against a VM handle that runs no command and a client played on
// that clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "client_play.h"
#include "driver/control_loop.h"
#include "driver/final_result.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state_fixture.h"
#include "scripted_vm.h"
#include "testkit/testkit.h"

namespace {

const char* const kUnmanageable = "VM job unmanageable, restarting later.";

struct Ending {
  const char* name;
  std::function<void(RUN_STATE&, ScriptedVm&)> set_up;
  EXIT_DECISION::Kind kind;
  int code;          // final: the exit code; temporary: the delay
  const char* text;  // the reason or the notice; null: none
  bool notice;
  std::vector<std::string> ops;
  const char* log;  // a line of the job's log ("" for none)
};

class LoopEndings : public SlotStateTest {
 protected:
  void SetUp() override {
    SlotStateTest::SetUp();
    install_env(&clock);
    mkdir(kSharedDir, 0700);
  }
  void TearDown() override {
    install_env(nullptr);
    SlotStateTest::TearDown();
  }

  // Runs up to five passes; the decision that ended the loop (go_on() if none did).
  static EXIT_DECISION passes(RUN_STATE& st) {
    LOOP_STATE ls;
    EXIT_DECISION d;
    for (int i = 0; i < 5 && !d.ends(); i++) d = control_pass(st, ls);
    return d;
  }

  ClientPlay clock{mem};
};

void guest_writes(const char* name, const char* text) {
  testkit::write_file(std::string(kSharedDir) + "/" + name, text);
}

TEST_F(LoopEndings, EachCauseTakesItsReactionAndItsExit) {
  using K = EXIT_DECISION;
  const std::vector<Ending> endings = {
      {"VirtualBox does not answer",
       [](RUN_STATE&, ScriptedVm& vm) { vm.poll_result = -148; },
       K::kTemporary,
       86400,
       kUnmanageable,
       false,
       {"poweroff"},
       "ERROR: Guestkeeper lost communication with VirtualBox, rescheduling task for a later "
       "time."},
      {"client lost",
       [](RUN_STATE&, ScriptedVm&) { quarn_status.no_heartbeat = 1; },
       K::kTemporary,
       86400,
       nullptr,
       false,
       {"poweroff"},
       ""},
      {"quit, VM saved",
       [](RUN_STATE&, ScriptedVm& vm) {
         quarn_status.quit_request = 1;
         vm.job.enable_vm_savestate_usage = true;
       },
       K::kTemporary,
       86400,
       nullptr,
       false,
       {"snapshot", "stop"},
       ""},
      {"abort",
       [](RUN_STATE&, ScriptedVm&) { quarn_status.abort_request = 1; },
       K::kFinal,
       194,
       nullptr,
       false,
       {"cleanup", "dump logs"},
       ""},
      {"completion file with a notice",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.job.completion_trigger_file = "done";
         guest_writes("done", "1\n1\nAll done\n");
       },
       K::kFinal,
       1,
       "All done",
       true,
       {"poweroff", "cleanup"},
       "VM Completion File Detected."},
      {"temporary-exit file",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.job.temporary_exit_trigger_file = "later";
         guest_writes("later", "600\n");
       },
       K::kTemporary,
       600,
       nullptr,
       false,
       {"snapshot", "poweroff"},
       "VM Temporary Exit File Detected."},
      {"VM off, host out of memory",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.online_after_poll = false;
         vm.host_out_of_memory = true;
       },
       K::kTemporary,
       86400,
       "VM Hypervisor was unable to allocate enough memory.",
       false,
       {"poweroff"},
       "NOTE: VirtualBox has failed to allocate enough memory to continue."},
      {"VM crashed",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.online_after_poll = false;
         vm.crashed_ = true;
       },
       K::kFinal,
       194,
       nullptr,
       false,
       {"cleanup", "dump logs"},
       "VM Premature Shutdown Detected."},
      {"VM off before the job's duration",
       [](RUN_STATE& st, ScriptedVm& vm) {
         vm.online_after_poll = false;
         vm.job.job_duration = 3600;
         vm.exit_code = 3;
         st.elapsed_time = 100;
       },
       K::kFinal,
       3,
       nullptr,
       false,
       {"cleanup", "dump logs"},
       "VM Premature Shutdown Detected."},
      {"VM exited, its removal cut",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.online_after_poll = false;
         vm.cleanup_result = ERR_TIMEOUT;
       },
       K::kTemporary,
       kCleanUpRetryDelay,
       "VM removal incomplete, finishing it later.",
       false,
       {"cleanup", "dump"},
       "The VM could not be removed completely (-182); leaving the job for 60 seconds"},
      {"VM exited",
       [](RUN_STATE&, ScriptedVm& vm) { vm.online_after_poll = false; },
       K::kFinal,
       0,
       nullptr,
       false,
       {"cleanup", "dump"},
       "Virtual machine exited."},
      {"guest out of memory",
       [](RUN_STATE&, ScriptedVm& vm) { vm.guest_out_of_memory = true; },
       K::kFinal,
       205,
       nullptr,
       false,
       {"poweroff", "dump logs", "cleanup"},
       "ERROR: VM reports there is not enough memory to finish the task."},
      {"resume refused",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.suspended_ = true;
         vm.resume_result = static_cast<int>(0x80BB0007);
       },
       K::kTemporary,
       86400,
       kUnmanageable,
       false,
       {"resume", "poweroff"},
       "ERROR: VM task failed to resume, rescheduling task for a later time."},
      {"pause refused",
       [](RUN_STATE&, ScriptedVm& vm) {
         quarn_status.suspended = 1;
         vm.pause_result = static_cast<int>(0x80BB0007);
       },
       K::kTemporary,
       86400,
       kUnmanageable,
       false,
       {"pause", "poweroff"},
       "ERROR: VM task failed to pause, rescheduling task for a later time."},
      {"checkpoint snapshot fails",
       [](RUN_STATE&, ScriptedVm& vm) {
         quarn_rt::state.ready_to_checkpoint = true;
         vm.snapshot_result = -1;
       },
       K::kTemporary,
       86400,
       kUnmanageable,
       false,
       {"snapshot", "poweroff"},
       "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-1)"},
      {"job duration reached",
       [](RUN_STATE& st, ScriptedVm& vm) {
         vm.job.job_duration = 100;
         vm.job.enable_lumo_dataformat = true;
         st.elapsed_time = 101;
       },
       K::kFinal,
       0,
       nullptr,
       false,
       {"poweroff", "cleanup"},
       ""},
      {"VM saved by its user",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.online_after_poll = false;
         vm.saved_ = true;
       },
       K::kTemporary,
       86400,
       "VM was saved outside the job, restarting later.",
       false,
       {},
       "NOTE: The VM was saved by another VirtualBox client; the job has not ended"},
      {"runs on", [](RUN_STATE&, ScriptedVm&) {}, K::kGoOn, 0, nullptr, false, {}, ""},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    reset();
    RUN_STATE st;
    ScriptedVm* vm = new ScriptedVm();
    st.vm.reset(vm);
    vm->online_ = true;
    e.set_up(st, *vm);
    testing::internal::CaptureStderr();
    const EXIT_DECISION d = passes(st);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(d.kind, e.kind);
    EXPECT_EQ(d.kind == K::kTemporary ? d.delay : d.code, e.code);
    EXPECT_EQ(d.has_text, e.text != nullptr);
    if (e.text) {
      EXPECT_EQ(d.text, e.text);
    }
    EXPECT_EQ(d.as_notice, e.notice);
    if (d.kind == K::kTemporary) {
      EXPECT_TRUE(d.vm_may_exist);
    }
    EXPECT_EQ(vm->ops, e.ops);
    if (*e.log) {
      EXPECT_NE(log.find(e.log), std::string::npos) << log;
    }
    remove(kFinalResultFile);
    remove(kCheckpointFile);
  }
}

// Of the temporary endings, only a quit and a lost client leave without
// needing their record: the client restarts the job as after any quit, so a
// record that cannot be written must not end the job (and remove its VM).
TEST_F(LoopEndings, OnlyAQuitOrALostClientLeavesWithoutNeedingItsRecord) {
  const struct {
    const char* name;
    std::function<void(ScriptedVm&)> set_up;
    bool record_needed;
  } cases[] = {
      {"quit", [](ScriptedVm&) { quarn_status.quit_request = 1; }, false},
      {"client lost", [](ScriptedVm&) { quarn_status.no_heartbeat = 1; }, false},
      {"temporary-exit file",
       [](ScriptedVm& vm) {
         vm.job.temporary_exit_trigger_file = "later";
         guest_writes("later", "600\n");
       },
       true},
      {"VirtualBox does not answer", [](ScriptedVm& vm) { vm.poll_result = -148; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    RUN_STATE st;
    ScriptedVm* vm = new ScriptedVm();
    st.vm.reset(vm);
    vm->online_ = true;
    c.set_up(*vm);
    testing::internal::CaptureStderr();
    const EXIT_DECISION d = passes(st);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.kind, EXIT_DECISION::kTemporary);
    EXPECT_EQ(d.record_needed, c.record_needed);
  }
}

// A checkpoint whose record cannot be written is not reported to the client
// (a restart could not find it) and does not end the job; the next try
// records it.
TEST_F(LoopEndings, ACheckpointThatCannotBeRecordedIsNotReported) {
  RUN_STATE st;
  ScriptedVm* vm = new ScriptedVm();
  st.vm.reset(vm);
  vm->online_ = true;
  quarn_rt::state.ready_to_checkpoint = true;
  ASSERT_EQ(mkdir("vbox_checkpoint.xml.tmp", 0700), 0);  // the record's replacement fails
  LOOP_STATE ls;
  testing::internal::CaptureStderr();
  EXIT_DECISION d = control_pass(st, ls);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(d.ends());
  EXPECT_EQ(vm->ops, std::vector<std::string>{"snapshot"});
  EXPECT_NE(log.find("ERROR: The checkpoint could not be recorded (-103); the last one stays."),
            std::string::npos)
      << log;
  EXPECT_TRUE(quarn_rt::state.ready_to_checkpoint) << "the client was told of a checkpoint";
  EXPECT_NE(access(kCheckpointFile, F_OK), 0);

  ASSERT_EQ(rmdir("vbox_checkpoint.xml.tmp"), 0);
  testing::internal::CaptureStderr();
  d = control_pass(st, ls);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(d.ends());
  EXPECT_FALSE(quarn_rt::state.ready_to_checkpoint);
  EXPECT_EQ(access(kCheckpointFile, F_OK), 0);
}

// A record that keeps failing is retried on the checkpoint interval, not at
// every pass (also with disable_automatic_checkpoints, where the client
// keeps asking), and its repeats are counted, not logged; the checkpoint's
// figures stay where they were until a checkpoint is recorded.
TEST_F(LoopEndings, ACheckpointRecordThatKeepsFailingIsRetriedOnTheInterval) {
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic checkpoints" : "disable_automatic_checkpoints");
    reset();
    RUN_STATE st;
    ScriptedVm* vm = new ScriptedVm();
    st.vm.reset(vm);
    vm->online_ = true;
    vm->job.disable_automatic_checkpoints = !automatic;
    st.elapsed_time = 1000;
    st.starting_cpu_time = 50;
    quarn_rt::state.ready_to_checkpoint = true;
    ASSERT_EQ(mkdir("vbox_checkpoint.xml.tmp", 0700), 0);  // the record's replacement fails
    LOOP_STATE ls;
    ls.checkpoint_interval = 600;
    ls.current_cpu_time = 50;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 9; i++) ASSERT_FALSE(control_pass(st, ls).ends());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm->ops, std::vector<std::string>{"snapshot"});
    const std::string error = "ERROR: The checkpoint could not be recorded (-103)";
    EXPECT_NE(log.find(error), std::string::npos) << log;
    EXPECT_EQ(log.find(error), log.rfind(error)) << log;
    EXPECT_EQ(ls.last_checkpoint_cpu_time, 0);
    EXPECT_EQ(st.last_checkpoint_elapsed_time, 0);

    // An interval after the failed try, with the record writable again.
    ASSERT_EQ(rmdir("vbox_checkpoint.xml.tmp"), 0);
    st.elapsed_time += 600;
    const double at = st.elapsed_time;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(control_pass(st, ls).ends());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm->ops.size(), 2u);
    EXPECT_EQ(st.last_checkpoint_elapsed_time, at);
    EXPECT_EQ(ls.last_checkpoint_cpu_time, 50);
    EXPECT_FALSE(quarn_rt::state.ready_to_checkpoint);
    remove(kCheckpointFile);
  }
}

// The endings that leave files behind for the client or the next start:
// each final result is recorded before the clean-up removes the VM (the
// guest's out-of-memory ending as every other).
TEST_F(LoopEndings, FinalEndingsRecordTheResultBeforeTheCleanUp) {
  {
    RUN_STATE st;
    ScriptedVm* vm = new ScriptedVm();
    st.vm.reset(vm);
    vm->online_ = true;
    vm->job.job_duration = 100;
    vm->job.enable_lumo_dataformat = true;
    st.elapsed_time = 101;
    testing::internal::CaptureStderr();
    EXIT_DECISION d = passes(st);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.kind, EXIT_DECISION::kFinal);
    EXPECT_EQ(testkit::read_file(kOutputFile), "Work Unit completed!\n");
    EXPECT_NE(testkit::read_file(kFinalResultFile).find("<exit_code>0</exit_code>"),
              std::string::npos);
  }
  RUN_STATE st;
  ScriptedVm* vm = new ScriptedVm();
  st.vm.reset(vm);
  vm->online_ = true;
  vm->guest_out_of_memory = true;
  testing::internal::CaptureStderr();
  EXIT_DECISION d = passes(st);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.code, 205);
  EXPECT_NE(testkit::read_file(kFinalResultFile).find("<exit_code>205</exit_code>"),
            std::string::npos);
}

}  // namespace
