// The retrying VBoxManage runner of the VM handle, run against the stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "standin_handle.h"
#include "support/error_numbers.h"

namespace {

const int NOT_FOUND = static_cast<int>(0x80BB0001u);

using VbmPopenTest = StandinHandleTest;

TEST_F(VbmPopenTest, SuccessPrefixesTheCommandAndTracesIt) {
  VBM_COMMAND cmd = vbm_command("list hostinfo ");
  std::string output;
  testing::internal::CaptureStderr();
  int rc = runner.vbm_popen(cmd, output, "host info", true, true, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rc, 0);
  // The command object itself is changed or completed: after the call its text is the full line,
  // the same as in the replay.
  EXPECT_EQ(cmd.text, "VBoxManage -q list hostinfo ");
  EXPECT_NE(output.find("Processor count:"), std::string::npos);
  EXPECT_EQ(env.replay(), std::vector<std::string>{"VBoxManage -q list hostinfo "});
  // vbox_replay.txt holds bare command lines that can be run again, while vbox_trace.txt adds the
  // exit code and the output to each.
  std::string trace = StandinEnv::read("vbox_trace.txt");
  EXPECT_NE(trace.find("\nCommand: VBoxManage -q list hostinfo \nExit Code: 0\n"
                       "Output:\n"),
            std::string::npos);
  EXPECT_TRUE(waits.empty());
}

TEST_F(VbmPopenTest, SessionLockIsRetriedWithDoublingDelaysAndOneNote) {
  env.configure("fault * code 0x80bb0007 -- modifyvm\n");
  VBM_COMMAND cmd = vbm_command("modifyvm \"{}\" --memory 512 ", {"vm"});
  std::string output;
  testing::internal::CaptureStderr();
  // Retries happen for the lock even when other failures are not retried.
  int rc = runner.vbm_popen(cmd, output, "modifymem", true, false, true);
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(rc, VBOX_E_SESSION_LOCKED);
  // The codes are 32-bit values with the top bit set, read as signed: 0x80bb0007 is 2159738887,
  // less 4294967296 gives the -2135228409 seen in the trace and the log.
  EXPECT_LT(rc, 0);
  // Each pause is twice the one before, 31 s in all, and the sixth failure is final.
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(env.replay().size(), 6u);
  for (const std::string& line : env.replay()) {
    EXPECT_EQ(line, "VBoxManage -q modifyvm \"vm\" --memory 512 ");
  }
  // Every attempt gets its own trace record, whereas the explanation below is added once, for the
  // call as a whole.
  EXPECT_EQ(count(StandinEnv::read("vbox_trace.txt"), "Exit Code: -2135228409"), 6);
  EXPECT_EQ(count(output,
                  "Another VirtualBox management application has "
                  "locked the session for\nthis VM. QUARN cannot "
                  "properly monitor this VM\nand so this job will be "
                  "aborted.\n\n"),
            1);
  EXPECT_NE(output.find("\nNotes:\n\n"), std::string::npos);
  EXPECT_NE(log.find("Error in modifymem for VM: -2135228409\nCommand:\n"
                     "VBoxManage -q modifyvm \"vm\" --memory 512 \nOutput:\n"),
            std::string::npos);
  EXPECT_EQ(count(log, "Another VirtualBox management"), 1);
}

TEST_F(VbmPopenTest, LockThatClearsStopsRetrying) {
  // The number limits the fault to the first two invocations; the third gets a real answer, after
  // pauses of 1 and 2 s. The note belongs to a final failure, so none appears here.
  env.configure("fault 2 code 0x80bb0007 -- list hostinfo\n");
  VBM_COMMAND cmd = vbm_command("list hostinfo ");
  std::string output;
  EXPECT_EQ(runner.vbm_popen(cmd, output, "host info", true, false, true), 0);
  EXPECT_EQ(waits, (std::vector<double>{1, 2}));
  EXPECT_EQ(env.replay().size(), 3u);
  EXPECT_EQ(output.find("Notes:"), std::string::npos);
}

TEST_F(VbmPopenTest, AFailureAtEveryPassIsExplainedOnceAndCounted) {
  env.configure("fault * code 0x80bb0001 -- list vms\n");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 200; i++) {
    VBM_COMMAND cmd = vbm_command("list vms");
    std::string output;
    EXPECT_EQ(runner.vbm_popen(cmd, output, "list", true, false, false), NOT_FOUND);
  }
  // The first failure is logged in full with its command, the next 199 are only counted, and this
  // call writes the count. That makes two "Error in" lines but one "Command:", and it must happen
  // before the capture ends.
  runner.flush_counts();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "Error in list for VM: "), 2) << log;
  EXPECT_EQ(count(log, "Command:\n"), 1) << log;
  EXPECT_NE(log.find("Error in list for VM: " + std::to_string(NOT_FOUND) + " (199 more times)"),
            std::string::npos)
      << log;
}

