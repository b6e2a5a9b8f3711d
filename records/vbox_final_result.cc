#include "records/vbox_final_result.h"

#include <stdio.h>

#include <vector>

#include "runtime/filenames.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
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
