// The throttling computations of guestkeeper's control loop.
#include "driver/control_loop.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "hypervisor/command_runner.h"
#include "hypervisor/standin_env.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_state_fixture.h"
#include "scripted_vm.h"
#include "standin_vm.h"
#include "testkit/manual_env.h"
#include "testkit/testkit.h"

namespace {

TEST(Throttles, CpuLimitBecomesAnExecutionCap) {
  struct Case {
    double limit;
    int expected;
  } cases[] = {{0, 100}, {0.5, 1},   {75.9, 75},     {100, 100},
               {1, 1},   {NAN, 100}, {1e12, INT_MAX}};  // never an overflowing conversion
  for (const Case& c : cases) EXPECT_EQ(cpu_usage_percentage(c.limit), c.expected) << c.limit;
}

TEST(Throttles, NetworkRateIsTheSmallerLimitSet) {
  struct Case {
    double down, up;
    int expected;
  } cases[] = {
      {102400, 0, 100},
      {0, 51200, 50},
      {204800, 102400, 100},
      {102400, 204800, 100},
      {0, 0, 0},
      {1536, 0, 1},
      {3e12, 0, INT_MAX},
      {0, 1e300, INT_MAX},  // held to int's range
      // Below 1 KB/s: the least limit, never 0 (which would mean none).
      {500, 0, 1},
      {0, 1, 1},
      {1023.9, 4096, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(network_rate_kb(c.down, c.up), c.expected) << c.down << " " << c.up;
  }
}

// The VBoxManage handle on a VM whose CPU cap is not the point of the test.
class NetworkOnlyVm : public StandinVm {
 public:
  int set_cpu_usage(int) override { return 0; }
};

// Runs the stand-in directly; its output.
std::string standin(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"VBoxManage", "-q"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string out;
  vbm_run_process(argv, out, 45);
  return out;
}

// The VM's bandwidth group keeps its limit across runs: a limit the user
// has cleared, in this run or before it, is lifted again.
TEST(Throttles, ClearedNetworkLimitIsLiftedInTheBandwidthGroup) {
  StandinEnv env;
  // A VM left by an earlier run with its group held to 100 KB/s.
  standin({"createvm", "--name", "gk_vm", "--register"});
  standin({"bandwidthctl", "gk_vm", "add", "gk_vm_net", "--type", "network", "--limit", "100K"});
  NetworkOnlyVm vm;
  vm.set_vm_name("gk_vm");
  vm.virtualbox_version_raw_ = "6.1.50";
  testkit::ScopedManualEnv clock;  // retry pauses cost no real time
  struct Step {
    double down, up;
    const char* command;  // the throttle command issued, "" for none
    const char* limit;    // the group's limit afterwards
  } steps[] = {
      {0, 0, "--limit 1024G", "1024 Gbytes"},  // the earlier run's limit
      {0, 0, "", "1024 Gbytes"},               // nothing left to lift
      {500, 0, "--limit 1K", "1 Kbytes"},
      {0, 0, "--limit 1024G", "1024 Gbytes"},
  };
  size_t seen = 0;
  testing::internal::CaptureStderr();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.down);
    APP_INIT_DATA aid;
    aid.global_preferences.max_bytes_sec_down = step.down;
    aid.global_preferences.max_bytes_sec_up = step.up;
    set_throttles(aid, vm);
    std::vector<std::string> replay = env.replay();
    std::string issued;
    for (size_t i = seen; i < replay.size(); ++i) issued += replay[i];
    seen = replay.size();
    if (*step.command) {
      EXPECT_NE(issued.find(step.command), std::string::npos) << issued;
    } else {
      EXPECT_EQ(issued, "");
    }
    EXPECT_NE(standin({"bandwidthctl", "gk_vm", "list"}).find(step.limit), std::string::npos);
  }
  testing::internal::GetCapturedStderr();
  standin({"unregistervm", "gk_vm", "--delete"});
}

class TrafficReport : public RuntimeStateTest {};