TEST_F(VbmPopenTest, RetryPolicyByCode) {
  // An unreachable service is retried with doubling pauses although the flag is false, and gets a
  // note. An ordinary failure such as NOT_FOUND is retried only on request, at a steady 1 s, and
  // without a note. A service that is gone ends the call at the first attempt here.
  struct Case {
    const char* fault;
    bool retry_failures;
    int code;
    std::vector<double> waits;
    const char* note;  // expected once in the output, or null for no notes
  } cases[] = {
      {"fault * code 0x80080005 -- list vms\n",
       false,
       VBOX_E_SERVICE_UNREACHABLE,
       {1, 2, 4, 8, 16},
       "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
       "be reinstalled.\n\n"},
      {"fault * code 0x80bb0001 -- list vms\n", false, NOT_FOUND, {}, nullptr},
      {"fault * code 0x80bb0001 -- list vms\n", true, NOT_FOUND, {1, 1, 1, 1, 1}, nullptr},
      {"fault * code 0x800706ba -- list vms\n", false, VBOX_E_SERVICE_GONE, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    env.configure(c.fault);
    // `waits` refers to the clock's own list, which keeps growing over the cases.
    waits.clear();
    VBM_COMMAND cmd = vbm_command("list vms");
    std::string output;
    testing::internal::CaptureStderr();
    int rc = runner.vbm_popen(cmd, output, "list", true, c.retry_failures, false);
    // The second and third case fail with the same command and code, so the third may show up in
    // the log only through this count.
    runner.flush_counts();  // a failure met before is counted, not repeated
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(waits, c.waits);
    EXPECT_NE(log.find("Error in list for VM: " + std::to_string(c.code)), std::string::npos);
    if (c.note) {
      EXPECT_EQ(count(output, c.note), 1);
    } else {
      EXPECT_EQ(output.find("Notes:"), std::string::npos);
    }
  }
}

TEST_F(VbmPopenTest, ExitStatusDecidesWhenNoCodeIsPrinted) {
  // Exit status 1 with nothing printed is a failure; an error text without
  // "(0x" and exit status 0 is an answer.
  const std::string broken = StandinEnv::write(env.root() + "/broken.txt", "error: it failed\n");
  // The first line gives a failure without any code to read, the second an answer that merely
  // looks like an error.
  env.configure(
      "fault * silent -- list vms\n"
      "fault * output " +
      broken + " -- list hdds\n");
  struct Case {
    const char* tmpl;
    int code;
    std::vector<double> waits;
  } cases[] = {
      {"list vms", VBM_FAILED_WITHOUT_CODE, {1, 1, 1, 1, 1}},
      {"list hdds", 0, {}},
  };
  for (const Case& c : cases) {
    waits.clear();
    VBM_COMMAND cmd = vbm_command(c.tmpl);
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner.vbm_popen(cmd, output, "list", true, true, true), c.code) << c.tmpl;
    // The text is not needed, but the capture has to be closed before the next round opens one.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(waits, c.waits) << c.tmpl;
  }
}

