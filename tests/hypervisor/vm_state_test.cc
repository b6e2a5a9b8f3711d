// The state names VBox.log writes, in both of its forms, and the
// machine-readable words they stand for.
#include "hypervisor/vm_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Walks the log table: every name VirtualBox writes is in it once and
// stands for a word of the machine-state table.
TEST(VmLogState, EveryLoggedNameStandsForAMachineState) {
  // Matching is by exact case, so "Saving" and "SAVING" are two separate names and the table needs
  // a row for both.
  const char* const kNames[] = {
      // The machine's states ("Console: Machine state changed to '...'").
      "PoweredOff", "Saved", "Teleported", "Aborted", "AbortedSaved", "Running", "Paused", "Stuck",
      "Teleporting", "LiveSnapshotting", "Starting", "Stopping", "Saving", "Restoring",
      "TeleportingPausedVM", "TeleportingIn", "DeletingSnapshotOnline", "DeletingSnapshotPaused",
      "OnlineSnapshotting", "RestoringSnapshot", "DeletingSnapshot", "SettingUp", "Snapshotting",
      // The VM core's ("Changing the VM state from '...' to '...'").
      "CREATING", "CREATED", "LOADING", "POWERING_ON", "RESUMING", "RUNNING", "RUNNING_LS",
      "RESETTING", "RESETTING_LS", "SOFT_RESETTING", "SUSPENDING", "SUSPENDING_LS",
      "SUSPENDING_EXT_LS", "SUSPENDED", "SUSPENDED_LS", "SUSPENDED_EXT_LS", "SAVING", "DEBUGGING",
      "DEBUGGING_LS", "POWERING_OFF", "POWERING_OFF_LS", "OFF", "OFF_LS", "FATAL_ERROR",
      "FATAL_ERROR_LS", "GURU_MEDITATION", "GURU_MEDITATION_LS", "LOAD_FAILURE", "DESTROYING",
      "TERMINATED"};
  size_t count = 0;
  const VM_LOG_STATE_NAME* table = vm_log_state_table(count);
  // With the sizes equal and each of these distinct names found exactly once below, the table has
  // no room for a duplicate or for a name missing from this list. A new row therefore needs a new
  // name here too.
  EXPECT_EQ(count, sizeof(kNames) / sizeof(kNames[0]));
  for (const char* name : kNames) {
    int seen = 0;
    for (size_t i = 0; i < count; ++i) seen += std::string(table[i].name) == name;
    EXPECT_EQ(seen, 1) << name;
  }
  // The flags themselves are not compared; the return value tells whether the word is in the
  // machine-state table. A misspelled word would otherwise go unnoticed, since an unknown word
  // simply yields cleared flags.
  for (size_t i = 0; i < count; ++i) {
    VM_STATE_FLAGS flags;
    EXPECT_TRUE(vm_state_flags(table[i].word, flags)) << table[i].name << " " << table[i].word;
  }
}

TEST(VmLogState, LinesOfBothFormsGiveTheirWord) {
  // For a line naming two states the second one counts: 'SUSPENDING' to 'SUSPENDED' gives
  // "paused". The timestamp may be absent or have any number of decimals, but other text before
  // the message, such as a guest log prefix, disqualifies the line.
  const struct {
    const char* line;
    const char* word;  // null: not a state line
  } kCases[] = {
      {"00:00:01.443272 Console: Machine state changed to 'Starting'", "starting"},
      {"00:00:12.471850 Changing the VM state from 'SUSPENDING' to 'SUSPENDED'.", "paused"},
      {"00:19:45.451 Changing the VM state from 'RUNNING' to 'RESETTING'.", "running"},
      {"Console: Machine state changed to 'Paused'", "paused"},
      {"00:00:22.433827 Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'.",
       "gurumeditation"},
      {"00:00:22.5 Console: Machine state changed to 'Stuck'", "gurumeditation"},
      {"00:00:09.1 Console: Machine state changed to 'AbortedSaved'", "aborted-saved"},
      {"00:00:09.1 Changing the VM state from 'RUNNING' to 'SUSPENDING'", "running"},  // no stop
      {"00:00:09.1 Console: Machine state changed to 'Bogus'", nullptr},
      {"00:00:09.1 Console: Machine state changed to 'Running", nullptr},  // cut off
      {"00:00:09.1 VMMDev: Guest Log: Console: Machine state changed to 'Paused'", nullptr},
      {"00:00:17.665665 Console::powerDown(): A request to power off the VM has been issued "
       "(mMachineState=Stopping, InUninit=0)",
       nullptr},
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    // The preset value shows that a rejected line leaves the caller's string alone; clearing it
    // would fail the second check.
    std::string word = "unchanged";
    EXPECT_EQ(vm_log_state_word(c.line, word), c.word != nullptr) << c.line;
    EXPECT_EQ(word, c.word ? c.word : "unchanged") << c.line;
  }
}

// VirtualBox's own logs, read line by line as the watcher reads them.
TEST(VmLogState, SamplesGiveTheirStatesInOrder) {
  const struct {
    const char* file;
    // Repeats are kept: the reset sample expects "running" twice, so the words are one per state
    // line and not one per change of word.
    std::vector<std::string> words;
  } kSamples[] = {
      {"vboxlog-state-changes-excerpts-1.txt", {"running", "paused", "stopping"}},
      {"vboxlog-state-changes-reset-4.0.2-1.txt", {"running", "running"}},
      {"vboxlog-guru-meditation-1.txt", {"gurumeditation"}},
      {"vboxlog-disk-full-paused-1.txt", {"paused"}},
      {"vboxlog-powerup-failed-VERR_VMX_NO_VMX-6.x-1.txt", {"poweroff"}},
      {"vboxlog-header-5.1.18-windows-1.txt", {"starting"}},
      {"vboxlog-guestlog-excerpt-6.0-1.txt", {}},
  };
  for (const auto& s : kSamples) {
    std::ifstream in(std::string(GK_SAMPLES_DIR) + "/vbox/" + s.file);
    // Stopping here matters because an unopened file yields no lines, and its empty result would
    // pass for the guest log sample, which expects no words.
    ASSERT_TRUE(in.good()) << s.file;
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) {
      std::string word;
      // Lines that are not state lines add nothing, so the list holds the recognised words in file
      // order.
      if (vm_log_state_word(line, word)) words.push_back(word);
    }
    EXPECT_EQ(words, s.words) << s.file;
  }
}

}  // namespace
