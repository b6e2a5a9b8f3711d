// A fixture that gives the runtime a client without starting it: a local
// shared block stands in for the client's, and the process-wide state is
// reset before and after each test. No thread or signal is started; tests
// call the timer thread's steps directly.
#ifndef GK_TESTS_RUNTIME_RUNTIME_STATE_FIXTURE_H
#define GK_TESTS_RUNTIME_RUNTIME_STATE_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"
#include "runtime_test_util.h"

class RuntimeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&mem, 0, sizeof(mem));
    shm.block = &mem;
    reset();
    quarn_rt::state.app_client_shm = &shm;
    quarn_rt::state.standalone = false;
  }
  void TearDown() override {
    reset();
    quarn_rt::state.app_client_shm = nullptr;
  }

  // The runtime's init data, for a test to set while no timer thread runs
  // (so without its lock; the lock analysis is told so).
  static APP_INIT_DATA& aid() GK_NO_THREAD_SAFETY_ANALYSIS { return quarn_rt::state.aid; }
  // Whether a deferred suspension waits (read under `mutex`).
  static bool suspend_request() {
    MUTEX_GUARD hold(quarn_rt::state.mutex);
    return quarn_rt::state.suspend_request;
  }

  static void reset() {
    quarn_rt::reset_runtime_state();
    aid().fraction_done_end = 1.0;
    quarn_rt::state.heartbeat_giveup_count = quarn_rt::kHeartbeatGiveupTicks;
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
