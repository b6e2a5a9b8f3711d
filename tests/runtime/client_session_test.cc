// The runtime with its real timer thread, in a program run under the client
// stand-in in a temporary slot: control messages, the loss of the client,
// status reports, trickles and uploads, and the files the exits leave.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime_test_util.h"

namespace {

const std::string kStandin = std::string(GK_TOOLS_BIN_DIR) + "/standin_client";
const std::string kProbe = GK_RUNTIME_PROBE_BIN;

struct Outcome {
  int status;          // the stand-in's exit status
  std::string record;  // its event record
  std::string log;     // what the probe noted
};

class ClientSession : public ::testing::Test {
 protected:
  std::string slot() const { return dir.file("slot"); }
  std::string slot_file(const std::string& name) const { return slot() + "/" + name; }

  std::vector<std::string> standin_argv(const std::vector<std::string>& options,
                                        const std::vector<std::string>& probe_args) const {
    std::vector<std::string> argv = {kStandin,           "--slot",       slot(), "--record",
                                     dir.file("record"), "--time-limit", "90"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(kProbe);
    argv.push_back(dir.file("probe.log"));
    argv.insert(argv.end(), probe_args.begin(), probe_args.end());
    return argv;
  }

  Outcome run(const std::vector<std::string>& options, const std::vector<std::string>& probe_args) {
    Outcome out;
    out.status = rt_test::run(standin_argv(options, probe_args), "");
    out.record = rt_test::read_file(dir.file("record"));
    out.log = rt_test::read_file(dir.file("probe.log"));
    return out;
  }

  // The first instance holds the slot, a second one comes and goes, then
  // the first finishes.
  void second_instance_in_a_held_slot(bool finished_first);

  rt_test::TempDir dir;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The probe's flag lines, in order, as "suspended/quit/abort/no_heartbeat/
// reread/network_suspended" digit strings.
std::vector<std::string> flag_history(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : rt_test::lines_of(log)) {
    if (line.compare(0, 6, "flags ") != 0) continue;
    std::string digits;
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] == '=') digits += line[i + 1];
    }
    out.push_back(digits);
  }
  return out;
}

TEST_F(ClientSession, ControlMessagesRaiseTheDriversFlags) {
  Outcome out = run({"--at", "1:suspend", "--at", "2:resume", "--at", "3:reread_app_info", "--at",
                     "4:network_suspend", "--at", "6:quit"},
                    {"watch", "60"});
  EXPECT_EQ(0, out.status) << out.record;
  EXPECT_TRUE(contains(out.log, "started 0 standalone=0")) << out.log;
  std::vector<std::string> expected = {"000000", "100000", "000000", "000010", "000011", "010011"};
  EXPECT_EQ(expected, flag_history(out.log)) << out.log;
  EXPECT_EQ(std::vector<std::string>{"0\\n"}, rt_test::events(out.record, "finish_called"));
}

