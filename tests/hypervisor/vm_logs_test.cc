// Reading VirtualBox's logs, echoing guest-log lines, dumping the logs and
// the known failure signatures.
#include "hypervisor/vm_logs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hypervisor/vboxmanage.h"
#include "standin_env.h"
#include "support/error_numbers.h"
#include "testkit/open_handle.h"

namespace {

// Checks how a VM handle reads VirtualBox's logs from files that each test writes itself, and what
// it concludes from them. The fixture gives every test a fresh handle; a log goes to disk, the
// handle reads it back, and the test compares the returned text, the flags or the captured stderr.
// Echoing guest lines depends on what the handle remembers from earlier calls, so the order of
// calls within those tests matters. The failure questions answer from the text held in `vm_log_`,
// which must be filled first.
const std::string SAMPLES = std::string(GK_SAMPLES_DIR) + "/vbox/";

// `size` bytes of 50-byte lines (the last one possibly shorter), the line
// number in front of each.
std::string numbered_lines(size_t size) {
  std::string text;
  for (int n = 0; text.size() < size; ++n) {
    std::string line = std::to_string(n);
    // Pads with dots to 49 characters, so that the line feed makes each line exactly 50 bytes and
    // offsets can be worked out by hand.
    line.resize(49, '.');
    text += line + "\n";
  }
  // The loop overshoots to a whole line; this cuts back to the exact size. For 8077 bytes the last
  // line keeps 27 bytes and has no line feed.
  text.resize(size);
  return text;
}

class VmLogsTest : public ::testing::Test {
 protected:
  StandinEnv env;
  // Must stay declared before `vm`, which is constructed from it: members are initialized in the
  // order of declaration and destroyed in reverse.
  APP_INIT_DATA aid;
  OpenVm vm{aid};

