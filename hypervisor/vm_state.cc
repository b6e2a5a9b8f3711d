// The one table of VirtualBox's machine states and what the handle makes of
// each, and the one table of the state names VBox.log writes.
#include "hypervisor/vm_state.h"

#include <cstring>

namespace {

// Flags in the order online, suspended, saving, restoring, crashed, saved.
const VM_STATE_FLAGS kOffline = {false, false, false, false, false, false};
const VM_STATE_FLAGS kSaved = {false, false, false, false, false, true};
const VM_STATE_FLAGS kOnline = {true, false, false, false, false, false};
const VM_STATE_FLAGS kPaused = {true, true, false, false, false, false};
const VM_STATE_FLAGS kSaving = {true, false, true, false, false, false};
const VM_STATE_FLAGS kRestoring = {true, false, false, true, false, false};
const VM_STATE_FLAGS kCrashed = {false, false, false, false, true, false};

// The states VirtualBox documents for a machine, as showvminfo prints them.
// A VM process runs in every online state; the offline ones have none, and
// the crashed ones lost theirs without being stopped.
const VM_STATE_ENTRY kStates[] = {
    {"poweroff", kOffline, true},
    {"saved", kSaved, true},
    // Moved to another host: stopped here, not crashed.
    {"teleported", kOffline, true},
    {"aborted", kCrashed, true},
    // VirtualBox 7: the VM process died while a saved state existed.
    {"aborted-saved", kCrashed, true},
    {"running", kOnline, true},
    {"paused", kPaused, true},
    // Guru meditation: the VM is stuck and its guest can do nothing more.
    {"gurumeditation", kCrashed, true},
    // A running VM being moved to another host.
    {"teleporting", kOnline, false},
    {"livesnapshotting", kOnline, false},
    {"starting", kOnline, false},
    {"stopping", kOnline, false},
    {"saving", kSaving, false},
    {"restoring", kRestoring, false},
    // A paused VM being moved to another host.
    {"teleportingpausedvm", kPaused, false},
    // A VM starting from another host's state: like a restore.
    {"teleportingin", kRestoring, false},
    {"deletingsnapshotlive", kOnline, false},
    {"deletingsnapshotlivepaused", kOnline, false},
    // The snapshot of a running VM (VirtualBox 5 and later).
    {"onlinesnapshotting", kOnline, false},
    // Snapshot work on a VM without a process.
    {"restoringsnapshot", kOffline, false},
    {"deletingsnapshot", kOffline, false},
    {"settingup", kOffline, false},
    {"snapshotting", kOffline, false},
};

// The machine's states as the "Console:" lines spell them, then the VM
// core's. The core knows no saved or crashed state: its OFF follows a save
// as well as a power-off, and a killed process writes nothing; a poll tells
// them apart. A fatal error leaves the VM paused, as VirtualBox does.
const VM_LOG_STATE_NAME kLogNames[] = {
    {"PoweredOff", "poweroff"},
    {"Saved", "saved"},
    {"Teleported", "teleported"},
    {"Aborted", "aborted"},
    {"AbortedSaved", "aborted-saved"},
    {"Running", "running"},
    {"Paused", "paused"},
    {"Stuck", "gurumeditation"},
    {"Teleporting", "teleporting"},
    {"LiveSnapshotting", "livesnapshotting"},
    {"Starting", "starting"},
    {"Stopping", "stopping"},
    {"Saving", "saving"},
    {"Restoring", "restoring"},
    {"TeleportingPausedVM", "teleportingpausedvm"},
    {"TeleportingIn", "teleportingin"},
    {"DeletingSnapshotOnline", "deletingsnapshotlive"},
    {"DeletingSnapshotPaused", "deletingsnapshotlivepaused"},
    {"OnlineSnapshotting", "onlinesnapshotting"},
    {"RestoringSnapshot", "restoringsnapshot"},
    {"DeletingSnapshot", "deletingsnapshot"},
    {"SettingUp", "settingup"},
    {"Snapshotting", "snapshotting"},
    {"CREATING", "starting"},
    {"CREATED", "starting"},
    {"LOADING", "restoring"},
    {"POWERING_ON", "starting"},
    {"RESUMING", "running"},
    {"RUNNING", "running"},
    {"RUNNING_LS", "livesnapshotting"},
    {"RESETTING", "running"},
    {"RESETTING_LS", "livesnapshotting"},
    {"SOFT_RESETTING", "running"},
    {"SUSPENDING", "running"},
    {"SUSPENDING_LS", "livesnapshotting"},
    {"SUSPENDING_EXT_LS", "livesnapshotting"},
    {"SUSPENDED", "paused"},
    {"SUSPENDED_LS", "livesnapshotting"},
    {"SUSPENDED_EXT_LS", "livesnapshotting"},
    {"SAVING", "saving"},
    {"DEBUGGING", "running"},
    {"DEBUGGING_LS", "livesnapshotting"},
    {"POWERING_OFF", "stopping"},
    {"POWERING_OFF_LS", "stopping"},
    {"OFF", "poweroff"},
    {"OFF_LS", "poweroff"},
    {"FATAL_ERROR", "paused"},
    {"FATAL_ERROR_LS", "paused"},
    {"GURU_MEDITATION", "gurumeditation"},
    {"GURU_MEDITATION_LS", "gurumeditation"},
    {"LOAD_FAILURE", "poweroff"},
    {"DESTROYING", "poweroff"},
    {"TERMINATED", "poweroff"},
};

const VM_STATE_ENTRY* find_state(const std::string& word) {
  for (const VM_STATE_ENTRY& e : kStates) {
    if (word == e.word) return &e;
  }
  return nullptr;
}

// The name in the last quote pair of `line` when the text after its time
// stamp begins with `marker` (the core form names the old state first, the
// new one last). A guest's own log line, which VirtualBox copies in after a
// prefix, never passes for one.
bool quoted_after(const std::string& line, const char* marker, std::string& name) {
  std::string::size_type at = 0;
  if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
    at = line.find(' ');
    if (at == std::string::npos) return false;
    ++at;
  }
  if (line.compare(at, std::strlen(marker), marker) != 0) return false;
  std::string::size_type close = line.rfind('\'');
  if (close == std::string::npos || close == 0) return false;
  std::string::size_type open = line.rfind('\'', close - 1);
  if (open == std::string::npos || open < at) return false;
  name = line.substr(open + 1, close - open - 1);
  return true;
}

}  // namespace

const VM_STATE_ENTRY* vm_state_table(size_t& count) {
  count = sizeof(kStates) / sizeof(kStates[0]);
  return kStates;
}

bool vm_state_flags(const std::string& word, VM_STATE_FLAGS& flags) {
  const VM_STATE_ENTRY* e = find_state(word);
  flags = e ? e->flags : kOffline;
  return e != nullptr;
}

bool vm_state_steady(const std::string& word) {
  const VM_STATE_ENTRY* e = find_state(word);
  return e && e->steady;
}

const VM_LOG_STATE_NAME* vm_log_state_table(size_t& count) {
  count = sizeof(kLogNames) / sizeof(kLogNames[0]);
  return kLogNames;
}

bool vm_log_state_word(const std::string& line, std::string& word) {
  std::string name;
  if (!quoted_after(line, "Console: Machine state changed to '", name) &&
      !quoted_after(line, "Changing the VM state from '", name)) {
    return false;
  }
  for (const VM_LOG_STATE_NAME& n : kLogNames) {
    if (name == n.name) {
      word = n.word;
      return true;
    }
  }
  return false;
}
