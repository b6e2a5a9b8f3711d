#include "driver/bringup.h"

#include <string>

#include "driver/control_loop.h"
#include "driver/final_result.h"
#include "driver/floppy_context.h"
#include "driver/guest_files.h"
#include "driver/startup.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/env.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/util.h"
#include "support/vboxlog.h"
#include "support/wait.h"

const char* const kNoteVmExtensionsDisabled =
    "   NOTE: QUARN has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

namespace {

const double kOnlineTimeout = 300;

const char* const kNoteSessionLock =
    "   NOTE: VM session lock error encountered.\n"
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const kNoteAlreadyRunning =
    "   NOTE: VM was already running.\n"
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const kNoteCleanup =
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char* const kNoteServiceCrash =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char* const kNoteExtensionsNotSupported =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured "
    "to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char* const kNoteExtensionsInUse =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char* const kNoteHostMemory =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const kNoteOnlineTimeout =
    "   NOTE: VM failed to enter an online state within the timeout period.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

const char* const kReasonCleanup = "VM environment needed to be cleaned up.";

void log_note(const char* note) {
  if (note && *note) vboxlog_msg("\n%s", note);
}

BRINGUP_EXIT final_exit(int code, const char* note, bool cleanup, bool dump_logs) {
  BRINGUP_EXIT e;
  e.exit = finish_job(code);
  e.note = note;
  e.cleanup = cleanup;
  e.dump_logs = dump_logs;
  return e;
}

BRINGUP_EXIT temporary_exit_for(const char* reason, const char* note, bool dump_logs) {
  BRINGUP_EXIT e;
  e.exit = leave_for_later(kTemporaryExitDelay, reason, false, true);
  e.note = note;
  e.cleanup = false;
  e.dump_logs = dump_logs;
  return e;
}

// Final exits remove the VM (unless VirtualBox cannot be reached) and keep the
// checkpoint file's times unchanged; temporary exits leave the VM for the next
// attempt (with the run's delay).
EXIT_DECISION leave(RUN_STATE& st, const BRINGUP_EXIT& e) {
  VBOX_BASE& vm = *st.vm;
  if (e.exit.kind == EXIT_DECISION::kFinal) {
    const EXIT_DECISION d = e.cleanup ? clean_up_for_result(vm, e.exit.code) : e.exit;
    st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
    log_note(e.note);
    if (e.dump_logs) vm.dump_hypervisor_logs(true);
    return d;
  }
  if (vm.vm_pid()) {
    quarn_report_app_status_aux(st.starting_cpu_time, st.starting_cpu_time, st.fraction_done,
                                vm.vm_pid(), 0, 0);
  }
  // The pause is part of leaving: a stop it is leaving for does not cut it,
  // and an abort that comes meanwhile ends the job as an abort.
  if (pause_for(5.0, stops_not_yet_requested()) == WaitEnd::kStopped &&
      first_stop(wait_stops_requested()) == kStopAbort) {
    return leave(st, final_exit(194, "", true, true));
  }
  log_note(e.note);
  if (e.dump_logs) vm.dump_hypervisor_logs(true);
  EXIT_DECISION later = e.exit;
  later.delay = st.temporary_delay;
  return later;
}

// The reaction to a stop that ended one of bring-up's waits: an abort ends
// the job as in the control loop (the VM removed, its logs dumped, 194); a
// quit or a lost client leaves it for later, with a VM that is up (`vm_up`:
// it may be) powered off.
EXIT_DECISION leave_on_stop(RUN_STATE& st, bool vm_up) {
  if (first_stop(wait_stops_requested()) == kStopAbort) {
    return leave(st, final_exit(194, "", true, true));
  }
  if (vm_up) st.vm->poweroff();
  BRINGUP_EXIT e = run_failure_exit(RUN_NEEDS_CLEANUP);
  e.exit.record_needed = false;  // a stop the client asked for (or its loss)
  return leave(st, e);
}

// The guest completed during an earlier start that was ended while it
// finished the job, whose clean-up may already have removed the VM and
// its disk: the guest's result stands, and the job finishes with it.
EXIT_DECISION finish_completed_job(RUN_STATE& st) {
  VBOX_BASE& vm = *st.vm;
  vm.set_vm_name(vm.vm_master_name());  // run() has not named the VM yet
  bool completed = trigger_file_exists(st.guest_files, TRIGGER_KIND::completion, vm);
  // A trigger counts once two looks agree; a guest still writing it gets a
  // few seconds.
  for (int look = 0;
       !completed && trigger_file_unsettled(st.guest_files, TRIGGER_KIND::completion) && look < 5;
       look++) {
    if (pause_for(1.0) == WaitEnd::kStopped) return leave_on_stop(st, false);
    completed = trigger_file_exists(st.guest_files, TRIGGER_KIND::completion, vm);
  }
  if (!completed) return go_on();
  vm.poll(false);  // a VM still running is powered off by the clean-up
  EXIT_DECISION d = finish_on_completion_file(st);
  // Stopped while it waited for the guest's last trickles: the client's
  // request is followed instead, and a later start completes the job.
  if (!d.ends() && wait_stops_requested()) return leave_on_stop(st, false);
  return d;
}

}  // namespace

