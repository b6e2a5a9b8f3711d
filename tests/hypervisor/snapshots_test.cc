// Checkpoint snapshots against the VBoxManage stand-in: taking one, the walk
// that deletes the stale ones, and restoring the current one.
#include <string>
#include <vector>

#include "support/error_numbers.h"
#include "vm_lifecycle_fixture.h"

namespace {

class SnapshotTest : public VmLifecycleTest {
 protected:
  // A failing ASSERT ends this helper and marks the test as failed, but does not end the test body
  // that called it.
  void start_vm() {
    ASSERT_EQ(vm_.create_vm(), 0);
    ASSERT_EQ(vm_.start(), 0);
    ASSERT_EQ(vm_.poll(false), 0);
  }
  // The UUIDs that "delete" commands named, in order.
  std::vector<std::string> deleted() {
    std::vector<std::string> uuids;
    const std::string prefix = cmdline("snapshot \"@\" delete \"");
    for (const std::string& line : replay()) {
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      // The prefix ends with the opening quote, so the UUID runs from there to the next quote:
      // delete "uuid-2" gives uuid-2. Failed deletions are in the replay too and are therefore
      // returned as well.
      uuids.push_back(line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size()));
    }
    return uuids;
  }
  // The stand-in answers "snapshot ... list" with `listing`; deletions
  // succeed, or fail for the UUID `failing`.
  void list_answer(const std::string& listing, const char* failing = nullptr) {
    write_file(root_ + "/list.txt", listing);
    write_file(root_ + "/empty.txt", "");
    std::string text;
    // Goes in front of the general delete line, which matches this UUID as well and would answer
    // with success.
    if (failing) {
      text +=
          "fault * code 0x80004005 -- snapshot gk_test_vm delete " + std::string(failing) + "\n";
    }
    text += "fault * output " + root_ + "/list.txt -- snapshot gk_test_vm list\n";
    text += "fault * output " + root_ + "/empty.txt -- snapshot gk_test_vm delete\n";
    conf(text);
  }
};

// Each snapshot is the child of the one above it, and uuid-3 is the current one.
const char kThreeSnapshots[] =
    "   Name: quarn_600 (UUID: uuid-1)\n"
    "      Name: quarn_1200 (UUID: uuid-2)\n"
    "         Name: quarn_1800 (UUID: uuid-3) *\n";

// `deleted` lists the UUIDs tried, including one whose deletion failed. `listing` is only a
// pointer, so the strings read from the sample files have to outlive the table.
struct WalkCase {
  const char* listing;
  bool delete_active;
  const char* failing;
  int result;
  std::vector<std::string> deleted;
};

TEST_F(SnapshotTest, CleanupWalksTheListFromTheBottom) {
  // VirtualBox's own tree: indented levels, multi-line descriptions printed
  // unindented, the current snapshot marked " *" after its UUID.
  const std::string samples = std::string(GK_SAMPLES_DIR) + "/vbox/";
  const std::string tree = read_file(samples + "showvminfo-snapshots-section-tree-6.1-linux-1.txt");
  const std::string none = read_file(samples + "snapshot-list-none-4.3.4-1.txt");
  // Without a current snapshot in the sample, the two tree cases could not differ.
  ASSERT_NE(tree.find(" *\n"), std::string::npos);
  // An empty listing would lead to no deletions either, and the case would prove nothing about the
  // sample.
  ASSERT_FALSE(none.empty());
  // Going from the bottom deletes children before their parents. The flag decides about the marked
  // snapshot alone: for the three above, false gives uuid-2, uuid-1 and true puts uuid-3 in front.
  const WalkCase kCases[] = {
      {tree.c_str(),
       false,
       nullptr,
       0,
       {"d4c5a498-a1ad-4283-867a-3a09066b1174", "a1310cac-adab-44e2-b7fe-af7d1a6d8bf6"}},
      {tree.c_str(),
       true,
       nullptr,
       0,
       {"d4ac9981-118e-4c37-bb47-c4f7a91f9ff7", "d4c5a498-a1ad-4283-867a-3a09066b1174",
        "a1310cac-adab-44e2-b7fe-af7d1a6d8bf6"}},
      {none.c_str(), true, nullptr, 0, {}},
      {kThreeSnapshots, false, nullptr, 0, {"uuid-2", "uuid-1"}},
      {kThreeSnapshots, true, nullptr, 0, {"uuid-3", "uuid-2", "uuid-1"}},
      // A failing deletion stops the walk: uuid-1 is never tried.
      {kThreeSnapshots, true, "uuid-2", static_cast<int>(0x80004005U), {"uuid-3", "uuid-2"}},
      {"This machine does not have any snapshots\n", true, nullptr, 0, {}},
      // A description line is skipped; text after the last line feed is not
      // examined.
      {"   Name: a (UUID: uuid-a)\n   Description: first\n"
       "   Name: b (UUID: uuid-b)",
       true,
       nullptr,
       0,
       {"uuid-a"}},
  };
  int n = 0;
  for (const WalkCase& c : kCases) {
    SCOPED_TRACE(n++);
    list_answer(c.listing, c.failing);
    // Otherwise deleted() would also return the UUIDs of the cases before.
    unlink((slot_ + "/vbox_replay.txt").c_str());
    EXPECT_EQ(vm_.cleanup_snapshots(c.delete_active), c.result);
    EXPECT_EQ(deleted(), c.deleted);
  }
}

