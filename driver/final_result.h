// The job's final result, recorded in the slot before the end-of-job
// clean-up removes the VM and its disk: a start that follows a kill during
// the clean-up finds it, finishes the clean-up and ends with that result,
// instead of trying to build the VM again from a disk that is gone.
// Driver thread only.
#ifndef GK_DRIVER_FINAL_RESULT_H
#define GK_DRIVER_FINAL_RESULT_H

#include <stddef.h>

#include <string>

#include "driver/exit_decision.h"
#include "hypervisor/vbox_base.h"
#include "records/vbox_final_result.h"

// Records `result` with this job's identity (a failure to record is logged
// and the clean-up goes on; nothing is recorded with register_only), then
// cleans up the VM: power-off, removal of the VM and its media. Returns the
// job's end with the result (final_result_exit), or, when a removal command
// was cut and the result is recorded, a temporary exit after
// kCleanUpRetryDelay that keeps the record: the next start finishes the
// clean-up and ends the job with it.
EXIT_DECISION clean_up_for_result(VBOX_BASE& vm, const FINAL_RESULT& result);
EXIT_DECISION clean_up_for_result(VBOX_BASE& vm, int code);

// Seconds until the next start finishes a clean-up that was cut.
const int kCleanUpRetryDelay = 60;

// The job's end with the result: with its message for a notice.
EXIT_DECISION final_result_exit(const FINAL_RESULT& result);

// What a start does with a recorded result.
enum class RECORDED_RESULT_USE {
  foreign,   // another job's, or one without identity: remove it, start the job
  finish,    // this job's, and no VM of it existed: end with it
  clean_up,  // this job's, with a VM: finish the clean-up, then end with it
};
// Decides for a record read at the start of the job named `result_name`.
// Only a record that names this job is ever acted on: one without identity
// may be a leftover of an earlier job in the same slot, and acting on it
// would end this job with another's result and delete this job's disk.
RECORDED_RESULT_USE recorded_result_use(const FINAL_RESULT& recorded,
                                        const std::string& result_name);

// When an earlier start of this job (`result_name`) recorded a final result:
// logs it, finishes the clean-up where a VM existed and ends the job with
// it (or leaves it for later again when the clean-up is cut once more). A
// record of another job is removed with one log line; go_on() then, as
// when there is none.
EXIT_DECISION finish_recorded_result(VBOX_BASE& vm, const std::string& result_name);

#endif  // GK_DRIVER_FINAL_RESULT_H
