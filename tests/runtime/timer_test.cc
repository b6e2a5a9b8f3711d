// The timer thread's steps, driven tick by tick: control messages, the
// heartbeat and the client's liveness, and the trickle notices.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/quarn_api.h"
#include "runtime_state_fixture.h"

namespace {

using namespace quarn_rt;

class Timer : public RuntimeStateTest {
 protected:
  void SetUp() override {
    RuntimeStateTest::SetUp();
    // The driver's options.
    state.options.slot_owner = 1;
    state.options.watch_client = 1;
    state.options.accept_control_messages = 1;
  }
  // Sends `msg` on the process-control channel and lets one tick take it.
  void control(const char* msg) {
    ASSERT_TRUE(mem.process_control_request.send_msg(msg));
    ticks(1);
    ASSERT_FALSE(mem.process_control_request.has_msg());
  }
  std::string flags() const {
    return std::to_string(quarn_status.suspended) + std::to_string(quarn_status.quit_request) +
           std::to_string(quarn_status.abort_request) +
           std::to_string(quarn_status.reread_app_info);
  }
};

// With the driver's options, control messages only raise flags (suspended,
// quit, abort, reread).
TEST_F(Timer, ControlMessagesSetFlags) {
  struct Step {
    const char* msg;
    const char* flags_after;
  } steps[] =
      {
          {"<suspend/>", "1000"},        {"<resume/>", "0000"},
          {"<something_else/>", "0000"}, {"<suspend/><quit/>", "1100"},
          {"<resume/>", "0100"},  // a quit once asked for stays asked for
          {"<abort/>", "0110"},          {"<reread_app_info/>", "0111"},
      };
  for (const Step& s : steps) {
    control(s.msg);
    EXPECT_EQ(s.flags_after, flags()) << s.msg;
  }
  EXPECT_FALSE(state.worker_thread_exit_flag.load());
}

TEST_F(Timer, NetworkAvailableEndsTheWait) {
  quarn_need_network();
  EXPECT_EQ(1, quarn_network_poll());
  control("<network_available/>");
  EXPECT_EQ(0, quarn_network_poll());
}

TEST_F(Timer, ControlMessagesIgnoredUnlessAccepted) {
  state.options.accept_control_messages = 0;
  mem.process_control_request.send_msg("<quit/>");
  ticks(1);
  EXPECT_TRUE(mem.process_control_request.has_msg());
  EXPECT_EQ(0, quarn_status.quit_request);
}

// Gives back `mutex`, which the quit path keeps held (the analysis cannot
// know that it is held here).
void release_mutex_left_held() GK_NO_THREAD_SAFETY_ANALYSIS { state.mutex.unlock(); }

TEST_F(Timer, ActOnControlDefersToCriticalSection) {
  state.options.act_on_control = 1;
  quarn_begin_critical_section();
  control("<suspend/>");
  EXPECT_EQ(0, quarn_status.suspended);
  EXPECT_TRUE(suspend_request());
  control("<resume/>");
  EXPECT_FALSE(suspend_request());
  control("<abort/>");
  EXPECT_EQ(1, quarn_status.abort_request);
  EXPECT_FALSE(state.worker_thread_exit_flag.load());

  // Outside a section a quit asks the main thread to end the process.
  quarn_status.abort_request = 0;
  state.in_critical_section = 0;
  control("<quit/>");
  EXPECT_TRUE(state.worker_thread_exit_flag.load());
  EXPECT_EQ(0, state.worker_thread_exit_status.load());
  // The quit path leaves `mutex` held, as the process ends.
  bool taken = true;
  std::thread([&taken] {
    taken = false;
    if (state.mutex.try_lock()) {
      taken = true;
      state.mutex.unlock();
    }
  }).join();
  EXPECT_FALSE(taken);
  state.worker_thread_exit_flag = false;
  release_mutex_left_held();
}

// A suspension deferred by a critical section happens when the section
// closes: the closing call holds its thread until the client resumes.
TEST_F(Timer, DeferredSuspensionHoldsUntilResumed) {
  state.options.act_on_control = 1;
  quarn_begin_critical_section();
  control("<suspend/>");
  ASSERT_TRUE(suspend_request());
  std::atomic<bool> saw_suspended(false);
  std::thread client([&] {
    while (!quarn_status.suspended) std::this_thread::yield();
    saw_suspended = true;
    handle_process_control_msg("<resume/>");
  });
  quarn_end_critical_section();
  client.join();
  EXPECT_TRUE(saw_suspended.load());
  EXPECT_EQ(0, quarn_status.suspended);
  EXPECT_FALSE(suspend_request());
  EXPECT_EQ(0, state.in_critical_section.load());
}

TEST_F(Timer, HeartbeatMessages) {
  struct Step {
    const char* msg;
    double wss, max_wss;
    int network_suspended;
  } steps[] = {
      {"<heartbeat/><wss>1.5e6</wss><max_wss>2e6</max_wss>", 1.5e6, 2e6, 0},
      {"<heartbeat/><suspend_network>1</suspend_network>", 1.5e6, 2e6, 1},
      {"<heartbeat/><wss>bad</wss><max_wss>inf</max_wss>", 1.5e6, 2e6, 0},
      {"<heartbeat/><suspend_network/><wss>3</wss>", 3, 2e6, 1},
      {"<heartbeat/><suspend_network>0</suspend_network>", 3, 2e6, 0},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(mem.heartbeat.send_msg(s.msg));
    ticks(1);
    EXPECT_DOUBLE_EQ(s.wss, quarn_status.wss) << s.msg;
    EXPECT_DOUBLE_EQ(s.max_wss, quarn_status.max_wss) << s.msg;
    EXPECT_EQ(s.network_suspended, quarn_status.network_suspended) << s.msg;
  }
}

TEST_F(Timer, SilentClientIsGivenUpAfterThirtySeconds) {
  // From start-up (tick 0) the client has 300 ticks; a message without
  // "<heartbeat/>" does not count as one.
  ticks(100);
  mem.heartbeat.send_msg("<wss>1</wss>");
  ticks(200);  // tick 300
  EXPECT_EQ(0, quarn_status.no_heartbeat);
  ticks(10);  // tick 310: the first check past tick 300
  EXPECT_EQ(1, quarn_status.no_heartbeat);

  // A heartbeat at tick 311 gives it until tick 611.
  quarn_status.no_heartbeat = 0;
  mem.heartbeat.send_msg("<heartbeat/>");
  ticks(300);
  EXPECT_EQ(0, quarn_status.no_heartbeat);
  ticks(10);
  EXPECT_EQ(1, quarn_status.no_heartbeat);
  EXPECT_FALSE(state.worker_thread_exit_flag.load());
}

TEST_F(Timer, ClientProcessIsWatchedInsteadOfHeartbeats) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  aid().client_pid = (int)getpid();
  ticks(1000);  // no heartbeat in 100 s: the client process is what counts
  EXPECT_EQ(0, quarn_status.no_heartbeat);

  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  aid().client_pid = (int)child;  // gone now
  ticks(99);
  EXPECT_EQ(0, quarn_status.no_heartbeat);  // probed every 10 s only
  ticks(1);
  EXPECT_EQ(1, quarn_status.no_heartbeat);
}

