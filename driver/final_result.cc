#include "driver/final_result.h"

#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/filesys.h"
#include "support/scratch.h"
#include "support/vboxlog.h"

namespace {

// The job's end once the clean-up is over: `removal` is its result. A
// removal that was cut would leave the VM registered for good if the job
// finished now; with the result recorded, the job is left for a start that
// finishes the clean-up from the record.
EXIT_DECISION end_after_clean_up(int removal, bool recorded, const FINAL_RESULT& result) {
  if (removal == 0 || !recorded) return final_result_exit(result);
  vboxlog_msg(
      "The VM could not be removed completely (%d); leaving the job for %d seconds, its next "
      "start finishes the clean-up and ends it with %d.",
      removal, kCleanUpRetryDelay, result.code);
  return leave_for_later(kCleanUpRetryDelay, "VM removal incomplete, finishing it later.", false,
                         true);
}

}  // namespace

EXIT_DECISION clean_up_for_result(VBOX_BASE& vm, const FINAL_RESULT& result) {
  bool recorded = false;
  // A registration-only run ends no job: a later start must run it.
  if (!vm.register_only()) {
    FINAL_RESULT record = result;
    // Tens of kilobytes: in scratch memory, not on the stack.
    SCRATCH<APP_INIT_DATA> aid;
    quarn_get_init_data(*aid);
    record.result_name = aid->result_name;
    record.vm_exists = !vm.vm_name().empty() || vm.is_vm_machine_configuration_available();
    recorded = write_final_result(record);
    if (!recorded) {
      vboxlog_msg("ERROR: Cannot record the job's result (%d) before removing the VM.",
                  result.code);
    }
  }
  return end_after_clean_up(vm.cleanup(), recorded, result);
}

EXIT_DECISION clean_up_for_result(VBOX_BASE& vm, int code) {
  FINAL_RESULT result;
  result.code = code;
  return clean_up_for_result(vm, result);
}

EXIT_DECISION final_result_exit(const FINAL_RESULT& result) {
  return result.as_notice ? finish_job_with_notice(result.code, result.message)
                          : finish_job(result.code);
}

RECORDED_RESULT_USE recorded_result_use(const FINAL_RESULT& recorded,
                                        const std::string& result_name) {
  if (!recorded.identified || recorded.result_name != result_name) {
    return RECORDED_RESULT_USE::foreign;
  }
  return recorded.vm_exists ? RECORDED_RESULT_USE::clean_up : RECORDED_RESULT_USE::finish;
}

EXIT_DECISION finish_recorded_result(VBOX_BASE& vm, const std::string& result_name) {
  FINAL_RESULT result;
  if (!read_final_result(result)) return go_on();
  switch (recorded_result_use(result, result_name)) {
    case RECORDED_RESULT_USE::foreign:
      vboxlog_msg("Ignoring and removing a final result (%d) recorded for another job (%s).",
                  result.code, result.identified ? result.result_name.c_str() : "unnamed");
      quarn_delete_file(kFinalResultFile);
      return go_on();
    case RECORDED_RESULT_USE::clean_up:
      vboxlog_msg("The job ended with %d in an earlier start; finishing its clean-up.",
                  result.code);
      vm.set_vm_name(vm.vm_master_name());
      vm.poll(false);  // a VM still running is powered off by the clean-up
      return end_after_clean_up(vm.cleanup(), true, result);
    case RECORDED_RESULT_USE::finish:
      vboxlog_msg("The job ended with %d in an earlier start, before it had a VM.", result.code);
      break;
  }
  return final_result_exit(result);
}
