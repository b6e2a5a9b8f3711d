// Status messages, the checkpoint countdown and critical sections, and the
// address messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/quarn_api.h"
#include "runtime_state_fixture.h"
#include "support/error_numbers.h"

namespace {

using namespace quarn_rt;

// Calls the runtime's reporting functions and timer steps, then checks the text that a client
// would read from the shared block. Each test sets figures through `aid()` and `state`, triggers a
// send, and takes the message from `app_status` or `graphics_reply`. Taking also empties the
// channel, which is what lets the next send through. The fixture resets the state for each test,
// but within a test state carries over from step to step, so the order of the calls matters.
class Reporting : public RuntimeStateTest {};

TEST_F(Reporting, ExplicitStatusMessages) {
  // The first three elements are sent in each case; the process ID and byte counts get an element
  // only when they are not zero.
  struct Case {
    int other_pid;
    double sent, received;
    const char* expected;
  } cases[] = {
      {0, 0, 0,
       "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
       "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
       "<fraction_done>2.500000e-01</fraction_done>\n"},
      {4321, 0, 2048,
       "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
       "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
       "<fraction_done>2.500000e-01</fraction_done>\n"
       "<other_pid>4321</other_pid>\n"
       "<bytes_received>2048.000000</bytes_received>\n"},
      {0, 10.5, 0,
       "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
       "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
       "<fraction_done>2.500000e-01</fraction_done>\n"
       "<bytes_sent>10.500000</bytes_sent>\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(0, quarn_report_app_status_aux(1.5, 1.0, 0.25, c.other_pid, c.sent, c.received));
    // Besides comparing the text, `take` frees the channel; with the message left there, the next
    // case would get ERR_WRITE.
    EXPECT_EQ(c.expected, take(mem.app_status));
  }
}

// A pass reports the same figures again and again: each message reads what
// its own call was given, whichever figure changed (a sign of zero included).
TEST_F(Reporting, RepeatedAndChangedFiguresEachSendTheirOwnText) {
  // The order of the rows matters. Rows 1 and 2 are equal, and the last row returns to the figures
  // of the first after others were sent. -0.0 and 0.0 compare equal with ==, yet their texts
  // differ, so a check for changed figures by value alone would repeat the old text in the 0.0
  // row.
  struct Call {
    double cpu, checkpoint, fraction;
    int other_pid;
    double sent, received;
    const char* expected_part;
  } calls[] = {
      {2, 1, 0.5, 0, 0, 0, "<current_cpu_time>2.000000e+00"},
      {2, 1, 0.5, 0, 0, 0, "<current_cpu_time>2.000000e+00"},
      {3, 1, 0.5, 0, 0, 0, "<current_cpu_time>3.000000e+00"},
      {3, 1, 0.5, 0, 0, 0, "<current_cpu_time>3.000000e+00"},
      {3, 1, 0.5, 7, 0, 0, "<other_pid>7</other_pid>"},
      {3, 1, 0.5, 7, 0, 9, "<bytes_received>9.000000"},
      {3, 1, -0.0, 0, 0, 0, "<fraction_done>-0.000000e+00"},
      {3, 1, 0.0, 0, 0, 0, "<fraction_done>0.000000e+00"},
      {2, 1, 0.5, 0, 0, 0, "<current_cpu_time>2.000000e+00"},
  };
  for (const Call& c : calls) {
    EXPECT_EQ(0, quarn_report_app_status_aux(c.cpu, c.checkpoint, c.fraction, c.other_pid, c.sent,
                                             c.received));
    const std::string msg = take(mem.app_status);
    EXPECT_NE(std::string::npos, msg.find(c.expected_part)) << msg;
    // An optional element must also go away again: the row with -0.0 follows one with other_pid 7
    // and received 9 and must show neither.
    const bool has_pid = msg.find("<other_pid>") != std::string::npos;
    const bool has_received = msg.find("<bytes_received>") != std::string::npos;
    EXPECT_EQ(c.other_pid != 0, has_pid) << msg;
    EXPECT_EQ(c.received != 0, has_received) << msg;
  }
}

// Whatever number reaches a status message, the client never reads "nan" or "inf".
TEST_F(Reporting, NumbersThatAreNotFiniteAreSentAsZero) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  // Both byte counts still get their element, reading 0.000000, although a plain zero would be
  // left out: the choice to send one sees the number before it is replaced.
  EXPECT_EQ(0, quarn_report_app_status_aux(inf, -inf, nan, 0, nan, inf));
  EXPECT_EQ(
      "<current_cpu_time>0.000000e+00</current_cpu_time>\n"
      "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
      "<fraction_done>0.000000e+00</fraction_done>\n"
      "<bytes_sent>0.000000</bytes_sent>\n"
      "<bytes_received>0.000000</bytes_received>\n",
      take(mem.app_status));
  // A start that is not a number spoils the scaled fraction whatever the job reports, so the
  // automatic message needs the same replacement as the explicit one.
  aid().fraction_done_start = nan;
  quarn_fraction_done(0.5);
  send_auto_status();
  std::string automatic = take(mem.app_status);
  EXPECT_NE(std::string::npos, automatic.find("<fraction_done>0.000000e+00")) << automatic;
}

TEST_F(Reporting, ExplicitStatusRefusedUntilTaken) {
  EXPECT_EQ(0, quarn_report_app_status(1, 1, 0.1));
  // The refused report is dropped, not queued: the message taken next still holds 0.1, and 0.2
  // never shows up.
  EXPECT_EQ(ERR_WRITE, quarn_report_app_status(2, 1, 0.2));
  EXPECT_NE(std::string::npos, take(mem.app_status).find("<fraction_done>1.000000e-01"));
  EXPECT_EQ(0, quarn_report_app_status(3, 1, 0.3));
  EXPECT_NE(std::string::npos, take(mem.app_status).find("<fraction_done>3.000000e-01"));

  // Standalone, a report counts as successful although nothing is put in the channel.
  state.standalone = true;
  EXPECT_EQ(0, quarn_report_app_status(4, 1, 0.4));
  EXPECT_FALSE(mem.app_status.has_msg());
}

TEST_F(Reporting, AutomaticStatusScalesTheFraction) {
  // The job's own fraction is mapped onto this range: 0.5 becomes 0.2 + 0.5 * (0.6 - 0.2) = 0.4.
  aid().fraction_done_start = 0.2;
  aid().fraction_done_end = 0.6;
  state.last_checkpoint_cpu_time = 7;
  state.initial_wu_cpu_time = 100;

  // The job has not reported a fraction yet, so the message leaves the element out rather than
  // sending the start of the range.
  send_auto_status();
  std::string before = take(mem.app_status);
  EXPECT_EQ(std::string::npos, before.find("fraction_done")) << before;
  EXPECT_NE(std::string::npos,
            before.find("<checkpoint_cpu_time>7.000000e+00</checkpoint_cpu_time>\n"));
  EXPECT_GE(state.last_wu_cpu_time.load(), 100.0);  // earlier runs included

  quarn_fraction_done(0.5);
  quarn_need_network();
  // Zero bytes sent gives no element, so only the received count follows the fraction in the text
  // below.
  quarn_network_usage(0, 99);
  send_auto_status();
  std::string after = take(mem.app_status);
  EXPECT_NE(std::string::npos, after.find("<want_network>1</want_network>\n"
                                          "<fraction_done>4.000000e-01</fraction_done>\n"
                                          "<bytes_received>99.000000</bytes_received>\n"))
      << after;

  // With auto_status_reports, the timer sends once a second but not while
  // suspended.
  state.options.auto_status_reports = 1;
  // Ten ticks make one second. Taking the message afterwards leaves the channel empty, so an empty
  // channel after the suspended ticks proves that none was sent.
  ticks(10);
  EXPECT_FALSE(take(mem.app_status).empty());
  quarn_status.suspended = 1;
  ticks(10);
  EXPECT_TRUE(take(mem.app_status).empty());
}

TEST_F(Reporting, CheckpointCountdownAndCriticalSections) {
  // The countdown is in seconds: 2 seconds are 20 ticks, so the answer is still no after 19 and
  // turns to yes with the next one.
  state.time_until_checkpoint = 2;
  EXPECT_EQ(0, quarn_time_to_checkpoint());
  ticks(19);
  EXPECT_EQ(0, quarn_time_to_checkpoint());
  ticks(1);
  // Each yes also enters a critical section, so that the job is not interrupted while it writes
  // its checkpoint. Asking twice without completing one therefore leaves the depth at 2.
  EXPECT_EQ(1, quarn_time_to_checkpoint());
  EXPECT_EQ(1, quarn_time_to_checkpoint());
  EXPECT_EQ(2, state.in_critical_section.load());

  aid().checkpoint_period = 60;
  state.initial_wu_cpu_time = 5;
  // Completing a checkpoint leaves one critical section, not all of them, restarts the countdown
  // from the period of 60, and records the current CPU time, earlier runs included, as that of the
  // checkpoint.
  EXPECT_EQ(0, quarn_checkpoint_completed());
  EXPECT_EQ(1, state.in_critical_section.load());
  EXPECT_EQ(0, quarn_time_to_checkpoint());
  EXPECT_EQ(60, state.time_until_checkpoint.load());
  EXPECT_EQ(state.last_wu_cpu_time.load(), state.last_checkpoint_cpu_time.load());
  EXPECT_GE(state.last_checkpoint_cpu_time.load(), 5.0);

  quarn_end_critical_section();
  // This end has no matching begin. The depth must stay at 0; at -1 the next begin would only
  // bring it back to 0 and protect nothing.
  quarn_end_critical_section();
  EXPECT_EQ(0, state.in_critical_section.load());
  quarn_begin_critical_section();
  EXPECT_EQ(1, state.in_critical_section.load());
}

// Periods below one second give the default of 300, fractions are cut off (60.9 gives 60), and a
// period too large for an int is held at the largest int.
TEST_F(Reporting, CountdownStartFromCheckpointPeriod) {
  struct Case {
    double period;
    int start;
  } cases[] = {{0, 300}, {-5, 300}, {0.5, 300}, {60.9, 60}, {1, 1}, {1e12, 2147483647}};
  for (const Case& c : cases) {
    aid().checkpoint_period = c.period;
    EXPECT_EQ(c.start, checkpoint_countdown_start()) << c.period;
  }
}

TEST_F(Reporting, AddressesWaitForAnEmptyChannel) {
  // The address has 7 + 293 = 300 characters, of which the first 255 are kept.
  std::string long_url = "http://" + std::string(293, 'u');
  quarn_web_graphics_url(long_url.c_str());
  quarn_remote_desktop_addr("localhost:5901");

  // Two addresses wait, but the channel holds one message, so each call sends at most one, the web
  // graphics address first.
  send_waiting_addresses();
  EXPECT_EQ("<web_graphics_url>" + long_url.substr(0, 255) + "</web_graphics_url>",
            take(mem.graphics_reply));
  // The channel is now empty; the remote-desktop address goes next.
  mem.graphics_reply.send_msg("<still waiting/>");
  // With the channel occupied, the call neither replaces the message nor forgets the address,
  // which goes out on the next call.
  send_waiting_addresses();
  EXPECT_EQ("<still waiting/>", take(mem.graphics_reply));
  send_waiting_addresses();
  EXPECT_EQ("<remote_desktop_addr>localhost:5901</remote_desktop_addr>", take(mem.graphics_reply));
  // An address that was sent no longer waits, so it is not repeated.
  send_waiting_addresses();
  EXPECT_FALSE(mem.graphics_reply.has_msg());

  state.standalone = true;
  // Standalone there is no client to tell, so the address is not even marked for sending.
  quarn_web_graphics_url("http://localhost:80");
  EXPECT_FALSE(state.send_web_graphics_url.load());
}

TEST_F(Reporting, ElapsedTimeCountsRunningTicksOnly) {
  ticks(10);
  quarn_status.suspended = 1;
  ticks(10);
  // Of the 20 ticks only the 10 before the suspension count, at a tenth of a second each.
  EXPECT_DOUBLE_EQ(1.0, quarn_elapsed_time());
}

}  // namespace
