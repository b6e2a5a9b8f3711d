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
};

// One machine-readable state word ("VMState=" of showvminfo) and its flags.
struct VM_STATE_ENTRY {
  const char* word;
  VM_STATE_FLAGS flags;
};

// Every state word VirtualBox prints, each once; `count` is set to their
// number. The table lives for the whole process.
const VM_STATE_ENTRY* vm_state_table(size_t& count);

// The flags for `word`. A word not in the table gives all flags false (an
// offline VM that has not crashed) and the result false.
bool vm_state_flags(const std::string& word, VM_STATE_FLAGS& flags);

#endif  // GK_HYPERVISOR_VM_STATE_H