TEST_F(SnapshotTest, ErrorsAreLoggedOnlyWhileTheVmLivesOn) {
  conf("fault * code 0x80004005 -- snapshot gk_test_vm list\n");
  // The silent call has to come first: after the other one, its line in the log would make the
  // check for silence fail.
  EXPECT_EQ(vm_.cleanup_snapshots(true), static_cast<int>(0x80004005U));
  EXPECT_FALSE(logged("Error in enumerate snapshot(s)"));
  EXPECT_EQ(vm_.cleanup_snapshots(false), static_cast<int>(0x80004005U));
  EXPECT_TRUE(logged("Error in enumerate snapshot(s)"));
  // Neither is retried.
  EXPECT_EQ(replay_count("snapshot \"gk_test_vm\" list "), 2);
}

TEST_F(SnapshotTest, CheckpointsKeepOnlyTheNewestSnapshot) {
  start_vm();
  // The fraction of the elapsed time is cut off, not rounded: 3600.9 becomes quarn_3600.
  EXPECT_EQ(vm_.create_snapshot(3600.9), 0);
  EXPECT_TRUE(replayed(cmdline("snapshot \"@\" take quarn_3600")));
  EXPECT_TRUE(replayed(cmdline("controlvm \"@\" pause")));
  EXPECT_TRUE(replayed(cmdline("controlvm \"@\" resume")));
  EXPECT_TRUE(logged("Creating new snapshot for VM."));
  EXPECT_TRUE(logged("Checkpoint completed."));
  EXPECT_EQ(deleted().size(), 0u);

  EXPECT_EQ(vm_.create_snapshot(4200.0), 0);
  EXPECT_EQ(vm_.create_snapshot(4800.0), 0);
  // Each checkpoint after the first removes its predecessor: 4200 deletes 3600 and 4800 deletes
  // 4200, which makes two.
  EXPECT_EQ(deleted().size(), 2u);
  EXPECT_TRUE(vm_.online());
  EXPECT_FALSE(vm_.suspended());
  EXPECT_EQ(vm_state("gk_test_vm"), "running");

  std::string out;
  vbm("snapshot gk_test_vm list", out);
  EXPECT_NE(out.find("quarn_4800"), std::string::npos) << out;
  EXPECT_EQ(out.find("quarn_4200"), std::string::npos) << out;
  EXPECT_EQ(out.find("quarn_3600"), std::string::npos) << out;
}

TEST_F(SnapshotTest, FailedTakeLeavesTheVmPaused) {
  start_vm();
  conf("fault * code 0x80bb000c -- snapshot gk_test_vm take\n");
  EXPECT_EQ(vm_.create_snapshot(10.0), static_cast<int>(0x80bb000cU));
  // One attempt and five retries. The call then returns before the resume and before the listing,
  // so no older snapshot is deleted when there is no new one to replace it.
  EXPECT_EQ(replay_count("take quarn_10"), 6);
  EXPECT_EQ(replay_count("controlvm \"gk_test_vm\" resume"), 0);
  EXPECT_EQ(replay_count("snapshot \"gk_test_vm\" list"), 0);
  EXPECT_FALSE(logged("Checkpoint completed."));
  EXPECT_EQ(vm_state("gk_test_vm"), "paused");
}

TEST_F(SnapshotTest, RestoreGoesBackToTheCurrentSnapshot) {
  start_vm();
  ASSERT_EQ(vm_.create_snapshot(60.0), 0);
  // VirtualBox restores a snapshot only while the machine is not running.
  ASSERT_EQ(vm_.poweroff(), 0);
  EXPECT_EQ(vm_.restore_snapshot(), 0);
  EXPECT_TRUE(replayed(cmdline("snapshot \"@\" restorecurrent ")));
  EXPECT_TRUE(logged("Restore from previously saved snapshot."));
  EXPECT_TRUE(logged("Restore completed."));

  // A failing restore is returned at once, unretried.
  conf("fault * code 0x800706ba -- snapshot gk_test_vm restorecurrent\n");
  // Drops the "Restore completed." of the first restore, which would break the last check.
  forget_log();
  EXPECT_EQ(vm_.restore_snapshot(), static_cast<int>(0x800706BAU));
  // One from the successful restore above and one from the failing one, hence no retry.
  EXPECT_EQ(replay_count("restorecurrent"), 2);
  EXPECT_TRUE(logged("Error in restore current snapshot for VM: "));
  EXPECT_FALSE(logged("Restore completed."));
}

TEST_F(SnapshotTest, DisabledCheckpointsRunNoCommand) {
  // Both calls then report success without doing anything, so a return of 0 does not prove that a
  // snapshot exists.
  vm_.job.disable_automatic_checkpoints = true;
  EXPECT_EQ(vm_.create_snapshot(100.0), 0);
  EXPECT_EQ(vm_.restore_snapshot(), 0);
  EXPECT_TRUE(replay().empty());
}

}  // namespace