TEST_F(VbmPopenTest, HugeAnswerIsCutInTheTraceButNotForTheCaller) {
  struct Case {
    // The limit itself is still recorded whole; one byte more is cut and noted as "1 more bytes".
    // The last case is 3 MiB, far beyond the limit.
    size_t size;
    bool cut;
  } cases[] = {{kVbmTraceOutputLimit, false}, {kVbmTraceOutputLimit + 1, true}, {3u << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The search below finds the first "Output:" in the file, which would otherwise belong to an
    // earlier case.
    std::filesystem::remove("vbox_trace.txt");
    std::string answer(c.size, 'x');
    answer.back() = '\n';
    env.configure("fault * output " + StandinEnv::write(env.root() + "/big.txt", answer) +
                  " -- list hdds\n");
    VBM_COMMAND cmd = vbm_command("list hdds");
    std::string output;
    EXPECT_EQ(runner.vbm_popen(cmd, output, "list", true, false, true), 0);
    EXPECT_EQ(output, answer);

    const std::string trace = StandinEnv::read("vbox_trace.txt");
    const std::string head = "\nOutput:\n";
    const size_t start = trace.find(head);
    ASSERT_NE(start, std::string::npos);
    // Runs to the end of the file, so the comparisons also prove that nothing follows the record.
    const std::string recorded = trace.substr(start + head.size());
    const std::string note = "[" + std::to_string(c.size - kVbmTraceOutputLimit) +
                             " more bytes of output left out of this record]\n";
    if (c.cut) {
      // The kept part is exactly the first kVbmTraceOutputLimit bytes, then a line feed, then the
      // note. An uncut answer gets the extra line feed as well, though it already ends with one.
      EXPECT_EQ(recorded, answer.substr(0, kVbmTraceOutputLimit) + "\n" + note);
    } else {
      EXPECT_EQ(recorded, answer + "\n");
    }
  }
}

TEST_F(VbmPopenTest, QuietAndUntracedCalls) {
  env.configure("fault * code 0x80bb0007 -- list vms\n");
  VBM_COMMAND cmd = vbm_command("list vms");
  std::string output;
  testing::internal::CaptureStderr();
  // With error reports off, the lock is still retried and each attempt traced; just the log entry
  // and the notes in the output are dropped.
  int rc = runner.vbm_popen(cmd, output, "list", false, false, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rc, VBOX_E_SESSION_LOCKED);
  EXPECT_EQ(output.find("Notes:"), std::string::npos);
  EXPECT_EQ(env.replay().size(), 6u);  // still traced
}

TEST_F(VbmPopenTest, NothingIsTracedWithoutLogTrace) {
  VBM_COMMAND cmd = vbm_command("list hostinfo ");
  std::string output;
  EXPECT_EQ(runner.vbm_popen(cmd, output, "host info", true, true, false), 0);
  // Both names are relative to the slot directory, where the test runs and where a traced call
  // would have made the files.
  EXPECT_FALSE(std::filesystem::exists("vbox_replay.txt"));
  EXPECT_FALSE(std::filesystem::exists("vbox_trace.txt"));
}

TEST_F(VbmPopenTest, HungCommandTimesOut) {
  env.configure("fault * hang 60 -- list vms\n");
  // The last argument is the time limit in seconds, far below the 60 s the command would hang.
  VBM_COMMAND cmd = vbm_command("list vms", {}, 1);
  std::string output;
  testing::internal::CaptureStderr();
  int rc = runner.vbm_popen(cmd, output, "list", true, false, true);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, ERR_TIMEOUT);
  // A timeout is treated as an ordinary failure: with the retry flag false there is one attempt,
  // while the next test sets it and gets a second.
  EXPECT_EQ(env.replay().size(), 1u);
  EXPECT_NE(log.find("Error in list for VM: -182"), std::string::npos);
}

// A command cut at its time limit leaves its line in the job's log, also
// when the retry that follows succeeds (nothing else would show the gap).
TEST_F(VbmPopenTest, ACutCommandIsLoggedEvenWhenItsRetrySucceeds) {
  // Only the first invocation hangs, so the retry answers normally and the return value alone
  // would hide the cut.
  env.configure("fault 1 hang 60 -- list vms\n");
  VBM_COMMAND cmd = vbm_command("list vms", {}, 1);
  std::string output;
  testing::internal::CaptureStderr();
  int rc = runner.vbm_popen(cmd, output, "list", true, true, true);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(env.replay().size(), 2u);
  EXPECT_NE(log.find("Command cut at its time limit (1 s): VBoxManage -q list vms"),
            std::string::npos)
      << log;
}

TEST_F(VbmPopenTest, ShellSyntaxInANameIsPassedAsOneArgument) {
  // Put between quotes on a shell command line, this name would close the quote, run touch x, and
  // expand $(touch y). The files x and y are thus the sign that a shell has read the command.
  const std::string name = "r\"; touch x; \"$(touch y)";
  VBM_COMMAND create = vbm_command(
      "createvm --name \"{}\" --basefolder \"{}\" --ostype \"Linux26\" "
      "--register",
      {name, env.slot()});
  std::string output;
  EXPECT_EQ(runner.vbm_popen(create, output, "create", true, false, true), 0) << output;
  // Finding the VM again under the same name shows that it was registered unchanged. This call is
  // not traced, so the replay holds the createvm line alone.
  VBM_COMMAND show = vbm_command("showvminfo \"{}\" --machinereadable ", {name});
  EXPECT_EQ(runner.vbm_popen(show, output, "VM state", false, false, false), 0) << output;

  EXPECT_FALSE(std::filesystem::exists(env.slot() + "/x"));
  EXPECT_FALSE(std::filesystem::exists(env.slot() + "/y"));
  EXPECT_FALSE(std::filesystem::exists(env.vbox_home() + "/x"));
  std::vector<std::string> calls = env.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The call log escapes the quotes that belong to the name and puts its own around the whole,
  // which shows that the name arrived as a single argument.
  EXPECT_EQ(calls[1], "-q showvminfo \"r\\\"; touch x; \\\"$(touch y)\" --machinereadable");
  // The trace shows the command in its usual quoted form.
  EXPECT_EQ(env.replay()[0], "VBoxManage -q createvm --name \"" + name + "\" --basefolder \"" +
                                 env.slot() + "\" --ostype \"Linux26\" --register");
}

}  // namespace
