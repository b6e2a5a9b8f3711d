#include "driver/exit_decision.h"

EXIT_DECISION go_on() { return EXIT_DECISION(); }

EXIT_DECISION finish_job(int code) {
  EXIT_DECISION d;
  d.kind = EXIT_DECISION::kFinal;
  d.code = code;
  return d;
}

EXIT_DECISION finish_job_with_notice(int code, const std::string& message) {
  EXIT_DECISION d = finish_job(code);
  d.has_text = true;
  d.text = message;
  d.as_notice = true;
  return d;
}

EXIT_DECISION leave_for_later(int delay, const char* reason, bool as_notice, bool vm_may_exist) {
  EXIT_DECISION d;
  d.kind = EXIT_DECISION::kTemporary;
  d.delay = delay;
  d.has_text = reason != nullptr;
  if (reason) d.text = reason;
  d.as_notice = as_notice;
  d.vm_may_exist = vm_may_exist;
  return d;
}

EXIT_DECISION leave_as_asked(int delay, const char* reason) {
  EXIT_DECISION d = leave_for_later(delay, reason, false, true);
  d.record_needed = false;
  return d;
}

EXIT_DECISION return_status(int status) {
  EXIT_DECISION d;
  d.kind = EXIT_DECISION::kReturn;
  d.code = status;
  return d;
}
