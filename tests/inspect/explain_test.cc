// --explain on the logs of real runs: one per way a job ends, captured from the program on the
// two stand-ins by tests/samples/explain/capture.sh (the slot's "stderr.txt" and end record),
// and on VirtualBox's own logs in tests/samples/vbox.
#include "inspect/explain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testkit/slot_dir.h"

namespace {

// The status starts at -1, which no test here expects, so a run that could not be started fails
// the test instead of passing for a result.
struct EXPLAIN_RUN {
  int status = -1;
  std::string output;
};

// Calls explain_command() in this process as main() would, with the program's name and the option
// in front of the arguments, and collects the report through a temporary file, because the command
// prints to a FILE*.
EXPLAIN_RUN explain(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"guestkeeper", "--explain"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings that words owns, so words must not grow or change from here until
  // the command has returned.
  for (std::string& w : words) argv.push_back(&w[0]);
  // The closing null is what a program finds at argv[argc]. The count passed below is that of
  // words, so it leaves the null out.
  argv.push_back(nullptr);
  EXPLAIN_RUN r;
  FILE* out = tmpfile();
  if (!out) return r;
  r.status = explain_command(static_cast<int>(words.size()), argv.data(), out);
  // The command left the position at the end of its output. Going back to the start is also what C
  // requires between writing a stream and reading it.
  rewind(out);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) r.output.append(buf, n);
  fclose(out);
  return r;
}

// Tests also call this while a SlotDir is in place, where plain names such as "stderr.txt" mean
// the slot's files, so GK_SAMPLES_DIR has to lead to the samples from there too.
std::string sample(const std::string& name) { return std::string(GK_SAMPLES_DIR) + "/" + name; }

