// The VM's state as VirtualBox names it, and what each state means for the
// handle's flags. Pure tables and look-ups; any thread.
#ifndef GK_HYPERVISOR_VM_STATE_H
#define GK_HYPERVISOR_VM_STATE_H

#include <cstddef>
#include <string>

// The handle's state flags for one reported state.
struct VM_STATE_FLAGS {
  bool online = false;
  bool suspended = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
  // Stopped with its state saved (by a savestate, ours or another
  // VirtualBox client's): a start resumes it where it stood.
  bool saved = false;
};

// One machine-readable state word ("VMState=" of showvminfo), its flags, and
// whether the VM stays in it until something happens (false for the states a
// VM only passes through: starting, saving, a snapshot being taken, ...).
struct VM_STATE_ENTRY {
  const char* word;
  VM_STATE_FLAGS flags;
  bool steady;
};

// A state name as VBox.log writes it and the machine-readable word it stands
// for. The log names the machine's state ("Console: Machine state changed to
// 'Running'") and the VM core's ("Changing the VM state from 'RUNNING' to
// 'SUSPENDING'."); the two sets of names do not overlap.
struct VM_LOG_STATE_NAME {
  const char* name;
  const char* word;
};

// Every state word VirtualBox prints, each once; `count` is set to their
// number. The table lives for the whole process.
const VM_STATE_ENTRY* vm_state_table(size_t& count);

// The flags for `word`. A word not in the table gives all flags false (an
// offline VM that has not crashed) and the result false.
bool vm_state_flags(const std::string& word, VM_STATE_FLAGS& flags);

// Whether `word` is a steady state of the table (false for unknown words).
bool vm_state_steady(const std::string& word);

// Every state name of both VBox.log forms, each once; `count` is set to
// their number. The table lives for the whole process.
const VM_LOG_STATE_NAME* vm_log_state_table(size_t& count);

// Reads one VBox.log line (time stamp first, or none): true with `word` set
// when it records a state change in either form with a name of the table,
// else false with `word` unchanged.
bool vm_log_state_word(const std::string& line, std::string& word);

#endif  // GK_HYPERVISOR_VM_STATE_H
