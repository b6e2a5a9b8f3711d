#include "driver/final_result.h"

#include <stdio.h>

#include <vector>

#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/vboxlog.h"
#include "support/xml_parser.h"
#include "support/xml_util.h"

namespace {

// Bytes of the record besides its two texts (its tags, an exit code of 11
// characters, the two flags), with room to spare.
const size_t kRecordFrame = 512;
// Every record the writer can make reads back: each byte of the two texts
// escapes to at most 6 ("&#255;").
static_assert(kRecordFrame + 6 * (kFinalMessageCap + kFinalResultNameCap) <= kSmallRecordCap,
              "a final-result record could outgrow what its reader takes");

// The length of `text`'s first `cap` bytes or less, not cutting a UTF-8
// character: a character the cut would split is left out whole.
size_t utf8_prefix_length(const std::string& text, size_t cap) {
  if (text.size() <= cap) return text.size();
  size_t n = cap;
  // Continuation bytes (10xxxxxx) at the cut belong to a character begun
  // before it; a character has at most three of them.
  for (int back = 0; back < 4 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
       back++) {
    n--;
  }
  return (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80 ? cap : n;
}

// The first `cap` bytes of `text` (see utf8_prefix_length), escaped.
std::string escaped(const std::string& text, size_t cap) {
  const std::string kept = text.substr(0, utf8_prefix_length(text, cap));
  std::vector<char> out(kept.size() * 6 + 1);
  xml_escape(kept.c_str(), out.data(), static_cast<int>(out.size()));
  return out.data();
}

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

bool write_final_result(const FINAL_RESULT& result) {
  std::string text = "<vbox_final_result>\n    <exit_code>" + std::to_string(result.code) +
                     "</exit_code>\n    <as_notice>" + (result.as_notice ? "1" : "0") +
                     "</as_notice>\n    <message>" + escaped(result.message, kFinalMessageCap) +
                     "</message>\n    <result_name>" +
                     escaped(result.result_name, kFinalResultNameCap) +
                     "</result_name>\n    <vm_exists>" + (result.vm_exists ? "1" : "0") +
                     "</vm_exists>\n</vbox_final_result>\n";
  return quarn_replace_file(kFinalResultFile, text);
}

bool read_final_result(FINAL_RESULT& result) {
  FILE* f = open_foreign_stream(kFinalResultFile, kSmallRecordCap);
  if (!f) return false;
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  FINAL_RESULT read;
  bool has_code = false, complete = false;
  if (xp.parse_start("vbox_final_result")) {
    while (!xp.next_token()) {
      if (xp.token_is_tag && xp.token_equals("/vbox_final_result")) {
        complete = true;
        break;
      }
      if (xp.parse_int("exit_code", read.code)) {
        has_code = true;
      } else if (xp.parse_string("result_name", read.result_name)) {
        read.identified = true;
      } else if (!xp.parse_bool("as_notice", read.as_notice) &&
                 !xp.parse_bool("vm_exists", read.vm_exists)) {
        xp.parse_string("message", read.message);
      }
    }
  }
  fclose(f);
  if (!complete || !has_code) return false;
  result = read;
  return true;
}

EXIT_DECISION clean_up_for_result(VBOX_BASE& vm, const FINAL_RESULT& result) {
  bool recorded = false;
  // A registration-only run ends no job: a later start must run it.
  if (!vm.register_only()) {
    FINAL_RESULT record = result;
    APP_INIT_DATA aid;
    quarn_get_init_data(aid);
    record.result_name = aid.result_name;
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
