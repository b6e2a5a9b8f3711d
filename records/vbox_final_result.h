// The job's final result as recorded in the slot ("vbox_final_result.xml")
// before the end-of-job clean-up removes the VM and its disk, so that a
// start that follows a kill during the clean-up can end the job with it.
// What a start does with a record is the driver's (driver/final_result.h).
// One thread at a time.
#ifndef GK_RECORDS_VBOX_FINAL_RESULT_H
#define GK_RECORDS_VBOX_FINAL_RESULT_H

#include <stddef.h>

#include <string>

// The exit code, and the message shown to the user when `as_notice`, with
// the identity of the job they belong to: its result name (empty when run
// without a client) and whether a VM of the job existed when the result was
// recorded. A record written before the identity was kept reads with
// `identified` false.
struct FINAL_RESULT {
  int code = 0;
  bool as_notice = false;
  std::string message;
  std::string result_name;
  bool vm_exists = false;
  bool identified = false;
};

// The most bytes of the message, and of the result name (the init data's
// field holds 255), that a record keeps: with them every record the writer
// can produce is small enough for its reader.
const size_t kFinalMessageCap = 8 << 10;
const size_t kFinalResultNameCap = 255;

// Writes the result durably (temporary file, sync, rename): true on success.
// The message and the result name are kept up to their caps, cut before a
// UTF-8 character that would not fit whole.
bool write_final_result(const FINAL_RESULT& result);
// Reads a recorded result: false when none is there or it does not read
// (cut short, another document, no exit code); `result` is then untouched.
bool read_final_result(FINAL_RESULT& result);

#endif  // GK_RECORDS_VBOX_FINAL_RESULT_H
