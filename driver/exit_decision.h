// How guestkeeper's run ends, as a value. Start-up, bring-up and each step
// of the control loop do what they must on their way out (power the VM off,
// clean it up, log why) and return the decision; only the program's main
// ends the process with it. So every ending can be tested without a process
// ending, and the one place that ends the process sees every way out.
#ifndef GK_DRIVER_EXIT_DECISION_H
#define GK_DRIVER_EXIT_DECISION_H

#include <string>

struct EXIT_DECISION {
  enum Kind {
    kGoOn,       // nothing ends: the run goes on
    kFinal,      // the job ends with `code`
    kTemporary,  // the client restarts the job after `delay` seconds
    kReturn,     // main returns `code`; the job is not ended (its time was used up)
  };
  Kind kind = kGoOn;
  int code = 0;
  int delay = 0;
  // The user's message of a final exit, or the reason of a temporary one;
  // has_text false: none (a temporary exit's record then holds no reason).
  bool has_text = false;
  std::string text;
  bool as_notice = false;  // the text is shown to the user as a notice
  // The job's VM may exist: a temporary exit that cannot be recorded ends
  // the job instead, and the VM is then cleaned up first.
  bool vm_may_exist = false;
  // The client needs the temporary exit's record: without its delay or its
  // reason it would restart the job too soon, or not know why. A temporary
  // exit that cannot be recorded then ends the job instead. False for a
  // quit or a lost client: the client restarts the job as after any quit,
  // so the run leaves without the record and its VM is kept.
  bool record_needed = true;

  bool ends() const { return kind != kGoOn; }
};

// The run goes on.
EXIT_DECISION go_on();
// The job ends with `code` (quarn_finish).
EXIT_DECISION finish_job(int code);
// The job ends with `code` and shows `message` to the user
// (quarn_finish_message with the notice flag).
EXIT_DECISION finish_job_with_notice(int code, const std::string& message);
// The client restarts the job after `delay` seconds, told `reason` (null:
// none) and, with `as_notice`, showing it to the user.
EXIT_DECISION leave_for_later(int delay, const char* reason, bool as_notice, bool vm_may_exist);
// leave_for_later for a job that the client asked to stop (quit) or that
// lost its client: the VM may exist, and the record is not needed.
EXIT_DECISION leave_as_asked(int delay, const char* reason);
// main returns `status` without ending the job.
EXIT_DECISION return_status(int status);

#endif  // GK_DRIVER_EXIT_DECISION_H
