/*
 * Starts the VM, waits for it to come online and publishes its ports, or picks the way the job
 * leaves when that fails. A nonzero result of run goes to handle_run_failure; a VM that is not
 * online after the wait goes to diagnose_launch_failure. Both lead to one of two exits: final_exit
 * for a result that stands, leave_temporarily for a retry. They share RUN_STATE, whose
 * temporary_delay has to be set before leave_temporarily reads it.
 */
#include "wrapper/bringup.h"

#include <string>

#include "runtime/quarn_api.h"
#include "support/error_numbers.h"
#include "support/util.h"
#include "support/vboxlog.h"
#include "wrapper/floppy_context.h"
#include "wrapper/guest_files.h"
#include "wrapper/startup.h"

const char* const NOTE_VM_EXTENSIONS_DISABLED =
    "   NOTE: QUARN has detected that your computer's processor supports hardware acceleration for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

namespace {

// The casts make these codes negative ints, as run returns them: 0x80BB0007 becomes -2135228409.
// Without them the constants would be unsigned and would not fit the int switch.
const int VBOX_E_SESSION_LOCKED = (int)0x80BB0007;
const int RPC_S_SERVER_UNAVAILABLE = (int)0x800706BA;
const int RUN_NEEDS_CLEANUP = -1000;
// Seconds, counted from the moment run has returned.
const double ONLINE_TIMEOUT = 300;

const char* const NOTE_SESSION_LOCK =
    "   NOTE: VM session lock error encountered.\n"
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_ALREADY_RUNNING =
    "   NOTE: VM was already running.\n"
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_CLEANUP =
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_SERVICE_CRASH =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char* const NOTE_EXTENSIONS_NOT_SUPPORTED =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char* const NOTE_EXTENSIONS_IN_USE =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char* const NOTE_HOST_MEMORY =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_ONLINE_TIMEOUT =
    "   NOTE: VM failed to enter an online state within the timeout period.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

// Shared by the three run failures that a later attempt may get past: locked session, VM already
// running, clean-up needed.
const char* const REASON_CLEANUP = "VM environment needed to be cleaned up.";

// A null or empty note logs nothing, so callers with nothing to add pass "".
void log_note(const char* note) {
    if (note && *note) vboxlog_msg("\n%s", note);
}

// Ends the job: the VM is removed (unless VirtualBox cannot be reached), the
// checkpoint file keeps the unchanged times, and the note and logs are written.
void final_exit(RUN_STATE& st, int code, const char* note, bool cleanup, bool dump_logs) {
    if (cleanup) st.vm->cleanup();
    // Saves the CPU time this start began with, so a failed launch adds none.
    st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
    log_note(note);
    if (dump_logs) st.vm->dump_hypervisor_logs(true);
    // Has to stay last: it ends the process, and the note and logs must be out by then.
    quarn_finish(code);
}

// Leaves the VM as it is for the next attempt and asks the client to retry.
void leave_temporarily(RUN_STATE& st, const char* reason, const char* note, bool dump_logs) {
    // A vm_pid of 0 means there is no VM process to report.
    if (st.vm->vm_pid) {
        quarn_report_app_status_aux(st.starting_cpu_time, st.starting_cpu_time, st.fraction_done,
                                    st.vm->vm_pid, 0, 0);
    }
    quarn_sleep(5.0);
    log_note(note);
    if (dump_logs) st.vm->dump_hypervisor_logs(true);
    temporary_exit(st.temporary_delay, reason, false);
}

// Sorts the result of run by whether a retry can help. Codes without a case of their own end the
// job.
void handle_run_failure(RUN_STATE& st, int r) {
    switch (r) {
    case RPC_S_SERVER_UNAVAILABLE:
        final_exit(st, ERR_EXEC, NOTE_SERVICE_CRASH, false, false);
        break;
    case VBOX_E_SESSION_LOCKED:
        leave_temporarily(st, REASON_CLEANUP, NOTE_SESSION_LOCK, false);
        break;
    case ERR_NOT_EXITED:
        leave_temporarily(st, REASON_CLEANUP, NOTE_ALREADY_RUNNING, false);
        break;
    case ERR_INVALID_PARAM:
        leave_temporarily(st, "Please upgrade QUARN to the latest version.", "", false);
        break;
    case RUN_NEEDS_CLEANUP:
        leave_temporarily(st, REASON_CLEANUP, NOTE_CLEANUP, false);
        break;
    // The code itself becomes the job's exit code: an r of -108 ends the job with -108, after the
    // VM is removed and the hypervisor logs are dumped.
    default:
        final_exit(st, r, "", true, true);
        break;
    }
}

// Finds out why the VM is not online. The causes found in the logs are tested before the clock, so
// a known cause wins over the timeout: a VM that ran out of host memory and used up all 300
// seconds still leaves with the memory note and the delay already in st, not with the one-day
// delay.
void diagnose_launch_failure(RUN_STATE& st, double timeout, int report_result) {
    VBOX_VM& vm = *st.vm;
    if (vm.is_logged_failure_vm_extensions_disabled()) {
        final_exit(st, ERR_EXEC, NOTE_VM_EXTENSIONS_DISABLED, true, false);
    } else if (vm.is_logged_failure_vm_extensions_not_supported()) {
        final_exit(st, ERR_EXEC, NOTE_EXTENSIONS_NOT_SUPPORTED, true, false);
    } else if (vm.is_logged_failure_vm_extensions_in_use()) {
        // One day in seconds, set first because leave_temporarily hands the delay on as it ends
        // the process.
        st.temporary_delay = 86400;
        leave_temporarily(st, "Forign VM Hypervisor locked hardware acceleration features.",
                          NOTE_EXTENSIONS_IN_USE, false);
    } else if (vm.is_logged_failure_host_out_of_memory()) {
        leave_temporarily(st, "VM Hypervisor was unable to allocate enough memory to start VM.",
                          NOTE_HOST_MEMORY, false);
    } else if (dtime() >= timeout) {
        st.temporary_delay = 86400;
        // The one temporary exit that dumps the hypervisor logs, since no logged cause was
        // recognised.
        leave_temporarily(st, "VM Hypervisor failed to enter an online state in a timely fashion.",
                          NOTE_ONLINE_TIMEOUT, true);
    } else {
        // The VM went down again after it had been online.
        final_exit(st, report_result, "", true, false);
    }
}

}  // namespace

