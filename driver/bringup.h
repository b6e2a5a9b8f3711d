// guestkeeper's VM bring-up: the handle registers or creates the VM and starts
// it; the driver reports the VM's process ID, waits up to five minutes for it
// to come online and, when it does not, works out from VirtualBox's logs
// whether to retry later (temporary exit) or to end the job with an error.
// Once online, the guest gets its context, the addresses are published and
// the checkpoint file is written.
#ifndef GK_DRIVER_BRINGUP_H
#define GK_DRIVER_BRINGUP_H

#include "driver/exit_decision.h"
#include "driver/run_state.h"

// How a failed bring-up ends (finally with an exit code, or temporarily with
// a reason), and what is done on the way out: the note is logged first
// (empty: none).
struct BRINGUP_EXIT {
  EXIT_DECISION exit;
  const char* note = "";
  bool cleanup = true;     // final exits: remove the VM first
  bool dump_logs = false;  // write VirtualBox's logs into the job's log
};

// The exit for a non-zero result of the handle's run().
BRINGUP_EXIT run_failure_exit(int r);

// The exit for a VM that is not online after the wait, from the failure
// signatures in the VM's log (tested in a fixed order); timed_out says the
// wait ran out, report_result is the result of the process-ID report. A VM
// that went down again after it had been online ends with 194 when it crashed
// or stopped before the job's duration (as in the control loop), otherwise
// with report_result.
BRINGUP_EXIT launch_failure_exit(VBOX_BASE& vm, bool timed_out, int report_result,
                                 double elapsed_time);

// Brings the VM online: go_on() when it is online and the control loop can
// start; otherwise how the run ends (a final or a temporary exit).
EXIT_DECISION bring_up_vm(RUN_STATE& st);

// The note logged before leaving when VirtualBox reports that the processor's
// hardware virtualization is disabled (several lines, each ending in "\n").
extern const char* const kNoteVmExtensionsDisabled;

#endif  // GK_DRIVER_BRINGUP_H
