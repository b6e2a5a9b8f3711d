// The client's requests while the VM runs: suspend and resume, quit, abort,
// a client that has gone, network suspension and new preferences; and what
// happens when VirtualBox stops answering.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "scenario.h"

namespace e2e {
namespace {

const char* const kJob =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n";

size_t position_of(const std::string& text, const std::string& part) {
  size_t pos = text.find(part);
  return pos == std::string::npos ? text.size() + 1 : pos;
}

TEST(Control, SuspendPausesAndResumeResumesTheVm) {
  Scenario s;
  s.job(kJob);
  s.vbox("at 12 file done 0\\n0\\n");
  s.run({"--from-log", kLoopRunning, "--at", "1:suspend", "--at", "4:resume"});
  EXPECT_EQ(s.exit_status(), 0);
  std::string replay = s.read_slot("vbox_replay.txt");
  EXPECT_LT(position_of(replay, " pause"), position_of(replay, " resume")) << replay;
  EXPECT_LT(position_of(replay, " resume"), replay.size());
}

TEST(Control, QuitPowersOffAndLeavesForLater) {
  Scenario s;
  s.job(kJob);
  s.run({"--from-log", kLoopRunning, "--at", "1:quit"});
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.event("temporary_exit"), "86400\n");
  // The log names the temporary exit too, for a reader that has only the log.
  EXPECT_TRUE(s.logged(
      "Leaving the job for later: the client restarts it in 86400 seconds (no reason given)."));
  EXPECT_FALSE(s.has_event("finish_called"));
  EXPECT_TRUE(s.ran("poweroff"));
  EXPECT_FALSE(s.ran("snapshot"));
  EXPECT_FALSE(s.ran("unregistervm"));
}

// A quit while the temporary exit cannot be recorded (a full disk; here a
// folder in the record's place) does not end the job: the record says
// nothing the client needs, so the run leaves without it and keeps the VM
// and its disk for the next start.
TEST(Control, UnrecordableTemporaryExitOfAQuitKeepsTheJob) {
  Scenario s;
  s.job(kJob);
  ASSERT_EQ(mkdir(s.slot_path("quarn_temporary_exit").c_str(), 0700), 0);
  s.run({"--from-log", kLoopRunning, "--at", "1:quit"});
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_FALSE(s.has_event("finish_called"));
  EXPECT_TRUE(
      s.logged("The temporary exit could not be recorded (-108); leaving without its record, the "
               "VM kept for the next start."));
  EXPECT_TRUE(s.ran("poweroff"));
  EXPECT_FALSE(s.ran("unregistervm"));
  EXPECT_TRUE(s.slot_has("vm_image.vdi"));
}

TEST(Control, QuitWithSavedStateSnapshotsAndStops) {
  Scenario s;
  s.job(std::string(kJob) + "<enable_vm_savestate_usage/>");
  s.run({"--from-log", kLoopRunning, "--at", "1:quit"});
  EXPECT_EQ(s.event("temporary_exit"), "86400\n");
  EXPECT_TRUE(s.ran("take"));
  EXPECT_TRUE(s.ran("savestate"));
  EXPECT_NE(s.read_slot("vbox_checkpoint.xml"), "");
}

TEST(Control, AbortRemovesTheVmAndEndsWith194) {
  Scenario s;
  s.job(kJob);
  s.run({"--from-log", kLoopRunning, "--at", "1:abort"});
  EXPECT_EQ(s.exit_status(), 194);
  EXPECT_EQ(s.event("finish_called"), "194\n");
  EXPECT_TRUE(s.ran("unregistervm"));
}

TEST(Control, ClientWithoutHeartbeatIsTreatedAsGone) {
  Scenario s;
  s.job(kJob);
  s.run({"--dead"});
  EXPECT_EQ(s.event("temporary_exit"), "86400\n");
  EXPECT_TRUE(s.ran("poweroff"));
}

// The client cuts its shared file short while the VM runs: the program takes
// it as the loss of the client (powers the VM off and leaves for later)
// instead of dying of a bus error beside a running VM.
TEST(Control, SharedFileCutShortIsALostClient) {
  Scenario s;
  s.job(kJob);
  s.run({"--from-log", kLoopRunning, "--at", "1:cut_shared_file"});
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.event("temporary_exit"), "86400\n");
  EXPECT_TRUE(s.ran("poweroff"));
  EXPECT_NE(s.read_slot("stderr.txt").find("QUARN client's shared memory is gone - exiting"),
            std::string::npos);
}

TEST(Control, NetworkSuspensionCutsAndRestoresTheCable) {
  Scenario s;
  s.job(std::string(kJob) + "<enable_network/>");
  s.vbox("at 14 file done 0\\n0\\n");
  s.run({"--from-log", kLoopRunning, "--at", "1:network_suspend", "--at", "4:network_resume"});
  EXPECT_EQ(s.exit_status(), 0);
  std::string replay = s.read_slot("vbox_replay.txt");
  size_t off = position_of(replay, "setlinkstate1 off");
  EXPECT_LT(off, replay.size()) << replay;
  EXPECT_LT(off, position_of(replay.substr(off), "setlinkstate1 on") + off);
}

TEST(Control, ThrottlesFollowThePreferencesAndTheirChange) {
  Scenario s;
  s.job(std::string(kJob) + "<enable_network/>");
  s.init_data(
      "<app_init_data>\n<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
      "<max_bytes_sec_down>204800</max_bytes_sec_down>\n"
      "<max_bytes_sec_up>102400</max_bytes_sec_up>\n</global_preferences>\n</app_init_data>\n");
  s.vbox("at 18 file done 0\\n0\\n");
  // Once the first preferences are applied, the user lowers the CPU limit.
  std::thread user([&s] {
    if (!wait_for_log(s, "Setting checkpoint interval")) return;
    std::string data = read_file(s.slot_path("init_data.xml"));
    data = std::regex_replace(data, std::regex("<cpu_usage_limit>[^<]*"), "<cpu_usage_limit>25.5");
    write_file(s.slot_path("init_data.xml"), data);
  });
  s.run({"--from-log", kLoopRunning, "--at", "6:reread_app_info"});
  user.join();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(s.ran("cpuexecutioncap 50"));
  EXPECT_TRUE(s.ran("cpuexecutioncap 25"));
  // 200 KB/s down and 100 KB/s up: the smaller limit applies.
  EXPECT_TRUE(s.ran("--limit 100K")) << s.read_slot("vbox_replay.txt");
  EXPECT_TRUE(
      s.logged("Setting checkpoint interval to 600 seconds. (Higher value of "
               "(Preference: 0 seconds) or (Vbox_job.xml: 600 seconds))"));
}

TEST(Control, LostCommunicationWithVirtualBoxLeavesForLater) {
  Scenario s;
  s.job(kJob);
  std::thread failure([&s] {
    if (!wait_for_log(s, "Preference change detected")) return;
    write_file(s.root_path("vbox/standin.conf"), "fault 6 code 0x800706ba -- showvminfo\n");
  });
  s.run();
  failure.join();
  EXPECT_TRUE(
      s.logged("ERROR: Guestkeeper lost communication with VirtualBox, rescheduling "
               "task for a later time."));
  EXPECT_EQ(s.event("temporary_exit"), "86400\nVM job unmanageable, restarting later.\n");
}

}  // namespace
}  // namespace e2e
