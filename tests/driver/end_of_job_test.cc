// The end of the job: what the guest had in flight when the job ended (a
// backlog of trickles, an upload, CPU time since the last reading) and
// what of it reaches the client, or stays in "shared" for the next start,
// for every ending; then the same hand-over at the client's pace. Passes
// run on a clock that moves only when slept on, against a VM handle that
// runs no command and a client played on that clock.
#include <gtest/gtest.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "client_play.h"
#include "driver/bringup.h"
#include "driver/control_loop.h"
#include "driver/end_of_job.h"
#include "driver/final_result.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state_fixture.h"
#include "scripted_vm.h"
#include "testkit/testkit.h"

namespace {

const char* const kTrickles[] = {"t1", "t2", "t3"};

std::string shared(const std::string& name) { return std::string(kSharedDir) + "/" + name; }

void guest_writes(const std::string& name, const std::string& text) {
  testkit::write_file(shared(name), text);
}

class EndOfJob : public SlotStateTest {
 protected:
  void SetUp() override {
    SlotStateTest::SetUp();
    install_env(&client);
    mkdir(kSharedDir, 0700);
  }
  void TearDown() override {
    install_env(nullptr);
    SlotStateTest::TearDown();
  }

  // The runtime as a new run finds it, the client's block emptied.
  void fresh_runtime() {
    reset();
    memset(&mem, 0, sizeof(mem));
    quarn_rt::state.app_client_shm = &shm;
    quarn_rt::state.standalone = false;
  }

  // A running VM whose guest lists `trickles` trickle triggers and the
  // upload "up".
  ScriptedVm& job_with(RUN_STATE& st, int trickles) {
    ScriptedVm* vm = new ScriptedVm();
    st.vm.reset(vm);
    vm->online_ = true;
    for (int i = 1; i <= trickles; i++) {
      vm->job.trickle_trigger_files.push_back("t" + std::to_string(i));
    }
    VBOX_INTERMEDIATE_UPLOAD up;
    up.file = "up";
    vm->job.intermediate_upload_files.push_back(up);
    return *vm;
  }

  // Runs passes until the run ends (at most `limit` of them).
  static EXIT_DECISION passes(RUN_STATE& st, int limit = 5) {
    LOOP_STATE ls;
    EXIT_DECISION d;
    for (int i = 0; i < limit && !d.ends(); i++) d = control_pass(st, ls);
    return d;
  }

  // The trickles of kTrickles that `c` received, by name ("t1t3").
  static std::string received(const ClientPlay& c) {
    std::string names;
    for (const std::string& t : c.trickles) {
      for (const char* name : kTrickles) {
        if (t.find(std::string("<variety>") + name + "</variety>") == 0) names += name;
      }
    }
    return names;
  }
  // The trickle triggers still in "shared", by name.
  static std::string left_in_shared() {
    std::string names;
    for (const char* name : kTrickles) {
      if (access(shared(name).c_str(), F_OK) == 0) names += name;
    }
    return names;
  }