TEST_F(Timer, TrickleNoticesGoOutTogetherAndWaitForTheChannel) {
  state.have_new_trickle_up = true;
  state.have_new_upload_file = true;
  mem.trickle_up.send_msg("<not taken yet/>");
  ticks(10);
  EXPECT_TRUE(state.have_new_trickle_up.load());
  EXPECT_EQ("<not taken yet/>", take(mem.trickle_up));
  ticks(10);
  EXPECT_EQ("<have_new_trickle_up/>\n<have_new_upload_file/>\n", take(mem.trickle_up));
  EXPECT_FALSE(state.have_new_trickle_up.load() || state.have_new_upload_file.load());

  state.standalone = true;
  state.have_new_trickle_up = true;
  ticks(10);
  EXPECT_FALSE(mem.trickle_up.has_msg());
}

TEST_F(Timer, FinishingSendsOneLastStatusThenIdles) {
  state.options.auto_status_reports = 1;
  state.finishing = true;
  state.fraction_done = 1.0;
  ticks(1);
  EXPECT_NE(std::string::npos, take(mem.app_status).find("<fraction_done>1.000000e+00"));
  EXPECT_TRUE(state.quarn_disable_timer_thread.load());
  int before = state.interrupt_count;
  ticks(20);
  EXPECT_EQ(before, state.interrupt_count.load());
  EXPECT_FALSE(mem.app_status.has_msg());
}

}  // namespace
