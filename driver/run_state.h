// The state that guestkeeper's phases share for the whole run: start-up and
// job set-up fill it, the VM bring-up and the control loop work on it. It is
// one plain record, owned by main and handed to each phase by reference.
#ifndef GK_DRIVER_RUN_STATE_H
#define GK_DRIVER_RUN_STATE_H

#include <memory>
#include <string>

#include "driver/guest_files.h"
#include "hypervisor/vbox_base.h"
#include "init_data/app_init_data.h"
#include "records/vbox_checkpoint.h"

// Seconds before the client restarts a job that ends temporarily, unless
// the guest asks for another delay: a day.
const int kTemporaryExitDelay = 86400;

struct RUN_STATE {
  // The client's init data; refreshed when the client announces new preferences.
  APP_INIT_DATA aid;
  // Elapsed time, CPU time and ports of the last checkpoint ("vbox_checkpoint.xml").
  VBOX_CHECKPOINT checkpoint;
  // The one VM handle of the run; created at start-up and never destroyed
  // before the process ends (every exit but the time-limit return ends the
  // process at once; that one returns from main, which releases it).
  std::unique_ptr<VBOX_BASE> vm;

  double elapsed_time = 0;         // seconds, including earlier runs
  double fraction_done = 0;        // last progress value reported, 0..1
  double trickle_period = 0;       // seconds between periodic trickles; 0 = off
  unsigned long vm_exit_code = 0;  // code for quarn_finish
  bool is_notice = false;          // the message of a trigger file is a user notice
  std::string message;             // message of a trigger file; reason from is_system_ready
  int temporary_delay = kTemporaryExitDelay;  // delay of a temporary exit, seconds
  std::string scratch_dir;                    // the project's scratch directory
  double nthreads = 0;                        // --nthreads; 0 = not given
  double memory_size_override = 0;            // --memory_size_mb; 0 = not given
  int vmimage_index = 0;                      // --vmimage; 0 = not given
  bool register_only = false;                 // --register_only
  double random_checkpoint_offset = 0;        // seconds added once to the first checkpoint due time
  double starting_cpu_time = 0;               // CPU time of earlier runs, seconds

  // Elapsed time at the last checkpoint; set by the bring-up, kept by the loop.
  double last_checkpoint_elapsed_time = 0;

  // What the checks of the guest's files remember from pass to pass.
  GUEST_FILES guest_files;
};

#endif  // GK_DRIVER_RUN_STATE_H