  ClientPlay client{mem};
};

struct EndingCase {
  const char* name;
  std::function<void(RUN_STATE&, ScriptedVm&)> set_up;
  EXIT_DECISION::Kind kind;
  int code;        // final: the exit code; temporary: the delay
  bool hand_over;  // the guest's output reaches the client before the end
  bool cpu;        // the VM's CPU time since the last reading is reported
};

// Each ending × what is in flight: a backlog of three trickles, an upload
// and 42 s of the VM's CPU time that no pass has read yet (the tenth pass
// has not come).
TEST_F(EndOfJob, EachEndingDeliversWhatIsInFlightOrKeepsItForTheNextStart) {
  using K = EXIT_DECISION;
  const std::vector<EndingCase> endings = {
      {"completion",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.job.completion_trigger_file = "done";
         guest_writes("done", "0\n");
       },
       K::kFinal, 0, true, true},
      {"job duration",
       [](RUN_STATE& st, ScriptedVm& vm) {
         vm.job.job_duration = 100;
         st.elapsed_time = 101;
       },
       K::kFinal, 0, true, true},
      {"power-off", [](RUN_STATE&, ScriptedVm& vm) { vm.online_after_poll = false; }, K::kFinal, 0,
       true, true},
      {"crash",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.online_after_poll = false;
         vm.crashed_ = true;
       },
       K::kFinal, 194, true, true},
      {"guest out of memory", [](RUN_STATE&, ScriptedVm& vm) { vm.guest_out_of_memory = true; },
       K::kFinal, 205, true, true},
      {"temporary exit",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.job.temporary_exit_trigger_file = "later";
         guest_writes("later", "600\n");
       },
       K::kTemporary, 600, false, true},
      {"VM saved by its user",
       [](RUN_STATE&, ScriptedVm& vm) {
         vm.online_after_poll = false;
         vm.saved_ = true;
       },
       K::kTemporary, 86400, false, false},
      {"quit", [](RUN_STATE&, ScriptedVm&) { quarn_status.quit_request = 1; }, K::kTemporary, 86400,
       false, false},
      {"client lost", [](RUN_STATE&, ScriptedVm&) { quarn_status.no_heartbeat = 1; }, K::kTemporary,
       86400, false, false},
      {"abort", [](RUN_STATE&, ScriptedVm&) { quarn_status.abort_request = 1; }, K::kFinal, 194,
       false, false},
  };
  for (const EndingCase& e : endings) {
    SCOPED_TRACE(e.name);
    fresh_runtime();
    ClientPlay client(mem);
    install_env(&client);
    RUN_STATE st;
    ScriptedVm& vm = job_with(st, 3);
    vm.cpu_time = 42;
    for (const char* name : kTrickles) guest_writes(name, std::string("body of ") + name);
    guest_writes("up", "result part");
    e.set_up(st, vm);
    testing::internal::CaptureStderr();
    const EXIT_DECISION d = passes(st);
    client.sleep(0.1);  // the client takes what the run left in the block
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(d.kind, e.kind);
    EXPECT_EQ(d.kind == K::kTemporary ? d.delay : d.code, e.code);
    // Nothing is lost or sent twice: each trickle reached the client once
    // or is still in "shared" for the next start.
    EXPECT_EQ(received(client) + left_in_shared(), "t1t2t3");
    if (e.hand_over) {
      EXPECT_EQ(received(client), "t1t2t3");
      EXPECT_EQ(client.uploads, std::vector<std::string>{"up"});
      EXPECT_NE(log.find("Intermediate file uploaded. (up)"), std::string::npos) << log;
      EXPECT_FALSE(quarn_trickle_up_pending()) << "the last notice was not taken";
    } else {
      EXPECT_EQ(left_in_shared(), "t1t2t3");
      EXPECT_TRUE(client.uploads.empty());
    }
    EXPECT_EQ(client.last_status.find("<current_cpu_time>4.200000e+01") != std::string::npos,
              e.cpu)
        << client.last_status;
    EXPECT_EQ(testkit::read_file(shared("up")), "result part") << "an upload file is the guest's";
    // A VM that ended the job is removed; one left for later is kept.
    const bool removed = std::find(vm.ops.begin(), vm.ops.end(), "cleanup") != vm.ops.end();
    EXPECT_EQ(removed, d.kind == K::kFinal) << testing::PrintToString(vm.ops);
    EXPECT_EQ(log.find("Virtual machine exited.") != std::string::npos,
              std::string(e.name) == "power-off");
    for (const char* name : kTrickles) remove(shared(name).c_str());
    remove(kFinalResultFile);
    remove(kCheckpointFile);
    remove(kTrickleUpFile);
    remove("quarn_ufs_up");
  }
}

struct PaceCase {
  const char* name;
  ClientPlay::Pace pace;
  double value;  // every: seconds between two notices; busy: until when (s)
};

// A backlog of ten trickles at completion reaches a client that takes one
// notice at once, one every 3 s, or none for 40 s, in list order and each
// once, however long it takes; the job then finishes by its trigger.
TEST_F(EndOfJob, TheBacklogGoesOutAtTheClientsPace) {
  const std::vector<PaceCase> paces = {
      {"at once", ClientPlay::kAtOnce, 0},
      {"one every 3 s", ClientPlay::kEvery, 3},
      {"busy for 40 s", ClientPlay::kBusyUntil, 40},
  };
  for (const PaceCase& p : paces) {
    SCOPED_TRACE(p.name);
    fresh_runtime();
    ClientPlay client(mem);
    client.pace = p.pace;
    client.every = p.value;
    client.busy_until = client.mono + p.value;
    install_env(&client);
    RUN_STATE st;
    ScriptedVm& vm = job_with(st, 10);
    vm.job.intermediate_upload_files.clear();
    std::string expected;
    for (int i = 1; i <= 10; i++) {
      const std::string name = "t" + std::to_string(i);
      guest_writes(name, "body " + name);
      expected += "<variety>" + name + "</variety>\nbody " + name + "|";
    }
    vm.job.completion_trigger_file = "done";
    guest_writes("done", "0\n");
    testing::internal::CaptureStderr();
    const EXIT_DECISION d = passes(st);
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(d.kind, EXIT_DECISION::kFinal);
    EXPECT_EQ(d.code, 0);
    std::string got;
    for (const std::string& t : client.trickles) got += t + "|";
    EXPECT_EQ(got, expected);
    EXPECT_EQ(vm.ops.back(), "cleanup");
    remove(kFinalResultFile);
    remove(kTrickleUpFile);
  }
}

