// Checkpoints across process starts: a snapshot taken when the job leaves
// temporarily is restored by the next start, which keeps the job's elapsed
// time, CPU time and published ports.
#include <gtest/gtest.h>

#include <regex>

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
    s.job(std::string(kJob) + "<enable_vm_savestate_usage/>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>");
    // The guest finishes 24 seconds of its own time after boot.
    s.vbox("at 24 file done 0\\n0\\n");

    // First start: quit once the CPU time has been measured (every tenth pass).
    s.run({"--at", "16:quit"});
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
    s.run({"--time-limit", "6"});
    ASSERT_TRUE(s.has_event("timeout"));
    EXPECT_EQ(s.commands("startvm").size(), 1u);

    s.run();
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_EQ(s.commands("createvm").size(), 1u);
    EXPECT_EQ(s.commands("startvm").size(), 2u);
    // The VM left running was powered off before it was started again.
    EXPECT_FALSE(s.commands("poweroff").empty());
}

}  // namespace
}  // namespace e2e
