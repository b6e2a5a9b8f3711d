#include "driver/program.h"

#include "driver/bringup.h"
#include "driver/control_loop.h"
#include "driver/exit_decision.h"
#include "driver/final_result.h"
#include "driver/run_state.h"
#include "driver/startup.h"
#include "runtime/quarn_api.h"
#include "support/error_numbers.h"
#include "support/vboxlog.h"

namespace {

// The phases of the run, each until one decides how the run ends.
EXIT_DECISION run_job(RUN_STATE& st, int argc, char** argv) {
  // Start-up: diagnostics, runtime, banner, init data, VirtualBox.
  start_runtime(st);
  EXIT_DECISION d = detect_hypervisor(st);
  if (d.ends()) return d;
  read_command_line(st, argc, argv);

  // Start-up checks and the job's set-up.
  d = check_configuration(st);
  if (d.ends()) return d;
  d = set_up_job(st);
  if (d.ends()) return d;
  // A start killed while removing the VM at the end of the job recorded
  // its result first: the clean-up is finished and the job ends with it.
  d = finish_recorded_result(*st.vm, st.aid.result_name);
  if (d.ends()) return d;
  if (job_time_used_up(st)) return return_status(197);

  // The VM is brought up, then supervised until the job ends.
  d = bring_up_vm(st);
  if (d.ends()) return d;
  return run_control_loop(st);
}

}  // namespace

int guestkeeper_main(int argc, char** argv) {
  RUN_STATE st;
  const EXIT_DECISION d = run_job(st, argc, argv);
  st.guest_files.refusals.flush();
  if (st.vm) st.vm->runner().flush_counts();
  // The one place where the run ends the process.
  switch (d.kind) {
    case EXIT_DECISION::kGoOn:
    case EXIT_DECISION::kReturn:
      return d.code;
    case EXIT_DECISION::kFinal:
      if (d.as_notice) quarn_finish_message(d.code, d.text.c_str(), true);
      quarn_finish(d.code);
    case EXIT_DECISION::kTemporary:
      break;
  }
  // The job's log names every temporary exit, its delay and its reason,
  // also where the client's record of it is lost.
  vboxlog_msg("Leaving the job for later: the client restarts it in %d seconds (%s).", d.delay,
              d.text.empty() ? "no reason given" : d.text.c_str());
  int r = quarn_temporary_exit(d.delay, d.has_text ? d.text.c_str() : nullptr, d.as_notice);
  // A quit or a lost client: the record tells the client nothing it needs
  // (it restarts the job as after any quit), and ending the job instead
  // would throw away its VM and all its work for a full disk.
  if (!d.record_needed) {
    vboxlog_msg(
        "The temporary exit could not be recorded (%d); leaving without its record, the VM kept "
        "for the next start.",
        r);
    quarn_exit(0);
  }
  // An unfinished job is never reported as a success: a temporary exit that
  // cannot be recorded ends the job with that error, its VM cleaned up first
  // as before every other final exit.
  vboxlog_msg("ERROR: Could not record the temporary exit (%d); ending the job instead.", r);
  const int code = r ? r : ERR_FOPEN;
  // No later start can be asked for: the job ends however the clean-up went.
  if (d.vm_may_exist && st.vm) clean_up_for_result(*st.vm, code);
  quarn_finish(code);
}
