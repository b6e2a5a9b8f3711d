// guestkeeper's VM bring-up: the handle registers or creates the VM and starts
// it; the driver reports the VM's process ID, waits up to five minutes for it
// to come online and, when it does not, works out from VirtualBox's logs
// whether to retry later (temporary exit) or to end the job with an error.
// Once online, the guest gets its context, the addresses are published and
// the checkpoint file is written.
#ifndef GK_WRAPPER_BRINGUP_H
#define GK_WRAPPER_BRINGUP_H

#include "wrapper/run_state.h"

// Brings the VM online. Returns only when it is online and the control loop
// can start; every failure ends the process (quarn_finish or a temporary exit).
void bring_up_vm(RUN_STATE& st);

// The note logged before leaving when VirtualBox reports that the processor's
// hardware virtualization is disabled (several lines, each ending in "\n").
extern const char* const NOTE_VM_EXTENSIONS_DISABLED;

#endif  // GK_WRAPPER_BRINGUP_H