  void SetUp() override {
    vm.set_vm_master_name("gk_vm");
    vm.virtualbox_home_directory_ = env.vbox_home();
    std::filesystem::create_directories("gk_vm/Logs");
  }
  void write_vm_log(const std::string& text) { StandinEnv::write("gk_vm/Logs/VBox.log", text); }
  // Each call makes the handle look at the log file again, while its memory of what it has already
  // echoed carries over from the previous call.
  std::string echoed_guest_lines() {
    testing::internal::CaptureStderr();
    vm.dump_vmguestlog_entries();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(VmLogsTest, TailReadDropsOnlyAPartialFirstLine) {
  struct Case {
    size_t size;
    bool loses_first_line;
  } cases[] = {
      {100, false},
      {8192 - 116, false},
      {8192 - 115, true},
      {20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text = numbered_lines(c.size);
    StandinEnv::write(env.vbox_home() + "/VBoxSVC.log", text);
    std::string log;
    EXPECT_EQ(vm.get_system_log(log, true, 8192), 0);
    std::string tail = text.substr(text.size() > 8192 ? text.size() - 8192 : 0);
    if (c.loses_first_line) tail.erase(0, tail.find('\n') + 1);
    EXPECT_EQ(log, tail);

    // Without the tail flag the limit of 10 has no effect, and the earlier content of `log` is
    // replaced, not extended.
    EXPECT_EQ(vm.get_system_log(log, false, 10), 0);  // whole file
    EXPECT_EQ(log, text);
  }
}

// A text near the window's size that has no line feed is one partial line, so nothing of it
// remains. A short text is left alone. In the last case, a window of 100 less the slack would fall
// below zero; the trim must still happen, which an unsigned subtraction that wraps around would
// prevent.
TEST_F(VmLogsTest, TrimmingEdgeCases) {
  std::string text(8100, 'x');  // one long line, no line feed
  trim_partial_first_line(text, 8192);
  EXPECT_EQ(text, "");
  text = "short\nline\n";
  trim_partial_first_line(text, 8192);
  EXPECT_EQ(text, "short\nline\n");
  text = "abc\ndef";
  trim_partial_first_line(text, 100);  // window smaller than the slack
  EXPECT_EQ(text, "def");
}

// A line's stamp is read as sscanf reads "%d:%d:%d.%d", and never past the
// end of the text given.
TEST(LogTimestamp, ReadAsSscanfReadsIt) {
  // White space is accepted before a number but not before a colon or the dot, and a sign must
  // touch its digits. Hence " 1: 2:\t3. 4" is a stamp, while "1 :2:3.4" and "- 1:2:3.4" are not.
  const char* const kLines[] = {
      "00:00:12.224534 VMMDev: Guest Log: hello",
      " 1: 2:\t3. 4",
      "+1:-2:3.4",
      "1:2:3",
      "1:2:3.",
      "a1:2:3.4",
      "1 :2:3.4",
      "",
      "12:34:56.789x",
      "1:2:3.-",
      "- 1:2:3.4",
      "1::2:3.4",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    int h = -7, m = -7, sec = -7, f = -7;
    // sscanf itself supplies the expected answer; only four converted numbers count as a stamp, so
    // "1:2:3." with its three is refused.
    const bool expected = sscanf(line, "%d:%d:%d.%d", &h, &m, &sec, &f) == 4;
    VBOX_LOG_TIMESTAMP ts;
    // A marker value that shows whether a failed parse left the hours untouched.
    ts.hours = -7;
    EXPECT_EQ(parse_log_timestamp(line, ts), expected);
    if (expected) {
      EXPECT_EQ(ts.hours, h);
      EXPECT_EQ(ts.minutes, m);
      EXPECT_EQ(ts.seconds, sec);
      EXPECT_EQ(ts.fraction, f);
    } else {
      EXPECT_EQ(ts.hours, -7);
    }
  }
  const std::string line = "00:00:12.224534 VMMDev";
  VBOX_LOG_TIMESTAMP ts;
  // The view ends after "00:00:12.22", but the digits 4534 follow it in memory. A fraction of 22
  // shows that the parser stopped at the view's end; 224534 would mean it had read on.
  ASSERT_TRUE(parse_log_timestamp(std::string_view(line).substr(0, 11), ts));
  EXPECT_EQ(ts.fraction, 22);
  EXPECT_FALSE(parse_log_timestamp(std::string_view(line).substr(0, 9), ts));
}

// An absent system, VM or startup log counts as success and leaves the caller's text as it was.
// Only the trace log reports ERR_NOT_FOUND, also without touching the text.
TEST_F(VmLogsTest, MissingLogFiles) {
  std::string log = "kept";
  EXPECT_EQ(vm.get_system_log(log, true, 8192), 0);
  EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
  EXPECT_EQ(vm.get_startup_log(log, false, 8192), 0);
  EXPECT_EQ(log, "kept");
  EXPECT_EQ(vm.get_trace_log(log, true, 8192), ERR_NOT_FOUND);
  EXPECT_EQ(log, "kept");

  StandinEnv::write("gk_vm/Logs/VBoxStartup.log", "startup\n");
  StandinEnv::write("vbox_trace.txt", "trace\n");
  EXPECT_EQ(vm.get_startup_log(log, true, 8192), 0);
  EXPECT_EQ(log, "startup\n");
  EXPECT_EQ(vm.get_trace_log(log, true, 8192), 0);
  EXPECT_EQ(log, "trace\n");
}

// A guest line is echoed only if it is complete, has a readable stamp and is not older than the
// last one echoed. Here 5.000050 comes after 5.000100 and is skipped.
TEST_F(VmLogsTest, GuestLinesAreEchoedOnceInOrderOfTheirTimeStamps) {
  write_vm_log(
      "00:00:01.000000 VMMDev: Guest Log: early\n"
      "00:00:05.000100 VMMDev: Guest Log: 06:10:33.1 main     50% done\n"
      "00:00:05.000050 Guest Log: older than the one before\n"
      "garbage Guest Log: no time stamp\n"
      "00:00:06.000000 Other line\n"
      "00:00:07.000000 Guest Log: unfinished");
  std::string out = echoed_guest_lines();
  // The echo puts its own prefix, ending in "): ", in place of VirtualBox's stamp and "VMMDev: ".
  EXPECT_NE(out.find("): Guest Log: early\n"), std::string::npos);
  EXPECT_NE(out.find("): Guest Log: 06:10:33.1 main     50% done\n"), std::string::npos);
  EXPECT_EQ(out.find("older"), std::string::npos);
  EXPECT_EQ(out.find("no time stamp"), std::string::npos);
  EXPECT_EQ(out.find("Other line"), std::string::npos);
  EXPECT_EQ(out.find("unfinished"), std::string::npos);
  // The remembered stamp is that of the last echoed line. Neither the other line at 6 s nor the
  // unfinished one at 7 s moves it, so the latter can still be echoed once complete. The fraction
  // is a plain integer: ".000100" is held as 100.
  EXPECT_EQ(vm.vm_log_timestamp().seconds, 5);
  EXPECT_EQ(vm.vm_log_timestamp().fraction, 100);

  EXPECT_EQ(echoed_guest_lines(), "");  // the same tail read again

  write_vm_log(
      "00:00:05.000100 VMMDev: Guest Log: 06:10:33.1 main     50% done\n"
      "00:00:05.000101 VMMDev: Guest Log: next\n");
  out = echoed_guest_lines();
  EXPECT_EQ(out.find("50% done"), std::string::npos);
  EXPECT_NE(out.find("): Guest Log: next\n"), std::string::npos);
}

// VirtualBox stamps lines to the microsecond, and a guest that writes two
// messages at once gives them the same stamp: each is copied once, however
// often the same tail is read and however it grows.
TEST_F(VmLogsTest, GuestLinesWithTheSameTimeStampAreEachEchoedOnce) {
  const std::string first =
      "00:00:02.000000 VMMDev: Guest Log: one\n"
      "00:00:02.000000 VMMDev: Guest Log: two\n"
      "00:00:02.000000 Other line\n";
  // One growth of the log and the messages it must bring out. Comparing stamps alone would lose
  // the first "three", which shares its stamp with "two"; comparing texts as well would lose the
  // second.
  struct Step {
    const char* appended;
    std::vector<std::string> echoed;
  } steps[] = {
      {"", {"one", "two"}},
      {"", {}},  // the same tail read again
      {"00:00:02.000000 VMMDev: Guest Log: three\n", {"three"}},
      {"00:00:02.000000 VMMDev: Guest Log: three\n"
       "00:00:02.000001 VMMDev: Guest Log: four\n",
       {"three", "four"}},  // a second "three": the guest wrote it again
      {"00:00:02.000001 VMMDev: Guest Log: four\n", {"four"}},
  };
  std::string log = first;
  for (const Step& step : steps) {
    // The log only grows, so each step presents all earlier lines again.
    log += step.appended;
    SCOPED_TRACE(log);
    write_vm_log(log);
    std::string out = echoed_guest_lines();
    std::string expected;
    for (const std::string& message : step.echoed) expected += "Guest Log: " + message + "\n";
    std::string got;
    // Takes from each echoed line what follows the three characters "): ", up to and including the
    // line feed, which leaves out the prefix. With "X): Guest Log: one\n" the match is at 1 and 15
    // characters are taken from 4.
    for (size_t at = out.find("): "); at != std::string::npos; at = out.find("): ", at + 1)) {
      got += out.substr(at + 3, out.find('\n', at) + 1 - (at + 3));
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_F(VmLogsTest, RealGuestLogExcerpt) {
  write_vm_log(StandinEnv::read(SAMPLES + "vboxlog-guestlog-excerpt-6.0-1.txt"));
  std::string out = echoed_guest_lines();
  EXPECT_NE(out.find("): Guest Log: 06:10:33.089339 main     "
                     "vbglR3GuestCtrlDetectPeekGetCancelSupport"),
            std::string::npos);
  // This check would also pass on empty output; the one before it proves that lines were echoed at
  // all.
  EXPECT_EQ(out.find("ASSERT_GUEST_LOGREL"), std::string::npos);
}

// What each failure test answers, in the order of the handle's operations.
struct Signatures {
  // The tables below fill these by position, so reordering them silently changes the meaning of
  // every row.
  bool disabled, in_use, not_supported, powerup, host_memory, guest_memory;
};

void expect_signatures(vboxmanage::VBOX_VM& vm, const Signatures& e) {
  EXPECT_EQ(vm.is_logged_failure_vm_extensions_disabled(), e.disabled);
  EXPECT_EQ(vm.is_logged_failure_vm_extensions_in_use(), e.in_use);
  EXPECT_EQ(vm.is_logged_failure_vm_extensions_not_supported(), e.not_supported);
  EXPECT_EQ(vm.is_logged_failure_vm_powerup(), e.powerup);
  EXPECT_EQ(vm.is_logged_failure_host_out_of_memory(), e.host_memory);
  EXPECT_EQ(vm.is_logged_failure_guest_job_out_of_memory(), e.guest_memory);
}

// Each row expects at most one answer to be true, so a signature that is credited to the wrong
// question shows up. A signature counts even when its line has no line feed.
TEST_F(VmLogsTest, FailureSignatures) {
  struct Case {
    const char* log;
    Signatures expected;
  } cases[] = {
      {"", {false, false, false, false, false, false}},
      {"rc=VERR_SVM_DISABLED\n", {true, false, false, false, false, false}},
      {"VERR_VMX_MSR_LOCKING_FAILED", {true, false, false, false, false, false}},
      {"VERR_VMX_IN_VMX_ROOT_MODE", {false, true, false, false, false, false}},
      {"VERR_SVM_IN_USE", {false, true, false, false, false, false}},
      {"VERR_SVM_NO_SVM", {false, false, true, false, false, false}},
      {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
       {false, false, false, true, false, false}},
      {"VERR_EM_NO_MEMORY", {false, false, false, false, true, false}},
      {"VERR_NO_MEMORY", {false, false, false, false, true, false}},
      {"EXIT_OUT_OF_MEMORY", {false, false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    vm.vm_log_ = c.log;
    expect_signatures(vm, c.expected);
  }

  // A real VM log of a host without VT-x, read the way poll reads it.
  write_vm_log(StandinEnv::read(SAMPLES + "vboxlog-powerup-failed-VERR_VMX_NO_VMX-6.x-1.txt"));
  ASSERT_EQ(vm.get_vm_log(vm.vm_log_, true, 8192), 0);
  EXPECT_TRUE(vm.is_logged_failure_vm_extensions_not_supported());
  EXPECT_FALSE(vm.is_logged_failure_vm_extensions_disabled());
}

// What the guest writes into its own log is its own business: the host and
// hypervisor failures count only on VirtualBox's lines, while the guest's
// out-of-memory signal is read from the guest's lines.
TEST_F(VmLogsTest, GuestLinesNeverPassForHostFailures) {
  const std::string guest_excerpt =
      StandinEnv::read(SAMPLES + "vboxlog-guestlog-excerpt-6.0-1.txt");
  const std::string powerup_failed =
      StandinEnv::read(SAMPLES + "vboxlog-powerup-failed-VERR_VMX_NO_VMX-6.x-1.txt");
  // With an empty excerpt, the rows that expect no failure would pass without testing any real
  // guest line.
  ASSERT_FALSE(guest_excerpt.empty());
  ASSERT_FALSE(powerup_failed.empty());
  // The first line carries a signature for each of the five host questions, so a single one that
  // ignores the guest marker fails the test.
  const std::string guest_says =
      "00:00:15.100000 VMMDev: Guest Log: 06:10:34.000000 main     "
      "malloc: VERR_NO_MEMORY VERR_EM_NO_MEMORY VERR_SVM_DISABLED VERR_VMX_IN_VMX_ROOT_MODE "
      "VERR_SVM_NO_SVM Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))\n"
      // The older form, without "VMMDev: ".
      "00:00:15.200 Guest Log: VT-x is disabled (VERR_VMX_MSR_VMX_DISABLED)\n";
  // Rows that join several pieces depend on the 8192-byte tail: VirtualBox's memory failure stands
  // before the guest excerpt and is found only while the excerpt leaves it inside the tail. The
  // last row has no line feed, yet still counts as the guest's.
  struct Case {
    const char* what;
    std::string log;
    Signatures expected;
  } cases[] = {
      {"the guest's lines alone",
       guest_excerpt + guest_says,
       {false, false, false, false, false, false}},
      {"the guest's lines, then VirtualBox's power-up failure",
       guest_excerpt + guest_says + powerup_failed,
       {false, false, true, false, false, false}},
      {"the guest's own out-of-memory signal",
       guest_excerpt +
           "00:00:16.000000 VMMDev: Guest Log: 06:10:35.000000 main     EXIT_OUT_OF_MEMORY\n",
       {false, false, false, false, false, true}},
      {"VirtualBox's own memory failure beside the guest's lines",
       guest_says + "00:00:16.000000 PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY\n" +
           guest_excerpt,
       {false, false, false, false, true, false}},
      {"a guest line still being written",
       guest_excerpt + "00:00:16.000000 VMMDev: Guest Log: 06:10:35.000000 main     VERR_NO_MEMORY",
       {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_vm_log(c.log);
    ASSERT_EQ(vm.get_vm_log(vm.vm_log_, true, 8192), 0);
    expect_signatures(vm, c.expected);
  }
}

TEST_F(VmLogsTest, DumpOfTheLogs) {
  StandinEnv::write(env.vbox_home() + "/VBoxSVC.log", "svc line\n");
  write_vm_log("vm line\n");
  StandinEnv::write("gk_vm/Logs/VBoxStartup.log", "startup line\n");
  StandinEnv::write("vbox_trace.txt", "trace line\n");

  testing::internal::CaptureStderr();
  // Without the flag, the logs are not printed when there is no failed VM process to report, even
  // though all four files exist.
  vm.dump_hypervisor_logs(false);  // no VM process, exit code 0
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  vm.dump_hypervisor_logs(true);
  // Compared as a whole, so the order of the four logs and the blank lines around the headings are
  // fixed too.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n    Hypervisor System Log:\n\nsvc line\n\n"
            "    VM Execution Log:\n\nvm line\n\n"
            "    VM Startup Log:\n\nstartup line\n\n"
            "    VM Trace Log:\n\ntrace line\n");
}

TEST_F(VmLogsTest, DumpShowsTheExitCodeOfAnEndedVmProcess) {
  pid_t child = fork();
  // `_exit` ends the child without running exit handlers or flushing the stdio buffers it
  // inherited from the test program.
  if (child == 0) _exit(3);
  ASSERT_GT(child, 0);
  siginfo_t info;
  // Wait for the exit but leave the status to be collected by the dump.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  vm.vm_pid_ = static_cast<int>(child);
  testing::internal::CaptureStderr();
  vm.dump_hypervisor_logs(false);
  // The number is the raw wait status, which holds the exit code in its second byte: 3 * 256 =
  // 768.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n    VM Exit Code: 768 (0x300)\n\n");
  waitpid(child, nullptr, WNOHANG);  // already collected; harmless
}

// The folder `gk_vm` already exists from `SetUp`, so the first answer shows that the folder alone
// is not enough; the settings file must be there.
TEST_F(VmLogsTest, MachineConfigurationInTheSlot) {
  EXPECT_FALSE(vm.is_vm_machine_configuration_available());
  StandinEnv::write("gk_vm/gk_vm.vbox", "settings\n");
  EXPECT_TRUE(vm.is_vm_machine_configuration_available());
}

// Percent signs that are already doubled are doubled again, "%%d" becoming "%%%%d", so a text must
// pass through this only once before it is used as a format.
TEST(SanitizeFormat, DoublesEveryPercentSign) {
  const char* cases[][2] = {
      {"", ""}, {"plain", "plain"}, {"50%", "50%%"}, {"%%d", "%%%%d"}, {"a%sb%", "a%%sb%%"},
  };
  for (auto& c : cases) {
    std::string text = c[0];
    VBOX_BASE::sanitize_format(text);
    EXPECT_EQ(text, c[1]);
  }
}

}  // namespace
