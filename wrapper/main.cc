// guestkeeper: the application that a volunteer-computing client starts in a
// job's slot directory to run the job inside a VirtualBox VM. main is the
// whole run, phase by phase; every way out ends the process through the
// runtime (quarn_finish or a temporary exit), except the time-limit check.
#include "wrapper/bringup.h"
#include "wrapper/control_loop.h"
#include "wrapper/run_state.h"
#include "wrapper/startup.h"

int main(int argc, char** argv) {
  RUN_STATE st;

  // Start-up: diagnostics, runtime, banner, init data, VirtualBox.
  start_runtime(st);
  detect_hypervisor(st);
  read_command_line(st, argc, argv);

  // Start-up checks and the job's set-up.
  check_configuration(st);
  set_up_job(st);
  if (job_time_used_up(st)) return 197;

  // The VM is brought up, then supervised until the job ends.
  bring_up_vm(st);
  run_control_loop(st);
  return 0;
}
