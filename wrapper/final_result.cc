/*
 * Keeps a job's result as a small XML record, so that ending a job can be resumed.
 * clean_up_for_result writes the record before it removes the VM; at a later start
 * finish_recorded_result reads it, repeats the clean-up and ends the process through
 * finish_with_result.
 */
#include "wrapper/final_result.h"

#include <stdio.h>

#include <vector>

#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/filesys.h"
#include "support/vboxlog.h"
#include "support/xml_parser.h"
#include "support/xml_util.h"

bool write_final_result(const FINAL_RESULT& result) {
  // Six output characters for each input byte, the length of an entity such as &quot;, plus the
  // NUL: a 10-byte message gets 61 bytes.
  std::vector<char> escaped(result.message.size() * 6 + 1);
  xml_escape(result.message.c_str(), escaped.data(), static_cast<int>(escaped.size()));
  std::string text = "<vbox_final_result>\n    <exit_code>" + std::to_string(result.code) +
                     "</exit_code>\n    <as_notice>" + (result.as_notice ? "1" : "0") +
                     "</as_notice>\n    <message>" + escaped.data() +
                     "</message>\n</vbox_final_result>\n";
  return quarn_replace_file(kFinalResultFile, text);
}

bool read_final_result(FINAL_RESULT& result) {
  FILE* f = quarn_fopen(kFinalResultFile, "r");
  if (!f) return false;
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  // Filled apart from the caller's result, which stays untouched unless the whole record is good.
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
      } else if (!xp.parse_bool("as_notice", read.as_notice)) {
        xp.parse_string("message", read.message);
      }
    }
  }
  fclose(f);
  // A record without its closing tag or exit code counts as none; a missing notice flag or message
  // just keeps its default.
  if (!complete || !has_code) return false;
  result = read;
  return true;
}

void clean_up_for_result(VBOX_VM& vm, const FINAL_RESULT& result) {
  // A registration-only run ends no job: a later start must run it.
  if (!vm.register_only && !write_final_result(result)) {
    vboxlog_msg("ERROR: Cannot record the job's result (%d) before removing the VM.", result.code);
  }
  vm.cleanup();
}

// With only a code, the notice flag stays false, so finish_with_result will show no message.
void clean_up_for_result(VBOX_VM& vm, int code) {
  FINAL_RESULT result;
  result.code = code;
  clean_up_for_result(vm, result);
}

void finish_with_result(const FINAL_RESULT& result) {
  if (result.as_notice) {
    quarn_finish_message(result.code, result.message.c_str(), true);
  } else {
    quarn_finish(result.code);
  }
}

void finish_recorded_result(VBOX_VM& vm) {
  FINAL_RESULT result;
  if (!read_final_result(result)) return;
  vboxlog_msg("The job ended with %d in an earlier start; finishing its clean-up.", result.code);
  vm.vm_name = vm.vm_master_name;
  vm.poll(false);  // a VM still running is powered off by the clean-up
  // Calls cleanup directly because the record is already on disk; a kill here leaves it there for
  // the next start to try again.
  vm.cleanup();
  finish_with_result(result);
}