// A client that is there but takes nothing for 5 minutes: the job is left
// for later with the VM kept and each file that waits named; nothing of the
// guest's output is lost, and the completion trigger stays for the next
// start, which finishes the job by it.
TEST_F(EndOfJob, ASilentClientLeavesTheJobForLaterWithTheFilesKept) {
  client.pace = ClientPlay::kSilent;
  RUN_STATE st;
  ScriptedVm& vm = job_with(st, 3);
  for (const char* name : kTrickles) guest_writes(name, std::string("body of ") + name);
  guest_writes("up", "result part");
  vm.job.completion_trigger_file = "done";
  guest_writes("done", "0\n");
  const double start = client.mono;
  testing::internal::CaptureStderr();
  const EXIT_DECISION d = passes(st);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(d.kind, EXIT_DECISION::kTemporary);
  EXPECT_EQ(d.delay, kUndeliveredDelay);
  EXPECT_TRUE(d.vm_may_exist);
  EXPECT_GE(client.mono - start, kClientSilenceLimit);
  EXPECT_EQ(vm.ops, std::vector<std::string>{"poweroff"}) << "the VM is kept";
  EXPECT_NE(access(kFinalResultFile, F_OK), 0) << "no final result is recorded";
  EXPECT_EQ(access(shared("done").c_str(), F_OK), 0);
  // The first trickle waits in trickle_up.xml, the others in "shared".
  EXPECT_EQ(left_in_shared(), "t2t3");
  EXPECT_NE(testkit::read_file(kTrickleUpFile).find("<variety>t1</variety>"), std::string::npos);
  for (const char* file : {"shared/t2", "shared/t3", "trickle_up.xml", "shared/up"}) {
    EXPECT_NE(log.find(std::string("Not yet taken by the client: ") + file), std::string::npos)
        << file << "\n" << log;
  }
}

// A kill at each moment of the hand-over (before each 0.1 s of the clock in
// turn, until the first run gets to its end), then a restart: the client
// keeps its block (a notice placed before the kill is still taken), each
// trickle reaches it exactly once, in order, and the restart finishes the
// job by its completion trigger.
TEST_F(EndOfJob, AKillAtEachStepOfTheHandOverThenARestartDeliversEachTrickleOnce) {
  SHARED_MEM* block = static_cast<SHARED_MEM*>(
      mmap(nullptr, sizeof(SHARED_MEM), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  const std::string record = dir.path() + "/client_record";
  std::string expected;
  for (int i = 1; i <= 4; i++) {
    expected += "<variety>t" + std::to_string(i) + "</variety>\nbody t" + std::to_string(i) + "|";
  }
  bool ran_to_its_end = false;
  for (int kill_at = 0; !ran_to_its_end && kill_at < 400; kill_at++) {
    SCOPED_TRACE("killed before step " + std::to_string(kill_at));
    fresh_runtime();
    memset(block, 0, sizeof(SHARED_MEM));
    shm.block = block;
    for (const char* f : {kFinalResultFile, kTrickleUpFile, kTrickleSentFile, "client_record"}) {
      remove(f);
    }
    for (int i = 1; i <= 4; i++) guest_writes("t" + std::to_string(i), "body t" + std::to_string(i));
    guest_writes("done", "0\n");
    fflush(stderr);
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 2);
      ClientPlay c(*block);
      c.pace = ClientPlay::kEvery;
      c.every = 1;
      c.record_path = record;
      int steps = 0;
      c.before_step = [&steps, kill_at] {
        if (steps++ == kill_at) _exit(0);
      };
      install_env(&c);
      RUN_STATE st;
      ScriptedVm& vm = job_with(st, 4);
      vm.job.intermediate_upload_files.clear();
      vm.job.completion_trigger_file = "done";
      const EXIT_DECISION d = passes(st, 30);
      _exit(d.kind == EXIT_DECISION::kFinal && d.code == 0 ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "the first run ended otherwise";
    ran_to_its_end = WEXITSTATUS(status) == 1;

    // The restart, as the program starts: the runtime takes over what the
    // first run left in trickle_up.xml, the bring-up finds the trigger.
    fresh_runtime();
    shm.block = block;
    quarn_rt::take_over_left_trickle_up();
    ClientPlay c(*block);
    c.pace = ClientPlay::kEvery;
    c.every = 1;
    c.record_path = record;
    install_env(&c);
    RUN_STATE st;
    ScriptedVm& vm = job_with(st, 4);
    vm.job.intermediate_upload_files.clear();
    vm.job.completion_trigger_file = "done";
    vm.online_ = vm.online_after_poll = false;
    testing::internal::CaptureStderr();
    EXIT_DECISION d = bring_up_vm(st);
    if (!d.ends()) d = passes(st, 30);
    c.sleep(1);  // the client takes what the run left in the block
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.kind, EXIT_DECISION::kFinal);
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(testkit::read_file(record), expected);
  }
  EXPECT_TRUE(ran_to_its_end);
  shm.block = &mem;
  munmap(block, sizeof(SHARED_MEM));
}

}  // namespace