// The report made when the traffic is measured tells the client the job's
// CPU time, not its elapsed time.
TEST_F(TrafficReport, CarriesTheJobsCpuTime) {
  RUN_STATE st;
  ScriptedVm* vm = new ScriptedVm();  // the VM's counters give fixed totals
  vm->bytes_sent = 1000;
  vm->bytes_received = 2000;
  st.vm.reset(vm);
  st.vm->job.enable_network = true;
  st.aid.global_preferences.daily_xfer_limit_mb = 100;
  st.elapsed_time = 5000;
  st.fraction_done = 0.5;
  LOOP_STATE ls;
  ls.current_cpu_time = 120;
  ls.last_checkpoint_cpu_time = 100;
  ls.traffic_countdown = 1;  // measured at this pass
  follow_network(st, ls);
  EXPECT_EQ(take(mem.app_status),
            "<current_cpu_time>1.200000e+02</current_cpu_time>\n"
            "<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n"
            "<fraction_done>5.000000e-01</fraction_done>\n"
            "<bytes_sent>1000.000000</bytes_sent>\n"
            "<bytes_received>2000.000000</bytes_received>\n");
  EXPECT_EQ(ls.traffic_countdown, kTrafficPasses);
}

// The VM's CPU time and the trigger scans come every tenth pass; a tenth pass
// spent suspended moves them to the first running pass after it. Reading them
// only on running multiples of ten left a job suspended over pass 10 that
// ended before pass 20 reporting a CPU time of 0.
TEST(TenthPassSteps, SuspendedTenthPassIsMadeUpAfterTheResumption) {
  struct Case {
    int suspended_from, suspended_to;  // passes spent suspended (0, 0: none)
    std::vector<int> taken;            // running passes that take the steps, of 1..35
  } cases[] = {
      {0, 0, {10, 20, 30}},
      {3, 7, {10, 20, 30}},      // a suspension between two tenth passes changes nothing
      {8, 12, {13, 20, 30}},     // over pass 10: made up at pass 13, then on schedule
      {9, 10, {11, 20, 30}},     // ending at pass 10
      {10, 10, {11, 20, 30}},    // one suspended pass, the tenth
      {5, 24, {25, 30}},         // over two tenth passes: made up once
      {19, 20, {10, 21, 30}},
  };
  for (const Case& c : cases) {
    LOOP_STATE ls;
    std::vector<int> taken;
    for (ls.loop_counter = 1; ls.loop_counter <= 35; ls.loop_counter++) {
      bool suspended = ls.loop_counter >= c.suspended_from && ls.loop_counter <= c.suspended_to;
      if (!suspended && take_tenth_pass_steps(ls)) taken.push_back(ls.loop_counter);
    }
    EXPECT_EQ(taken, c.taken) << "suspended " << c.suspended_from << ".." << c.suspended_to;
  }
}

// The periodic trickle is due once trickle_period seconds of elapsed time have
// passed since the last one (0 when the loop starts); its text is the
// elapsed time in a cpu_time tag. It waits while an earlier trickle has not
// been announced to the client. One sequence, since the last time is kept
// by the loop for its whole life.
TEST(PeriodicTrickle, DueByElapsedTimeSinceTheLastOne) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  struct Step {
    double elapsed, period;
    bool pending;      // an earlier trickle is not yet announced
    const char* sent;  // "trickle_up.xml" afterwards; "" = none sent
  } steps[] = {
      // A restart at twice the period sends at once.
      {7200, 3600, false, "<variety>cpu_time</variety>\n<cpu_time>7200.000000</cpu_time>"},
      {10799, 3600, false, ""},
      {10800, 3600, true, ""},  // due, but it would replace the unseen one
      {10801, 3600, false, "<variety>cpu_time</variety>\n<cpu_time>10801.000000</cpu_time>"},
      {10802, 3600, false, ""},
      // A negative period passes the test at every pass.
      {10802, -1, false, "<variety>cpu_time</variety>\n<cpu_time>10802.000000</cpu_time>"},
  };
  double last_report = 0;
  for (const Step& step : steps) {
    // The unseen one is still in the slot: it is neither replaced nor lost.
    const std::string unseen = "<variety>guest</variety>\nnot yet taken";
    remove("trickle_up.xml");
    if (step.pending) testkit::write_file("trickle_up.xml", unseen);
    quarn_rt::state.have_new_trickle_up = step.pending;
    double elapsed = step.elapsed, period = step.period;
    check_trickle_period(elapsed, period, last_report);
    EXPECT_EQ(testkit::SlotDir::read("trickle_up.xml"), step.pending ? unseen : step.sent)
        << step.elapsed << " " << step.period;
  }
  quarn_rt::state.have_new_trickle_up = false;
}

}  // namespace