BRINGUP_EXIT run_failure_exit(int r) {
  switch (r) {
    case VBOX_E_SERVICE_GONE:
      return final_exit(ERR_EXEC, kNoteServiceCrash, false, false);
    case VBOX_E_SESSION_LOCKED:
      return temporary_exit_for(kReasonCleanup, kNoteSessionLock, false);
    case ERR_NOT_EXITED:
      return temporary_exit_for(kReasonCleanup, kNoteAlreadyRunning, false);
    case ERR_INVALID_PARAM:
      return temporary_exit_for("Please upgrade QUARN to the latest version.", "", false);
    case RUN_NEEDS_CLEANUP:
      return temporary_exit_for(kReasonCleanup, kNoteCleanup, false);
    default:
      return final_exit(r, "", true, true);
  }
}

BRINGUP_EXIT launch_failure_exit(VBOX_BASE& vm, bool timed_out, int report_result,
                                 double elapsed_time) {
  if (vm.is_logged_failure_vm_extensions_disabled()) {
    return final_exit(ERR_EXEC, kNoteVmExtensionsDisabled, true, false);
  }
  if (vm.is_logged_failure_vm_extensions_not_supported()) {
    return final_exit(ERR_EXEC, kNoteExtensionsNotSupported, true, false);
  }
  if (vm.is_logged_failure_vm_extensions_in_use()) {
    return temporary_exit_for("Forign VM Hypervisor locked hardware acceleration features.",
                              kNoteExtensionsInUse, false);
  }
  if (vm.is_logged_failure_host_out_of_memory()) {
    return temporary_exit_for("VM Hypervisor was unable to allocate enough memory to start VM.",
                              kNoteHostMemory, false);
  }
  if (timed_out) {
    return temporary_exit_for("VM Hypervisor failed to enter an online state in a timely fashion.",
                              kNoteOnlineTimeout, true);
  }
  // The VM went down again after it had been online. The result of the
  // status report says nothing about the job: a VM that crashed or stopped
  // early must not end the job as a success.
  if (vm.crashed() || vm.job.job_duration > elapsed_time) return final_exit(194, "", true, false);
  return final_exit(report_result, "", true, false);
}

EXIT_DECISION bring_up_vm(RUN_STATE& st) {
  VBOX_BASE& vm = *st.vm;
  st.last_checkpoint_elapsed_time = st.elapsed_time;
  EXIT_DECISION d = finish_completed_job(st);
  if (d.ends()) return d;

  // A start that was ended while it created the VM leaves it registered, or
  // its settings file alone, without part of its configuration (disk,
  // shared folder, ...). Until a start has brought the VM online the
  // checkpoint file does not exist and nothing of the job lives in the VM:
  // it is removed with its settings, its media kept, and run() creates it
  // anew. A VM that another process holds is left for a later start.
  if (!quarn_file_exists(kCheckpointFile) && !vm.discard_unstarted_vm()) {
    return leave(st, run_failure_exit(VBOX_E_SESSION_LOCKED));
  }

  int r = vm.run(st.starting_cpu_time > 0);
  if (r) {
    // A bring-up ended by an abort ends the job as an abort in the control
    // loop does.
    const bool aborted = r == RUN_NEEDS_CLEANUP && quarn_status.abort_request;
    BRINGUP_EXIT e = aborted ? final_exit(194, "", true, true) : run_failure_exit(r);
    if (r == RUN_NEEDS_CLEANUP && (quarn_status.quit_request || quarn_status.no_heartbeat)) {
      e.exit.record_needed = false;  // as for a stop in bring-up's waits
    }
    return leave(st, e);
  }

  vboxlog_msg("Reporting VM Process ID to QUARN.");
  int report_result = quarn_report_app_status_aux(st.starting_cpu_time, st.starting_cpu_time,
                                                  st.fraction_done, vm.vm_pid(), 0, 0);

  const WaitEnd online = wait_until(kOnlineTimeout, 1.0, [&vm] {
    vm.poll(false);
    return vm.online() && !vm.restoring();
  });
  if (online == WaitEnd::kStopped) return leave_on_stop(st, true);

  vm.lower_vm_process_priority();
  vm.poll(true);
  if (!vm.online()) {
    return leave(
        st, launch_failure_exit(vm, online == WaitEnd::kTimedOut, report_result, st.elapsed_time));
  }

  set_floppy_image(st.aid, vm);
  report_web_graphics_url(vm);
  report_remote_desktop_info(vm);

  st.checkpoint.webapi_port = vm.job.pf_host_port;
  st.checkpoint.remote_desktop_port = vm.rd_host_port();
  st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
  return go_on();
}