// The stand-in's --at times can count from a stage the program shows: a
// line in its error log, or a slot file it removed. Until then nothing is
// sent; a "time_limit" request ends the run as the time limit does.
TEST_F(ClientSession, StandinCountsRequestsFromTheStageNamed) {
  struct Case {
    std::vector<std::string> options;
    bool by_log;  // the stage: a log line; else "stage_file" removed
    int status;
    const char* event;
  } cases[] = {
      {{"--from-log", "stage two", "--at", "0:quit"}, true, 0, "control <quit/>"},
      {{"--from-gone", "stage_file", "--at", "0.5:time_limit"}, false, 124, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    rt_test::TempDir case_dir;
    const std::string slot = case_dir.file("slot");
    ASSERT_EQ(0, mkdir(slot.c_str(), 0700));
    rt_test::write_file(slot + "/stage_file", "");
    std::vector<std::string> argv = {kStandin, "--slot", slot, "--record", case_dir.file("record"),
                                     "--time-limit", "60"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // The probe reports a fraction meanwhile: no other stage starts the count.
    argv.insert(argv.end(), {"--", kProbe, case_dir.file("probe.log"), "critical", "0.5"});
    pid_t standin = rt_test::spawn(argv, case_dir.file(""));
    ASSERT_GT(standin, 0);
    sleep(3);
    std::string record = rt_test::read_file(case_dir.file("record"));
    EXPECT_FALSE(contains(record, " control ") || contains(record, " timeout")) << record;
    if (c.by_log) {
      FILE* f = fopen((slot + "/stderr.txt").c_str(), "a");
      ASSERT_TRUE(f);
      fputs("stage two\n", f);
      fclose(f);
    } else {
      ASSERT_EQ(0, unlink((slot + "/stage_file").c_str()));
    }
    EXPECT_EQ(c.status, rt_test::wait_exit(standin));
    EXPECT_TRUE(contains(rt_test::read_file(case_dir.file("record")), c.event));
  }
}

TEST_F(ClientSession, AbortRaisesItsFlag) {
  Outcome out = run({"--at", "1:abort"}, {"watch", "60"});
  std::vector<std::string> history = flag_history(out.log);
  ASSERT_FALSE(history.empty()) << out.log;
  EXPECT_EQ("001000", history.back());
  EXPECT_EQ(std::vector<std::string>{"0"}, rt_test::events(out.record, "exit"));
}

// Both ways of noticing that the client is gone end in no_heartbeat: no
// heartbeat for 30 s, or a client process that no longer exists.
TEST_F(ClientSession, SilentClientSetsNoHeartbeat) {
  Outcome out = run({"--dead"}, {"watch", "80"});
  std::vector<std::string> history = flag_history(out.log);
  ASSERT_FALSE(history.empty()) << out.log;
  EXPECT_EQ("000100", history.back());
  EXPECT_TRUE(contains(rt_test::read_file(slot_file("stderr.txt")),
                       "No heartbeat from client for 30 sec - exiting"));
}

TEST_F(ClientSession, VanishedClientProcessSetsNoHeartbeat) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
  Outcome out = run({"--set", "client_pid=" + std::to_string(gone)}, {"watch", "60"});
  std::vector<std::string> history = flag_history(out.log);
  ASSERT_FALSE(history.empty()) << out.log;
  EXPECT_EQ("000100", history.back());
  EXPECT_TRUE(contains(rt_test::read_file(slot_file("stderr.txt")),
                       "QUARN client no longer exists - exiting"));
}

TEST_F(ClientSession, StatusRefusedWhileThePreviousIsNotTaken) {
  Outcome out = run({"--take-status-after", "2"}, {"status"});
  EXPECT_TRUE(contains(out.log, "first 0\nsecond -103\nlater 0\n")) << out.log;
  std::vector<std::string> status = rt_test::events(out.record, "status");
  ASSERT_EQ(2u, status.size()) << out.record;
  EXPECT_EQ(
      "<current_cpu_time>1.500000e+00</current_cpu_time>\\n"
      "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\\n"
      "<fraction_done>2.500000e-01</fraction_done>\\n"
      "<other_pid>4321</other_pid>\\n<bytes_received>2048.000000</bytes_received>\\n",
      status[0]);
  EXPECT_TRUE(contains(status[1], "<fraction_done>7.500000e-01</fraction_done>"));
}

TEST_F(ClientSession, WithoutInitDataTheProgramRunsStandalone) {
  ASSERT_EQ(0, mkdir(slot().c_str(), 0700));
  int status = rt_test::run({kProbe, dir.file("probe.log"), "status"}, slot());
  EXPECT_EQ(0, status);
  // Reports are not sent, so never refused.
  EXPECT_EQ("started 0 standalone=1\nfirst 0\nsecond 0\nlater 0\n",
            rt_test::read_file(dir.file("probe.log")));
  EXPECT_TRUE(contains(rt_test::read_file(slot_file("stderr.txt")),
                       "Can't open init data file - running in standalone mode"));
}

TEST_F(ClientSession, TrickleUpAndUploadAreAnnounced) {
  Outcome out = run({"--upload-result", "-120"}, {"trickle"});
  EXPECT_TRUE(contains(out.log, "trickle 0\nupload 0\nstatus_before -161\nstatus_after -120\n"))
      << out.log;
  std::vector<std::string> notices = rt_test::events(out.record, "trickle_up");
  std::string all;
  for (const std::string& n : notices) all += n;
  EXPECT_TRUE(contains(all, "<have_new_trickle_up/>\\n")) << out.record;
  EXPECT_TRUE(contains(all, "<have_new_upload_file/>\\n")) << out.record;
  EXPECT_EQ(std::vector<std::string>{"<variety>probe_variety</variety>\\nhello trickle"},
            rt_test::events(out.record, "trickle_up_file"));
  EXPECT_EQ(std::vector<std::string>{"result.dat -120"}, rt_test::events(out.record, "upload"));
}

// Every exit leaves exactly its own file, releases the slot lock and ends
// with the status it was given.
TEST_F(ClientSession, ExitsLeaveTheirFiles) {
  struct Case {
    std::vector<std::string> probe_args;
    int exit_status;
    const char* finish_called;   // null: must not exist
    const char* temporary_exit;  // null: must not exist
  } cases[] = {
      {{"finish", "0"}, 0, "0\n", nullptr},
      {{"finish", "1", "out of disk", "notice"}, 1, "1\nout of disk\nnotice\n", nullptr},
      {{"finish", "3", "plain message"}, 3, "3\nplain message\n\n", nullptr},
      // A raw wait status: the low byte alone would read as success.
      {{"finish", "256"}, 1, "256\n", nullptr},
      {{"temp", "86400", "VM job unmanageable, restarting later."},
       0,
       nullptr,
       "86400\nVM job unmanageable, restarting later.\n"},
      {{"temp", "300", "Waiting", "notice"}, 0, nullptr, "300\nWaiting\nnotice\n"},
      {{"temp", "60"}, 0, nullptr, "60\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe_args[0] + " " + c.probe_args[1]);
    std::string case_dir = dir.file("case" + std::to_string(n++));
    ASSERT_EQ(0, mkdir(case_dir.c_str(), 0700));
    std::string slot_path = case_dir + "/slot";
    std::vector<std::string> argv = {kStandin,
                                     "--slot",
                                     slot_path,
                                     "--time-limit",
                                     "60",
                                     "--record",
                                     case_dir + "/record",
                                     "--",
                                     kProbe,
                                     case_dir + "/probe.log"};
    argv.insert(argv.end(), c.probe_args.begin(), c.probe_args.end());
    EXPECT_EQ(c.exit_status, rt_test::run(argv, ""));
    std::string record = rt_test::read_file(case_dir + "/record");
    auto in_slot = [&](const char* name) { return slot_path + "/" + name; };
    EXPECT_EQ(std::vector<std::string>{std::to_string(c.exit_status)},
              rt_test::events(record, "exit"));
    EXPECT_EQ(c.finish_called != nullptr, rt_test::file_exists(in_slot("quarn_finish_called")));
    if (c.finish_called) {
      EXPECT_EQ(c.finish_called, rt_test::read_file(in_slot("quarn_finish_called")));
    }
    EXPECT_EQ(c.temporary_exit != nullptr, rt_test::file_exists(in_slot("quarn_temporary_exit")));
    if (c.temporary_exit) {
      EXPECT_EQ(c.temporary_exit, rt_test::read_file(in_slot("quarn_temporary_exit")));
    }
    EXPECT_FALSE(rt_test::file_exists(in_slot("quarn_lockfile")));
  }
}

// A second instance in the slot of a running job waits, then exits
// temporarily; when the running job finishes, its finish record stands
// alone, whether the second instance wrote its record before (removed by the
// finish) or after the finish record was written (removed by itself).
TEST_F(ClientSession, SecondInstanceWaitsThenExitsTemporarily) {
  for (bool finished_first : {false, true}) {
    SCOPED_TRACE(finished_first ? "finish record first" : "temporary-exit record first");
    second_instance_in_a_held_slot(finished_first);
  }
}

void ClientSession::second_instance_in_a_held_slot(bool finished_first) {
  rt_test::run({"/bin/rm", "-rf", slot(), dir.file("probe.log"), dir.file("second.log")}, "");
  pid_t first = rt_test::spawn(standin_argv({}, {"hold"}), "");
  ASSERT_GT(first, 0);
  // On an early failure the stand-in is stopped; it takes its program along.
  struct StopOnExit {
    pid_t pid;
    ~StopOnExit() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        rt_test::wait_exit(pid);
      }
    }
  } stop{first};
  // The first instance holds the slot once it has noted its start.
  for (int i = 0; i < 300 && !contains(rt_test::read_file(dir.file("probe.log")), "started"); i++) {
    usleep(100000);
  }
  ASSERT_TRUE(contains(rt_test::read_file(dir.file("probe.log")), "started 0"));

  // As if the first instance had just written its finish record.
  if (finished_first) rt_test::write_file(slot_file("quarn_finish_called"), "0\n");
  int second = rt_test::run({kProbe, dir.file("second.log"), "hold"}, slot());
  EXPECT_EQ(0, second);
  EXPECT_EQ("lock_wait 35\n", rt_test::read_file(dir.file("second.log")));
  if (finished_first) {
    EXPECT_FALSE(rt_test::file_exists(slot_file("quarn_temporary_exit")));
  } else {
    EXPECT_EQ("600\nWaiting to acquire slot directory lock.  Another instance may be running.\n",
              rt_test::read_file(slot_file("quarn_temporary_exit")));
  }
  std::string err = rt_test::read_file(slot_file("stderr.txt"));
  EXPECT_TRUE(contains(err, "Can't acquire lockfile (-154) - waiting 35s")) << err;
  EXPECT_TRUE(contains(err, "Can't acquire lockfile (-154) - exiting")) << err;
  // The first instance still owns its lock.
  EXPECT_TRUE(rt_test::file_exists(slot_file("quarn_lockfile")));

  rt_test::write_file(slot_file("release"), "");
  EXPECT_EQ(0, rt_test::wait_exit(first));
  stop.pid = 0;
  EXPECT_EQ("0\n", rt_test::read_file(slot_file("quarn_finish_called")));
  EXPECT_FALSE(rt_test::file_exists(slot_file("quarn_temporary_exit")));
}

