// Checkpoints across process starts: a snapshot taken when the job leaves
// temporarily is restored by the next start, which keeps the job's elapsed
// time, CPU time and published ports.
#include <gtest/gtest.h>
#include <utime.h>

#include <regex>

#include "driver/startup.h"
#include "scenario.h"

namespace e2e {
namespace {

const char* const kJob =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n";

std::string element(const std::string& xml, const std::string& tag) {
  std::smatch m;
  std::regex re("<" + tag + ">([^<]*)</" + tag + ">");
  return std::regex_search(xml, m, re) ? m[1].str() : "<missing>";
}

TEST(Checkpoint, RestartRestoresTheSnapshotAndKeepsTimesAndPorts) {
  Scenario s;
  s.job(std::string(kJob) +
        "<enable_vm_savestate_usage/>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>");
  // The guest finishes 30 seconds of its own time after boot.
  s.vbox("at 30 file done 0\\n0\\n");

  // First start: quit once the CPU time has been measured (every tenth pass).
  s.run({"--from-log", kLoopRunning, "--at", "14:quit"});
  ASSERT_EQ(s.event("temporary_exit"), "86400\n");
  EXPECT_TRUE(s.ran("take"));
  std::string first = s.read_slot("vbox_checkpoint.xml");
  double elapsed = atof(element(first, "elapsed_time").c_str());
  double cpu = atof(element(first, "cpu_time").c_str());
  std::string port = element(first, "webapi_port");
  EXPECT_GT(elapsed, 5);
  EXPECT_GT(cpu, 0);
  EXPECT_NE(port, "0");
  std::string url = s.event("graphics", "web_graphics_url");
  EXPECT_NE(url.find(":" + port), std::string::npos) << url;
  EXPECT_EQ(s.read_slot("vbox_webapi.xml"),
            "<webapi>\n  <host_port>" + port + "</host_port>\n</webapi>\n");

  // Second start: the snapshot is restored and the guest goes on to finish.
  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.event("finish_called"), "0\n");
  EXPECT_EQ(s.commands("createvm").size(), 1u);
  EXPECT_TRUE(s.ran("restorecurrent"));
  EXPECT_EQ(s.event("graphics", "web_graphics_url"), url);
  std::string second = s.read_slot("vbox_checkpoint.xml");
  EXPECT_EQ(element(second, "elapsed_time"), element(first, "elapsed_time"));
  EXPECT_EQ(element(second, "webapi_port"), port);
  // The process-ID report carries the CPU time of the earlier run.
  char expected[64];
  snprintf(expected, sizeof(expected), "<current_cpu_time>%e</current_cpu_time>", cpu);
  EXPECT_NE(s.event("status", "<other_pid>").find(expected), std::string::npos);
}

TEST(Checkpoint, TemporaryExitTriggerSnapshotsAndLeavesWithItsDelay) {
  Scenario s;
  s.job(std::string(kJob) + "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>");
  s.vbox("at 2 file later 3600\\n0\\n");
  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.event("temporary_exit"), "3600\n");
  EXPECT_TRUE(s.logged("VM Temporary Exit File Detected."));
  EXPECT_FALSE(s.slot_has("shared/later"));
  EXPECT_TRUE(s.ran("take"));
  EXPECT_TRUE(s.ran("poweroff"));
}

TEST(Checkpoint, SecondStartTakesOverTheVmOfAKilledRun) {
  Scenario s;
  s.job(kJob);
  s.vbox("at 14 file done 0\\n0\\n");
  // The first run is killed while its VM runs; the VM stays behind.
  s.run({"--from-log", kLoopRunning, "--at", "2:time_limit"});
  ASSERT_TRUE(s.has_event("timeout"));
  EXPECT_EQ(s.commands("startvm").size(), 1u);

  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.commands("createvm").size(), 1u);
  EXPECT_EQ(s.commands("startvm").size(), 2u);
  // The VM left running was powered off before it was started again.
  EXPECT_FALSE(s.commands("poweroff").empty());
}

// The elapsed seconds in the names of the snapshots taken, in order.
std::vector<int> snapshot_seconds(const Scenario& s) {
  std::vector<int> seconds;
  std::regex re("take quarn_([0-9]+)");
  for (const std::string& line : s.commands(" take ")) {
    std::smatch m;
    if (std::regex_search(line, m, re)) seconds.push_back(atoi(m[1].str().c_str()));
  }
  return seconds;
}

// Checkpoints while the VM runs: when the client says one is due, a snapshot
// is taken once the interval (the larger of the job's minimum and the
// preference) plus the random offset has passed; the offset counts only once.
TEST(Checkpoint, PeriodicSnapshotsWaitForTheIntervalAndTheOffsetOnce) {
  Scenario s;
  // An image dated 0 seeds the offset with 0, whatever the clock says.
  struct utimbuf epoch = {0, 0};
  ASSERT_EQ(utime(s.slot_path("vm_image.vdi").c_str(), &epoch), 0);
  const int offset = random_checkpoint_offset(time(nullptr), true, 0);
  // Where the C library's generator gives a long offset the run would take
  // as long as it; 18 seconds with glibc.
  if (offset > 60) GTEST_SKIP() << "offset of " << offset << " seconds";
  const int interval = 4;
  s.job(std::string(kJob) + "<minimum_checkpoint_interval>4</minimum_checkpoint_interval>");
  s.vbox("at " + std::to_string(offset + interval + 16) + " file done 0\\n0\\n");
  s.run({"--set", "checkpoint_period=2"});
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(
      s.logged("Feature: Checkpoint interval offset (" + std::to_string(offset) + " seconds)"));
  EXPECT_TRUE(
      s.logged("Setting checkpoint interval to 4 seconds. (Higher value of "
               "(Preference: 2 seconds) or (Vbox_job.xml: 4 seconds))"));
  std::vector<int> taken = snapshot_seconds(s);
  ASSERT_GE(taken.size(), 2u) << s.read_slot("vbox_replay.txt");
  EXPECT_GE(taken[0], offset + interval);
  for (size_t i = 1; i < taken.size(); i++) {
    EXPECT_GE(taken[i] - taken[i - 1], interval);
    EXPECT_LT(taken[i] - taken[i - 1], offset + interval) << "offset added again";
  }
  EXPECT_EQ(atoi(element(s.read_slot("vbox_checkpoint.xml"), "elapsed_time").c_str()),
            taken.back());
}

// Without automatic checkpoints each checkpoint the client asks for is
// recorded at once, with no snapshot and no wait for interval or offset.
TEST(Checkpoint, DisabledAutomaticCheckpointsRecordWithoutSnapshots) {
  Scenario s;
  s.job(std::string(kJob) + "<disable_automatic_checkpoints/>");
  s.vbox("at 8 file done 0\\n0\\n");
  s.run({"--set", "checkpoint_period=2"});
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_GE(atof(element(s.read_slot("vbox_checkpoint.xml"), "elapsed_time").c_str()), 1);
  EXPECT_FALSE(s.ran(" take "));
}

}  // namespace
}  // namespace e2e