void bring_up_vm(RUN_STATE& st) {
    VBOX_VM& vm = *st.vm;
    st.last_checkpoint_elapsed_time = st.elapsed_time;

    // The flag is true when earlier starts have already used CPU time: 0 gives false, 12.5 gives
    // true.
    int r = vm.run(st.starting_cpu_time > 0);
    if (r) {
        handle_run_failure(st, r);
        return;
    }

    vboxlog_msg("Reporting VM Process ID to QUARN.");
    // The result is kept because diagnose_launch_failure uses it as the exit code when the VM came
    // online and went down again.
    int report_result = quarn_report_app_status_aux(st.starting_cpu_time, st.starting_cpu_time,
                                                    st.fraction_done, vm.vm_pid, 0, 0);

    // With dtime() at 1000 the deadline is 1300, and the loop gives up at the first check past it.
    double timeout = dtime() + ONLINE_TIMEOUT;
    for (;;) {
        vm.poll(false);
        // A VM that is online but still restoring its state is not ready yet. Testing before the
        // sleep lets a VM that is already up pass without delay.
        if (vm.online && !vm.restoring) break;
        quarn_sleep(1.0);
        if (dtime() > timeout) break;
    }

    vm.lower_vm_process_priority();
    // Polls afresh, because the state now decides and not the way the loop ended: a VM that came
    // up just after the last poll is accepted, one that has gone down since is diagnosed.
    vm.poll(true);
    if (!vm.online) {
        diagnose_launch_failure(st, timeout, report_result);
        return;
    }

    set_floppy_image(st.aid, vm);
    // Both reports do nothing when their port is 0.
    report_web_graphics_url(vm);
    report_remote_desktop_info(vm);

    // The ports go in before update so that this write of the checkpoint includes them.
    st.checkpoint.webapi_port = vm.pf_host_port;
    st.checkpoint.remote_desktop_port = vm.rd_host_port;
    st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
}