// With every duty on, the runtime itself ends the process on the client's
// request: quit with 0, abort with 194, also while the job is suspended.
TEST_F(ClientSession, RuntimeActsOnControlItself) {
  struct Case {
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {{"--at", "1:quit"}, 0},
      {{"--at", "1:abort"}, 194},
      {{"--at", "1:suspend", "--at", "2:quit"}, 0},
      {{"--at", "1:suspend", "--at", "2:abort"}, 194},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    rt_test::TempDir case_dir;
    std::vector<std::string> argv = {
        kStandin,       "--slot", case_dir.file("slot"), "--record", case_dir.file("record"),
        "--time-limit", "20"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--", kProbe, case_dir.file("probe.log"), "obey"});
    EXPECT_EQ(c.status, rt_test::run(argv, ""));
    EXPECT_EQ("started 0 standalone=0\n", rt_test::read_file(case_dir.file("probe.log")));
    EXPECT_FALSE(rt_test::file_exists(case_dir.file("slot/quarn_lockfile")));
  }
}

// A shared block too short for the eight channels is not used: the program
// runs standalone instead of reading and writing past its end.
TEST_F(ClientSession, ShortSharedBlockMeansStandalone) {
  ASSERT_EQ(0, mkdir(slot().c_str(), 0700));
  rt_test::write_file(slot_file("init_data.xml"),
                      "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n");
  rt_test::write_file(slot_file("quarn_mmap_file"), std::string(100, '\0'));
  EXPECT_EQ(0, rt_test::run({kProbe, dir.file("probe.log"), "status"}, slot()));
  EXPECT_TRUE(contains(rt_test::read_file(dir.file("probe.log")), "started 0 standalone=1\n"));
  EXPECT_TRUE(contains(rt_test::read_file(slot_file("stderr.txt")),
                       "Can't set up shared mem: -1. Will run in standalone mode."));
  EXPECT_EQ(std::string(100, '\0'), rt_test::read_file(slot_file("quarn_mmap_file")));
}

// The client cuts its shared file short while the program runs: the next
// access to the block would raise a bus error. The runtime takes it as the
// loss of the client instead, as the driver then powers the VM off and
// leaves for later as for a client that died.
TEST_F(ClientSession, SharedFileCutShortIsALostClient) {
  ASSERT_EQ(0, mkdir(slot().c_str(), 0700));
  rt_test::write_file(slot_file("init_data.xml"),
                      "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n");
  rt_test::write_file(slot_file("quarn_mmap_file"), std::string(8192, '\0'));
  pid_t probe = rt_test::spawn({kProbe, dir.file("probe.log"), "watch", "60"}, slot());
  ASSERT_GT(probe, 0);
  // Started once its first flag line is out (a generous bound; never reached
  // unless the probe cannot start at all).
  for (int i = 0; i < 3000 && !contains(rt_test::read_file(dir.file("probe.log")), "flags"); i++) {
    usleep(10000);
  }
  ASSERT_EQ(0, truncate(slot_file("quarn_mmap_file").c_str(), 0));
  EXPECT_EQ(0, rt_test::wait_exit(probe));
  std::string log = rt_test::read_file(dir.file("probe.log"));
  std::vector<std::string> history = flag_history(log);
  ASSERT_FALSE(history.empty()) << log;
  EXPECT_EQ("000100", history.back()) << log;
  EXPECT_TRUE(contains(rt_test::read_file(slot_file("stderr.txt")),
                       "QUARN client's shared memory is gone - exiting"));
}

// With every duty on, an abort that comes inside a critical section waits
// for its end and then ends the process with 194; meanwhile the runtime
// reports status itself, with the fraction scaled into this run's range.
TEST_F(ClientSession, AbortInCriticalSectionWaitsForItsEnd) {
  Outcome out = run(
      {"--set", "fraction_done_start=0.2", "--set", "fraction_done_end=0.6", "--from-fraction",
       "0.4", "--at", "1:abort"},
      {"critical", "0.5"});
  EXPECT_EQ(194, out.status) << out.record;
  EXPECT_TRUE(contains(out.log, "in_section flags suspended=0 quit=0 abort=1")) << out.log;
  EXPECT_FALSE(contains(out.log, "still running"));
  std::vector<std::string> status = rt_test::events(out.record, "status");
  ASSERT_FALSE(status.empty()) << out.record;
  EXPECT_TRUE(contains(status[0], "<fraction_done>4.000000e-01</fraction_done>")) << status[0];
  EXPECT_FALSE(rt_test::file_exists(slot_file("quarn_lockfile")));
}

}  // namespace

namespace {

// The stand-in never leaves anything of its program behind: after the time
// limit the whole process group is gone, grandchildren included.
TEST(StandinClient, TimeLimitKillsTheProgramsGroup) {
  rt_test::TempDir dir;
  int status = rt_test::run({kStandin, "--slot", dir.file("slot"), "--record", dir.file("record"),
                             "--time-limit", "1", "--", "/bin/sh", "-c", "sleep 60 & sleep 60"},
                            "");
  EXPECT_EQ(124, status);
  std::string record = rt_test::read_file(dir.file("record"));
  EXPECT_EQ(1u, rt_test::events(record, "timeout").size()) << record;
  EXPECT_EQ(std::vector<std::string>{"9"}, rt_test::events(record, "signal"));
  std::vector<std::string> start = rt_test::events(record, "start");
  ASSERT_EQ(1u, start.size());
  pid_t group = (pid_t)std::stoi(start[0]);
  // The killed group may need a moment to be reaped by init.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    gone = kill(-group, 0) != 0 && errno == ESRCH;
    if (!gone) usleep(50000);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(8192u, rt_test::read_file(dir.file("slot/quarn_mmap_file")).size());
}

}  // namespace
