// The job's final result, recorded in the slot before the end-of-job
// clean-up removes the VM and its disk: a start that follows a kill during
// the clean-up finds it, finishes the clean-up and ends with that result,
// instead of trying to build the VM again from a disk that is gone.
// Driver thread only.
#ifndef GK_WRAPPER_FINAL_RESULT_H
#define GK_WRAPPER_FINAL_RESULT_H

#include <string>

#include "hypervisor/vbox_base.h"

// The exit code, and the message shown to the user when `as_notice`.
struct FINAL_RESULT {
  int code = 0;
  bool as_notice = false;
  std::string message;
};

// Writes the result durably (temporary file, sync, rename): true on success.
bool write_final_result(const FINAL_RESULT& result);
// Reads a recorded result: false when none is there or it does not read.
bool read_final_result(FINAL_RESULT& result);

// Records `result` (a failure to record is logged and the clean-up goes
// on; nothing is recorded with register_only), then cleans up the VM:
// power-off, removal of the VM and its media.
void clean_up_for_result(VBOX_VM& vm, const FINAL_RESULT& result);
void clean_up_for_result(VBOX_VM& vm, int code);

// Ends the process with the result: quarn_finish_message for a notice,
// else quarn_finish.
void finish_with_result(const FINAL_RESULT& result);

// When an earlier start recorded a final result: logs it, finishes the
// clean-up and ends the process with it. Returns when there is none.
void finish_recorded_result(VBOX_VM& vm);

#endif  // GK_WRAPPER_FINAL_RESULT_H
