// The one table of VirtualBox's machine states and what the handle makes of
// each.
#include "hypervisor/vm_state.h"

namespace {

// Flags in the order online, suspended, saving, restoring, crashed.
const VM_STATE_FLAGS kOffline = {false, false, false, false, false};
const VM_STATE_FLAGS kOnline = {true, false, false, false, false};
const VM_STATE_FLAGS kPaused = {true, true, false, false, false};
const VM_STATE_FLAGS kSaving = {true, false, true, false, false};
const VM_STATE_FLAGS kRestoring = {true, false, false, true, false};
const VM_STATE_FLAGS kCrashed = {false, false, false, false, true};

// The states VirtualBox documents for a machine, as showvminfo prints them.
// A VM process runs in every online state; the offline ones have none, and
// the crashed ones lost theirs without being stopped.
const VM_STATE_ENTRY kStates[] = {
    {"poweroff", kOffline},
    {"saved", kOffline},
    // Moved to another host: stopped here, not crashed.
    {"teleported", kOffline},
    {"aborted", kCrashed},
    // VirtualBox 7: the VM process died while a saved state existed.
    {"aborted-saved", kCrashed},
    {"running", kOnline},
    {"paused", kPaused},
    // Guru meditation: the VM is stuck and its guest can do nothing more.
    {"gurumeditation", kCrashed},
    // A running VM being moved to another host.
    {"teleporting", kOnline},
    {"livesnapshotting", kOnline},
    {"starting", kOnline},
    {"stopping", kOnline},
    {"saving", kSaving},
    {"restoring", kRestoring},
    // A paused VM being moved to another host.
    {"teleportingpausedvm", kPaused},
    // A VM starting from another host's state: like a restore.
    {"teleportingin", kRestoring},
    {"deletingsnapshotlive", kOnline},
    {"deletingsnapshotlivepaused", kOnline},
    // The snapshot of a running VM (VirtualBox 5 and later).
    {"onlinesnapshotting", kOnline},
    // Snapshot work on a VM without a process.
    {"restoringsnapshot", kOffline},
    {"deletingsnapshot", kOffline},
    {"settingup", kOffline},
    {"snapshotting", kOffline},
};

}  // namespace

const VM_STATE_ENTRY* vm_state_table(size_t& count) {
  count = sizeof(kStates) / sizeof(kStates[0]);
  return kStates;
}

bool vm_state_flags(const std::string& word, VM_STATE_FLAGS& flags) {
  for (const VM_STATE_ENTRY& e : kStates) {
    if (word == e.word) {
      flags = e.flags;
      return true;
    }
  }
  flags = kOffline;
  return false;
}