// Each captured slot: how it ended, the troubleshooting row, and a line the explanation cites.
TEST(Explain, SaysHowEachCapturedJobEndedAndWhichRowApplies) {
  // The process status in brackets is the low byte of the exit code: -108 gives 256 - 108 = 148,
  // -148 gives 108, and -2147467259, which is 0x80004005, gives 5. A row that ends in a newline
  // must match to the end of its line, so "final 0" cannot pass for a longer title; where a
  // "Likely cause" follows, it has to stand on the very next line.
  const struct {
    const char* slot;
    const char* ending;
    const char* row;
    const char* cites;
  } cases[] = {
      {"final-0-completion", "final exit with code 0 (process status 0)", "final 0\n",
       "VM Completion File Detected."},
      {"final-0-vm-exited", "final exit with code 0", "final 0\n  Likely cause: the VM stopped",
       "Virtual machine exited."},
      {"final-1-completion", "final exit with code 1 (process status 1)", "final 1\n",
       "VM Completion Message: Disk full."},
      {"final-193-crash", "final exit with code 193 (process status 193), from the log (a crash)",
       "final 193\n", "SIGSEGV: segmentation violation"},
      {"final-194-abort", "final exit with code 194", "final 194\n  Likely cause: the client aborted",
       "called quarn_finish(194)"},
      {"final-194-premature", "final exit with code 194", "final 194, or the VM's exit code\n",
       "VM Premature Shutdown Detected."},
      {"final-194-vm-crash", "final exit with code 194",
       "final 194, or the VM's exit code\n  Likely cause: the VM crashed", "new = 'aborted')"},
      {"final-194-early-poweroff", "final exit with code 194",
       "final 194, or the VM's exit code\n  Likely cause: the guest powered its VM off",
       "new = 'poweroff')"},
      {"final-205-guest-out-of-memory", "final exit with code 205", "final 205\n",
       "ERROR: VM reports there is not enough memory to finish the task."},
      {"final-minus108-no-job-file", "final exit with code -108 (process status 148)",
       "final -108 (status 148)\n  Likely cause: no \"vbox_job.xml\"", "can't open job file"},
      {"final-minus108-unrecordable", "final exit with code -108 (process status 148)",
       "final -108 (status 148)\n  Likely cause: the slot cannot be written",
       "Could not record the temporary exit"},
      {"final-minus112-bad-job-file", "final exit with code -112 (process status 144)",
       "final -112 (status 144)\n", "ERROR: Cannot parse job file: -112"},
      {"final-minus148-extensions-disabled", "final exit with code -148 (process status 108)",
       "final -148 (status 108)\n  Likely cause: VT-x (Intel) or AMD-V (AMD) is turned off",
       "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"},
      {"final-minus148-no-vtx", "final exit with code -148",
       "final -148 (status 108)\n  Likely cause: the processor has no VT-x/AMD-V",
       "improperly configured virtual machine"},
      {"final-negative-start-failure", "final exit with code -2147467259 (process status 5)",
       "final, another negative code or a VirtualBox code\n",
       "(VERR_SVM_DISABLED) (VT-x/AMD-V is turned off in the firmware)"},
      {"goes-on-no-extension-pack", "final exit with code 0", "final 0\n",
       "Required extension pack not installed"},
      {"temporary-foreign-hypervisor", "temporary exit, to run again in 86400 seconds",
       "temporary: \"Forign VM Hypervisor locked hardware acceleration features.\"\n",
       "another hypervisor has locked"},
      {"temporary-guest-later",
       "temporary exit, to run again in 3600 seconds, reason \"Back in an hour\"",
       "temporary, the guest's delay and message\n", "VM Temporary Exit Message: Back in an hour."},
      {"temporary-host-memory", "temporary exit",
       "temporary: \"VM Hypervisor was unable to allocate enough memory to start VM.\"\n",
       "failed to allocate enough memory to start"},
      {"temporary-host-not-ready", "temporary exit",
       "temporary: \"Communication with VM Hypervisor failed.\"\n",
       "WARNING: Communication with VM Hypervisor failed."},
      {"temporary-incompatible-version", "temporary exit",
       "temporary (shown to the volunteer): \"Incompatible version of VirtualBox detected",
       "Please upgrade to a later version."},
      {"temporary-lost-client", "temporary exit, to run again in 86400 seconds, no reason",
       "temporary, no reason\n", "No heartbeat from client for 30 sec - exiting"},
      {"temporary-no-hypervisor", "temporary exit",
       "temporary: \"Detection of VM Hypervisor failed.\"\n", "Could not detect VM Hypervisor."},
      {"temporary-online-timeout", "temporary exit",
       "temporary: \"VM Hypervisor failed to enter an online state in a timely fashion.\"\n",
       "NOTE: VM failed to enter an online state within the timeout period."},
      {"temporary-quit", "temporary exit, to run again in 86400 seconds, no reason",
       "temporary, no reason\n  Likely cause: the client stopped or suspended the job", ""},
      {"temporary-session-lock", "temporary exit",
       "temporary: \"VM environment needed to be cleaned up.\"\n",
       "NOTE: VM session lock error encountered."},
      {"temporary-slot-lock", "temporary exit, to run again in 600 seconds",
       "temporary (600 seconds): \"Waiting to acquire slot directory lock.",
       "Can't acquire lockfile"},
      {"temporary-unmanageable", "temporary exit",
       "temporary: \"VM job unmanageable, restarting later.\"\n",
       "lost communication with VirtualBox"},
      {"temporary-upgrade-64-bit", "temporary exit",
       "temporary: \"Please upgrade QUARN to the latest version.\"\n",
       "VM type requires acceleration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    // The whole slot directory is given first, so the end records beside the log can be used. This
    // run is held to the status, the ending, the row and the cited line.
    EXPLAIN_RUN r = explain({sample("explain/") + c.slot});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find(std::string("How it ended: ") + c.ending), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(std::string("Troubleshooting row: ") + c.row), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(c.cites), std::string::npos) << r.output;
    // A volunteer's stderr.txt alone, without the end records, says the same.
    EXPLAIN_RUN alone = explain({sample("explain/") + c.slot + "/stderr.txt"});
    // Just the row is compared for the lone log. Its ending may be worded differently, since
    // without the records it has to be worked out from the log's lines.
    EXPECT_NE(alone.output.find(std::string("Troubleshooting row: ") + c.row), std::string::npos)
        << alone.output;
  }
}

