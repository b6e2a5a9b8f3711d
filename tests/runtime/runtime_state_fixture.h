// A fixture that gives the runtime a client without starting it: a local
// shared block stands in for the client's, and the process-wide state is
// reset before and after each test. No thread or signal is started; tests
// call the timer thread's steps directly.
#ifndef GK_TESTS_RUNTIME_RUNTIME_STATE_FIXTURE_H
#define GK_TESTS_RUNTIME_RUNTIME_STATE_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "runtime/runtime_state.h"
#include "runtime_test_util.h"

class RuntimeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&mem, 0, sizeof(mem));
    shm.block = &mem;
    reset();
    quarn_rt::app_client_shm = &shm;
    quarn_rt::standalone = false;
  }
  void TearDown() override {
    reset();
    quarn_rt::app_client_shm = nullptr;
  }

  static void reset() {
    using namespace quarn_rt;
    memset(&options, 0, sizeof(options));
    memset(&quarn_status, 0, sizeof(quarn_status));
    aid.clear();
    aid.fraction_done_end = 1.0;
    standalone = false;
    initial_wu_cpu_time = 0;
    last_wu_cpu_time = 0;
    last_checkpoint_cpu_time = 0;
    fraction_done = -1;
    time_until_checkpoint = DEFAULT_CHECKPOINT_PERIOD;
    ready_to_checkpoint = false;
    in_critical_section = 0;
    bytes_sent = 0;
    bytes_received = 0;
    want_network = false;
    have_network = false;
    interrupt_count = 0;
    running_interrupt_count = 0;
    heartbeat_giveup_count = HEARTBEAT_GIVEUP_TICKS;
    finishing = false;
    quarn_disable_timer_thread = false;
    worker_thread_exit_flag = false;
    worker_thread_exit_status = 0;
    suspend_request = false;
    send_web_graphics_url = false;
    send_remote_desktop_addr = false;
    have_new_trickle_up = false;
    have_new_upload_file = false;
    handle_trickle_downs = false;
    have_trickle_down = true;
  }

  // The waiting message of `ch`, taken; "" when none.
  static std::string take(MSG_CHANNEL& ch) {
    char buf[MSG_CHANNEL_SIZE];
    return ch.get_msg(buf) ? std::string(buf) : std::string();
  }

  // Runs `n` ticks of the timer thread.
  static void ticks(int n) {
    for (int i = 0; i < n; i++) quarn_rt::timer_tick();
  }

  SHARED_MEM mem;
  APP_CLIENT_SHM shm;
};

// The same, run inside a temporary slot directory.
class SlotStateTest : public RuntimeStateTest {
 protected:
  void SetUp() override {
    RuntimeStateTest::SetUp();
    ASSERT_FALSE(dir.path().empty());
    cd = new rt_test::ScopedChdir(dir.path());
    ASSERT_TRUE(cd->ok());
  }
  void TearDown() override {
    delete cd;
    RuntimeStateTest::TearDown();
  }
  rt_test::TempDir dir;
  rt_test::ScopedChdir* cd = nullptr;
};

#endif  // GK_TESTS_RUNTIME_RUNTIME_STATE_FIXTURE_H
