// Faults found by killing guestkeeper at random moments and restarting it in
// the same slot, as the client does after a crash or a reboot.
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

// The guest completes; the process is killed while it removes the VM (the
// clean-up deletes the disk image and then waits 5 seconds), before the
// client heard of the end. The next start finishes the job with the guest's
// result instead of trying to build a VM without its disk.
TEST(Completion, KilledWhileFinishingTheNextStartFinishesWithTheGuestsResult) {
    Scenario s;
    s.job("<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>");
    s.vbox("at 1 file done 0\\n1\\nguest result 42\\n");

    s.run({"--time-limit", "6"});
    ASSERT_TRUE(s.has_event("timeout"));
    ASSERT_TRUE(s.logged("VM Completion File Detected."));
    ASSERT_FALSE(s.has_event("finish_called"));

    s.run();
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_NE(s.event("finish_called").find("guest result 42"), std::string::npos)
        << s.event("finish_called");
    EXPECT_EQ(s.commands("createvm").size(), 1u);
    EXPECT_EQ(s.commands("startvm").size(), 1u);
}

}  // namespace
}  // namespace e2e
