#include "wrapper/program.h"

#include "wrapper/bringup.h"
#include "wrapper/control_loop.h"
#include "wrapper/final_result.h"
#include "wrapper/run_state.h"
#include "wrapper/startup.h"

int guestkeeper_main(int argc, char** argv) {
  RUN_STATE st;

  // Start-up: diagnostics, runtime, banner, init data, VirtualBox.
  start_runtime(st);
  detect_hypervisor(st);
  read_command_line(st, argc, argv);

  // Start-up checks and the job's set-up.
  check_configuration(st);
  set_up_job(st);
  // A start killed while removing the VM at the end of the job recorded
  // its result first: the clean-up is finished and the job ends with it.
  finish_recorded_result(*st.vm, st.aid.result_name);
  if (job_time_used_up(st)) return 197;

  // The VM is brought up, then supervised until the job ends.
  bring_up_vm(st);
  run_control_loop(st);
  return 0;
}