// A log with no ending: the start-up lines and nothing more, as a job whose time was used up
// (status 197) leaves it. Its slot's records prove it (an elapsed time past job_duration); the
// log alone, or records that do not, leave it open.
TEST(Explain, StatusTimeUsedUpWhenTheSlotsRecordsProveIt) {
  // The sample's elapsed time of 3600.5 s is half a second past its job_duration of 3600 s. That
  // is enough to name the ending, so the command returns 0, as for a job whose log shows how it
  // ended.
  EXPLAIN_RUN r = explain({sample("explain/no-ending-197")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("How it ended: status 197, the job's time was already used up: the "
                          "elapsed time 3600.5 s of vbox_checkpoint.xml is past the job_duration "
                          "3600 s of vbox_job.xml"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Troubleshooting row: status 197\n"), std::string::npos) << r.output;

  SlotDir dir;
  ASSERT_TRUE(dir.ok());
  std::string log = SlotDir::read(sample("explain/no-ending-197/stderr.txt"));
  std::string job = SlotDir::read(sample("explain/no-ending-197/vbox_job.xml"));
  // Without this check, a job file that could not be read would leave the cases below open for the
  // wrong reason: there would be no job_duration to compare with.
  ASSERT_FALSE(job.empty());
  SlotDir::write("stderr.txt", log);
  SlotDir::write("vbox_job.xml", job);
  // Every case lacks one part of the proof. In the first, 3601 is past 3600, but the target is the
  // log file, so the records beside it do not count. The second has no elapsed time, the third is
  // one second short with 3599, and in the last "nan" gives nothing that can be compared with the
  // duration.
  const struct {
    const char* what;
    const char* target;
    const char* checkpoint;  // null: none
  } open_cases[] = {
      {"the log alone", "stderr.txt", "<vbox_checkpoint><elapsed_time>3601</elapsed_time>"},
      {"no checkpoint", ".", nullptr},
      {"time left", ".", "<vbox_checkpoint><elapsed_time>3599</elapsed_time></vbox_checkpoint>"},
      {"a time that is no number", ".",
       "<vbox_checkpoint><elapsed_time>nan</elapsed_time></vbox_checkpoint>"},
  };
  for (const auto& c : open_cases) {
    SCOPED_TRACE(c.what);
    // The cases share one slot. If the first case's checkpoint stayed, "no checkpoint" would find
    // its 3601 seconds and the ending would be proved after all.
    remove("vbox_checkpoint.xml");
    if (c.checkpoint) SlotDir::write("vbox_checkpoint.xml", c.checkpoint);
    EXPLAIN_RUN open = explain({c.target});
    // Status 1 says that no ending was established. The report still mentions 197 as a
    // possibility, but names no troubleshooting row, since that would present the guess as a
    // finding.
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.output.find("the log shows no ending"), std::string::npos) << open.output;
    EXPECT_NE(open.output.find("(status 197)"), std::string::npos) << open.output;
    EXPECT_EQ(open.output.find("Troubleshooting row"), std::string::npos) << open.output;
  }
}

// A crash (the VM's state became 'aborted') and a guest's early power-off ('poweroff') end the
// same way; the likely cause tells them apart, quoting the guest's last lines and the change.
TEST(Explain, TellsACrashFromAnEarlyPowerOffAndQuotesTheGuest) {
  // Both slots end with code 194 and fall under the same row, so the table pins what differs: the
  // cause, the guest's last line and the new state in the change that the log records.
  const struct {
    const char* slot;
    const char* cause;
    const char* guest_line;
    const char* change;
  } cases[] = {
      {"final-194-vm-crash", "Likely cause: the VM crashed: its process ended without a power-off",
       "Guest Log: 20:09:49.882517 main     Computing step 2 of 3.",
       "VM state change detected. (old = 'running', new = 'aborted')"},
      {"final-194-early-poweroff",
       "Likely cause: the guest powered its VM off before the job's job_duration without writing "
       "a completion trigger",
       "Guest Log: 20:09:49.899933 main     Input file missing: giving up.",
       "VM state change detected. (old = 'running', new = 'poweroff')"},
  };
  for (const auto& c : cases) {
    // Slot and lone log must agree here on the cause and the quotations, which shows that these
    // come from the log's lines and do not need the end records.
    for (const std::string& target :
         {sample("explain/") + c.slot, sample("explain/") + c.slot + "/stderr.txt"}) {
      SCOPED_TRACE(target);
      EXPLAIN_RUN r = explain({target});
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.output.find(c.cause), std::string::npos) << r.output;
      size_t guest = r.output.find(c.guest_line);
      size_t change = r.output.find(c.change);
      // Both positions have to be checked before they are compared. npos is the largest size_t, so
      // a missing state change would otherwise count as coming after the guest's line.
      EXPECT_NE(guest, std::string::npos) << r.output;
      EXPECT_NE(change, std::string::npos) << r.output;
      // The quotations keep the log's order: what the guest wrote last, then the change of state
      // that followed it.
      EXPECT_LT(guest, change) << r.output;
      // This is an earlier guest line than the one in the table, so more than the single last line
      // has to be quoted.
      EXPECT_NE(r.output.find("Computing step 1 of 3."), std::string::npos) << r.output;
    }
  }
}

// Every temporary exit writes a line of its own: a log read alone names the exit, its delay and
// its reason from it (and the row its reason gives); older logs, without it, are read as before.
TEST(Explain, ALoneLogNamesTheTemporaryExitFromItsLine) {
  SlotDir dir;
  ASSERT_TRUE(dir.ok());
  // delay and reason go into the line that the test adds to the log; ending and row are what must
  // come out. The text "no reason given" stands in the log where a reason would be, and the
  // explanation has to turn it into "no reason" instead of quoting it. Two endings stop at "(line
  // " so that the test does not depend on the length of the sample.
  const struct {
    const char* slot;
    const char* delay;
    const char* reason;
    const char* ending;
    const char* row;
  } cases[] = {
      {"temporary-guest-later", "3600", "Back in an hour",
       "temporary exit, to run again in 3600 seconds, reason \"Back in an hour\"; from the log "
       "(line ",
       "temporary, the guest's delay and message\n"},
      {"temporary-quit", "86400", "no reason given",
       "temporary exit, to run again in 86400 seconds, no reason; from the log (line ",
       "temporary, no reason\n"},
      {"temporary-slot-lock", "600",
       "Waiting to acquire slot directory lock.  Another instance may be running.",
       "temporary exit, to run again in 600 seconds, reason \"Waiting to acquire slot directory "
       "lock.",
       "temporary (600 seconds): \"Waiting to acquire slot directory lock."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    std::string log = SlotDir::read(sample("explain/") + c.slot + "/stderr.txt");
    ASSERT_FALSE(log.empty());
    // The line is put at the end of the sample, where a job that is leaving would write it. With
    // 3600 and "Back in an hour" it ends in "restarts it in 3600 seconds (Back in an hour).", from
    // which delay and reason have to be read back.
    SlotDir::write("stderr.txt", log + "2027-01-04 20:00:00 (1234): Leaving the job for later: the "
                                       "client restarts it in " +
                                     c.delay + " seconds (" + c.reason + ").\n");
    // The target is the file, not the slot, so the delay and the reason have no source but the
    // log.
    EXPLAIN_RUN r = explain({"stderr.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find(std::string("How it ended: ") + c.ending), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(std::string("Troubleshooting row: ") + c.row), std::string::npos)
        << r.output;
  }
}

// VirtualBox's own logs, as users send them: what VirtualBox's lines tell, never what the guest
// wrote into its log.
TEST(Explain, ReadsWhatVirtualBoxsOwnLogsTell) {
  // The first three logs show a failure, and where a line number is given it must be the line's
  // place in the file. The last three tell of none; two of them hold guest output or ordinary
  // changes of state, which must not be taken for trouble.
  const struct {
    const char* file;
    const char* says;
  } cases[] = {
      {"vboxlog-guru-meditation-1.txt", "line 4: 00:00:22.433827 Changing the VM state from "
                                        "'RUNNING' to 'GURU_MEDITATION'. (guru meditation"},
      {"vboxlog-disk-full-paused-1.txt", "(the host's disk is full: VirtualBox paused the VM)"},
      {"vboxlog-powerup-failed-VERR_VMX_NO_VMX-6.x-1.txt",
       "line 3: 00:00:01.624239 Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE "
       "(0X80004005)) (VT-x/AMD-V is not available to VirtualBox; the VM could not be powered "
       "up)"},
      {"vboxlog-guestlog-excerpt-6.0-1.txt", "no line of VirtualBox's tells of a failure."},
      {"vboxlog-state-changes-excerpts-1.txt", "no line of VirtualBox's tells of a failure."},
      {"vboxlog-header-5.1.18-windows-1.txt", "no line of VirtualBox's tells of a failure."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A log without a failure is still a log that was read and explained, so 0 is expected for all
    // six files.
    EXPLAIN_RUN r = explain({sample(std::string("vbox/") + c.file)});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("holds no line of guestkeeper's; read as VirtualBox's log"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // A guest that writes a failure's words into its own log does not pass for one.
  SlotDir dir;
  ASSERT_TRUE(dir.ok());
  // The line holds an error code and the name of a failed state, but behind "Guest Log:", which
  // marks it as the guest's own words. The same state name counts in the first sample above, where
  // VirtualBox reports the change itself.
  SlotDir::write("VBox.log", "00:00:05.000000 VMMDev: Guest Log: VERR_NO_MEMORY GURU_MEDITATION\n");
  EXPLAIN_RUN r = explain({"VBox.log"});
  EXPECT_NE(r.output.find("no line of VirtualBox's tells of a failure."), std::string::npos)
      << r.output;
}

// A slot that someone else filled: two runs in one log, the VM's log beside it, and files in
// the records' places that are no files.
TEST(Explain, ReadsTheLastRunAndTheVmLogAndNothingButRegularFiles) {
  SlotDir dir;
  ASSERT_TRUE(dir.ok());
  std::string first = SlotDir::read(sample("explain/temporary-quit/stderr.txt"));
  std::string second = SlotDir::read(sample("explain/final-194-premature/stderr.txt"));
  ASSERT_FALSE(first.empty());
  // The first run ends with a temporary exit and the second with 194. Expecting 194 below
  // therefore shows that the last start is explained, not the first ending that turns up.
  SlotDir::write("stderr.txt", first + second);
  ASSERT_EQ(mkdir("quarn_temporary_exit", 0700), 0);  // a directory where a record would be
  ASSERT_EQ(mkfifo("quarn_finish_called", 0600), 0);  // and a FIFO without a writer
  ASSERT_EQ(system("mkdir -p quarn_d41d8cd98f00b204/Logs"), 0);
  SlotDir::write("quarn_d41d8cd98f00b204/Logs/VBox.log",
                 "00:00:21.433981 emR3Debug: rc=VINF_EM_TRIPLE_FAULT\n"
                 "00:00:22.433827 Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'.\n");
  // Opening a FIFO for reading normally waits for a writer, and this one has none. An explanation
  // that opened it as an ordinary record would hang here instead of failing.
  EXPLAIN_RUN r = explain({"."});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("How it ended: final exit with code 194"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("The log holds 2 starts; this is about the last"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Troubleshooting row: final 194, or the VM's exit code"),
            std::string::npos)
      << r.output;
  // The VM's log is found below the slot without being named on the command line. The line cited
  // is the second, with the change to 'GURU_MEDITATION'; the path in front tells it from lines of
  // "stderr.txt".
  EXPECT_NE(r.output.find("quarn_d41d8cd98f00b204/Logs/VBox.log line 2: "), std::string::npos)
      << r.output;
  // The FIFO is still there, unread.
  struct stat st;
  // lstat() looks at the entry itself, so a link put in the FIFO's place would not pass for it.
  ASSERT_EQ(lstat("quarn_finish_called", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Of a log longer than 16 MiB the end is read, and the explanation says so.
TEST(Explain, ALongLogIsReadFromItsEnd) {
  SlotDir dir;
  ASSERT_TRUE(dir.ok());
  std::string log = SlotDir::read(sample("explain/final-1-completion/stderr.txt"));
  ASSERT_FALSE(log.empty());
  std::string line = "2026-12-25 09:49:05 (30185): a line that the job's log repeats\n";
  std::string filler;
  while (filler.size() < (17u << 20)) filler += line;
  // The filler is at least 17 * 1048576 = 17825792 bytes, more than the 16777216 that are read, so
  // the cut falls inside it. The real run comes last and has to survive whole for its row to be
  // found.
  SlotDir::write("stderr.txt", filler + log);
  EXPLAIN_RUN r = explain({"."});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("The log is longer than 16 MiB: only its end was read"),
            std::string::npos)
      << r.output;
  // The newline matters: without it, "final 193" or "final 194" would match as well.
  EXPECT_NE(r.output.find("Troubleshooting row: final 1\n"), std::string::npos) << r.output;
}

// Status 2 stands for a wrong command line, here two places or an option that this command does
// not take, and 1 for a place that gives nothing to explain. So "--strict" must not be taken for
// the name of a slot, which would end with 1 as "no-such-slot" does. Without an argument the
// current directory is the place.
TEST(Explain, RefusesMoreThanOnePlaceAndReportsAMissingOne) {
  SlotDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(explain({"a", "b"}).status, 2);
  EXPECT_EQ(explain({"--strict"}).status, 2);
  EXPECT_EQ(explain({"no-such-slot"}).status, 1);
  EXPECT_EQ(explain({}).status, 1);  // an empty directory: no log
}

}  // namespace
