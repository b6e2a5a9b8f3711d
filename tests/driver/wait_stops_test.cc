// Every wait of the program, each with a quit, an abort and a lost client
// planted while it waits: the wait ends within about a second, and its caller
// takes the job's reaction (the VM powered off when it is up; an abort ends
// the job with 194, a quit or a lost client leaves it for later). The slot-lock
// wait is the exception: it sees only its client's loss. The waits run on a
// clock that moves only when slept on; the stop is planted at the start of
// the first sleep a given time into the wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/bringup.h"
#include "driver/control_loop.h"
#include "floppy/floppyio.h"
#include "hypervisor/command_runner.h"
#include "hypervisor/standin_env.h"
#include "hypervisor/vbm_runner.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state_fixture.h"
#include "scripted_vm.h"
#include "standin_vm.h"
#include "support/filesys.h"
#include "support/wait.h"
#include "testkit/manual_env.h"
#include "testkit/testkit.h"

namespace {

// The manual clock, planting the stop at the start of the first sleep that
// begins `plant_after` seconds or more after `start`.
class PlantingEnv : public testkit::ManualEnv {
 public:
  void sleep(double seconds) override {
    if (on_sleep) on_sleep();
    if (plant && !planted && mono - start >= plant_after) {
      planted = true;
      planted_at = mono;
      plant();
    }
    testkit::ManualEnv::sleep(seconds);
  }
  double start = 0;
  double plant_after = 0;
  std::function<void()> plant;
  std::function<void()> on_sleep;  // the guest's doing, at every sleep
  bool planted = false;
  double planted_at = 0;
};

// What the caller of a wait saw, and when its reaction began (the first
// thing done to the VM, else the wait's return).
struct Seen {
  std::string outcome;
  double reacted_at;
};

std::string joined(const std::vector<std::string>& ops) {
  std::string s;
  for (const std::string& op : ops) s += (s.empty() ? "" : ", ") + op;
  return "[" + s + "]";
}

// "later as asked": a temporary exit whose record the client does not need
// (it asked the job to stop, or is gone).
std::string told(const EXIT_DECISION& d, const std::vector<std::string>& ops) {
  const std::string later = d.record_needed ? "later " : "later as asked ";
  std::string s = d.kind == EXIT_DECISION::kFinal       ? "final " + std::to_string(d.code)
                  : d.kind == EXIT_DECISION::kTemporary ? later + std::to_string(d.delay)
                                                        : "goes on";
  return s + " " + joined(ops);
}

Seen seen_from(const std::string& outcome, const RecordedOps& vm) {
  return {outcome, vm.op_times.empty() ? env().now() : vm.op_times.front()};
}

// Runs the stand-in directly.
void standin(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"VBoxManage", "-q"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string out;
  vbm_run_process(argv, out, 45);
}

enum Stop { kQuit, kAbort, kLost };

struct WaitPlace {
  const char* name;
  double plant_after;  // seconds into the wait
  std::function<Seen(PlantingEnv&, StandinEnv&)> run;
  const char* reaction[3];  // by Stop
  // Seconds the reaction itself pauses before the point measured (a
  // temporary exit of the bring-up waits 5 s after its report).
  double reaction_pause[3];
  bool prompt[3] = {true, true, true};  // the wait ends within a second
};

Seen bring_up_until_online(PlantingEnv&, StandinEnv&) {
  RUN_STATE st;
  ScriptedVm* vm = new ScriptedVm();
  st.vm.reset(vm);
  vm->online_after_poll = false;             // starting, never online
  testkit::write_file(kCheckpointFile, "");  // the job had been brought up before
  EXIT_DECISION d = bring_up_vm(st);
  return seen_from(told(d, vm->ops), *vm);
}

Seen bring_up_looking_at_the_trigger(PlantingEnv& clock, StandinEnv&) {
  RUN_STATE st;
  ScriptedVm* vm = new ScriptedVm();
  st.vm.reset(vm);
  vm->job.completion_trigger_file = "done";
  mkdir(kSharedDir, 0700);
  // A guest still writing its completion file: no two looks agree.
  int n = 0;
  clock.on_sleep = [&n] { testkit::write_file("shared/done", "1\n" + std::to_string(n++)); };
  testkit::write_file("shared/done", "1\n");
  testkit::write_file(kCheckpointFile, "");
  EXIT_DECISION d = bring_up_vm(st);
  clock.on_sleep = nullptr;
  return seen_from(told(d, vm->ops), *vm);
}

Seen completion_waiting_for_trickles(PlantingEnv&, StandinEnv&) {
  RUN_STATE st;
  ScriptedVm* vm = new ScriptedVm();
  st.vm.reset(vm);
  vm->online_ = true;
  vm->job.completion_trigger_file = "done";
  vm->job.trickle_trigger_files = {"trickle_x"};
  mkdir(kSharedDir, 0700);
  testkit::write_file("shared/done", "0\n");
  // The client has not taken the last one.
  testkit::write_file("trickle_up.xml", "<variety>trickle_x</variety>\nlast");
  quarn_rt::state.have_new_trickle_up = true;
  LOOP_STATE ls;
  EXIT_DECISION d;
  for (int i = 0; i < 30 && !d.ends(); i++) d = control_pass(st, ls);
  return seen_from(told(d, vm->ops), *vm);
}

// The VBoxManage handle's own start, on a VM whose log never names its
// process; the power-off that ends the wait is recorded.
class StartingVm : public StandinVm {
 public:
  int get_vm_process_id() override { return ERR_NOT_FOUND; }
  int poweroff() override {
    did("poweroff");
    online_ = false;
    return 0;
  }
};

Seen start_waiting_for_the_process_id(PlantingEnv&, StandinEnv&) {
  standin({"createvm", "--name", "gk_wait_vm", "--register"});
  StartingVm vm;
  vm.set_vm_name("gk_wait_vm");
  int r = vm.start();
  Seen seen = seen_from(std::to_string(r) + " " + joined(vm.ops), vm);
  standin({"controlvm", "gk_wait_vm", "poweroff"});
  return seen;
}

Seen runner_retrying_a_locked_session(PlantingEnv&, StandinEnv& standin_env) {
  standin_env.configure("fault * code 0x80bb0007 -- list hostinfo\n");
  VBM_RUNNER runner;
  VBM_COMMAND cmd = vbm_command("list hostinfo", {});
  std::string out;
  int r = runner.vbm_popen(cmd, out, "host info", false, true, false);
  return {std::to_string(r), env().now()};
}

Seen floppy_waiting_for_the_guest(PlantingEnv&, StandinEnv&) {
  FloppyIONS::FloppyIO host("floppy.img", FloppyIONS::F_SYNC, 60);
  std::string out;
  int r = host.receive(&out);
  return {std::to_string(r), env().now()};
}

Seen file_deletion_retrying(PlantingEnv&, StandinEnv&) {
  mkdir("undeletable", 0700);  // unlink never removes a folder
  int r = quarn_delete_file("undeletable");
  return {std::to_string(r), env().now()};
}

class WaitStops : public RuntimeStateTest {
 protected:
  void SetUp() override {
    RuntimeStateTest::SetUp();
    install_env(&clock);
    set_wait_stop_source(quarn_requested_stops);
  }
  void TearDown() override {
    set_wait_stop_source(nullptr);
    install_env(nullptr);
    RuntimeStateTest::TearDown();
  }
  PlantingEnv clock;
};

TEST_F(WaitStops, EveryWaitEndsPromptlyAndItsCallerReacts) {
  const char* const kFinalAbort = "final 194 [cleanup, dump logs]";
  const WaitPlace places[] = {
      {"the bring-up's wait for the VM to come online",
       10,
       bring_up_until_online,
       {"later as asked 86400 [poweroff]", kFinalAbort, "later as asked 86400 [poweroff]"},
       {0, 0, 0}},
      {"the bring-up's looks at a completion file being written",
       0,
       bring_up_looking_at_the_trigger,
       {"later as asked 86400 []", kFinalAbort, "later as asked 86400 []"},
       {5, 0, 5}},
      {"the end of the job's wait for the client to take the last trickle",
       3,
       completion_waiting_for_trickles,
       {"later as asked 86400 [poweroff]", "final 194 [poweroff, cleanup, dump logs]",
        "later as asked 86400 [poweroff]"},
       {0, 0, 0}},
      {"the start's wait for the VM process's ID",
       5,
       start_waiting_for_the_process_id,
       {"-1000 [poweroff]", "-1000 [poweroff]", "-1000 [poweroff]"},
       {0, 0, 0}},
      {"the command runner's pause between retries",
       3,
       runner_retrying_a_locked_session,
       {"-1000", "-1000", "-1000"},
       {0, 0, 0}},
      {"the floppy channel's wait for the guest",
       5,
       floppy_waiting_for_the_guest,
       {"-5", "-5", "-5"},
       {0, 0, 0}},
      {"a file deletion's retries", 1, file_deletion_retrying, {"-110", "-110", "-110"}, {0, 0, 0}},
  };
  const char* const kStopNames[] = {"quit", "abort", "lost client"};
  for (const WaitPlace& place : places) {
    for (int stop = kQuit; stop <= kLost; stop++) {
      SCOPED_TRACE(std::string(place.name) + ", " + kStopNames[stop]);
      reset();
      StandinEnv standin_env;
      ASSERT_FALSE(standin_env.slot().empty());
      testkit::ScopedEnv vm_env;
      vm_env.set("VBOXSTANDIN_WATCH_PID", std::to_string(getpid()));
      clock.start = clock.mono;
      clock.plant_after = place.plant_after;
      clock.planted = false;
      clock.plant = [stop] {
        if (stop == kQuit) quarn_status.quit_request = 1;
        if (stop == kAbort) quarn_status.abort_request = 1;
        if (stop == kLost) quarn_status.no_heartbeat = 1;
      };
      testing::internal::CaptureStderr();
      const Seen seen = place.run(clock, standin_env);
      const std::string log = testing::internal::GetCapturedStderr();
      clock.plant = nullptr;
      ASSERT_TRUE(clock.planted) << "the wait ended before the stop came\n" << log;
      EXPECT_EQ(seen.outcome, place.reaction[stop]) << log;
      if (place.prompt[stop]) {
        EXPECT_LE(seen.reacted_at - clock.planted_at, 1.05 + place.reaction_pause[stop]) << log;
      }
    }
  }
}

// The slot-lock wait of a second instance sees no quit and no abort (the
// shared block's channels are the lock holder's), and ends soon after its
// client's process is gone.
TEST_F(WaitStops, SlotLockWaitEndsOnlyWhenItsClientIsGone) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  for (int stop = kQuit; stop <= kLost; stop++) {
    SCOPED_TRACE(stop);
    reset();
    pid_t client = fork();
    if (client == 0) {
      sleep(60);
      _exit(0);
    }
    ASSERT_GT(client, 0);
    testkit::write_file(kInitDataFile, "<app_init_data>\n<client_pid>" + std::to_string(client) +
                                           "</client_pid>\n</app_init_data>\n");
    clock.start = clock.mono;
    clock.plant_after = 5;
    clock.planted = false;
    clock.plant = [stop, client] {
      if (stop == kQuit) quarn_status.quit_request = 1;
      if (stop == kAbort) quarn_status.abort_request = 1;
      if (stop == kLost) {
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
      }
    };
    quarn_slot_lock_wait(35);
    clock.plant = nullptr;
    ASSERT_TRUE(clock.planted);
    const double waited = clock.mono - clock.start;
    if (stop == kLost) {
      EXPECT_LE(clock.mono - clock.planted_at, 1.05);
    } else {
      EXPECT_GE(waited, 34.99);
      kill(client, SIGKILL);
      waitpid(client, nullptr, 0);
    }
  }
}

}  // namespace
