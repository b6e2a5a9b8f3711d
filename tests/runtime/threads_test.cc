// The runtime's values shared between the main thread and the timer thread:
// each case runs the two sides on two real threads at once and checks what
// the other side sees while the first one works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "runtime/quarn_api.h"
#include "runtime_state_fixture.h"

namespace {

using namespace quarn_rt;

class SharedState : public SlotStateTest {};

// The driver re-reads the init data on every preference change while the
// timer thread watches the client. A client known by its process ID needs no
// heartbeats, so it must never look like a silent one while the record is
// being read again.
TEST_F(SharedState, RereadingTheInitDataKeepsTheClientInSight) {
  rt_test::write_file("init_data.xml", "<app_init_data>\n<client_pid>" + std::to_string(getpid()) +
                                           "</client_pid>\n<fraction_done_start>0.5"
                                           "</fraction_done_start>\n</app_init_data>\n");
  ASSERT_EQ(0, quarn_parse_init_data_file());
  state.interrupt_count = 1001;      // not a tick on which a known client is probed
  state.heartbeat_giveup_count = 0;  // a client without a process ID is long overdue
  quarn_fraction_done(0);

  std::atomic<bool> done(false);
  std::thread driver([&] {
    for (int i = 0; i < 2000; i++) quarn_parse_init_data_file();
    done = true;
  });
  int false_losses = 0;
  std::set<std::string> fractions;
  while (!done) {
    if (client_dead()) false_losses++;
    char msg[MSG_CHANNEL_SIZE];
    build_auto_status_msg(msg, sizeof(msg));
    std::string text(msg);
    size_t at = text.find("<fraction_done>");
    if (at != std::string::npos) fractions.insert(text.substr(at, 40));
  }
  driver.join();
  EXPECT_EQ(0, false_losses);
  // The range's start is always the file's, never the cleared record's 0.
  EXPECT_EQ(1u, fractions.size());
}

// The driver's explicit status reports and the timer thread's automatic ones
// share the status channel: each message the client takes is one whole
// message of one of the two.
TEST_F(SharedState, TwoStatusWritersNeverMixTheirMessages) {
  state.options.auto_status_reports = 1;
  std::atomic<bool> go(false), done(false);
  std::atomic<int> placed(0), writing(2);
  auto writer = [&](bool automatic) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 100000; i++) {
      bool ok =
          automatic ? send_auto_status() : quarn_report_app_status_aux(1, 2, 0.5, 77, 0, 0) == 0;
      if (ok) placed++;
    }
    if (--writing == 0) done = true;
  };
  std::thread timer(writer, true);
  std::thread driver(writer, false);
  go = true;
  const std::string explicit_msg =
      "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
      "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
      "<fraction_done>5.000000e-01</fraction_done>\n"
      "<other_pid>77</other_pid>\n";
  const std::string automatic_tail =
      "</current_cpu_time>\n<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n";
  int taken = 0, mixed = 0;
  std::string example;
  for (;;) {
    bool last = done;  // one more look after both writers have stopped
    std::string msg = take(mem.app_status);
    if (!msg.empty()) {
      taken++;
      bool automatic =
          msg.compare(0, 18, "<current_cpu_time>") == 0 && msg.size() > automatic_tail.size() &&
          msg.compare(msg.size() - automatic_tail.size(), std::string::npos, automatic_tail) == 0;
      if (msg != explicit_msg && !automatic) {
        mixed++;
        example = msg;
      }
    }
    if (last && msg.empty()) break;
  }
  timer.join();
  driver.join();
  std::string leftover = take(mem.app_status);
  if (!leftover.empty()) taken++;
  EXPECT_EQ(0, mixed) << example;
  EXPECT_EQ(placed.load(), taken);  // every message placed reached the client once
}

}  // namespace
