// Trickle-up messages and intermediate file uploads: the files the
// application leaves in the slot directory, the notices the timer thread
// sends about them, and the upload results the client reports back.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/diagnostics.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"
#include "support/error_numbers.h"
#include "support/repeat_log.h"
#include "support/filesys.h"
#include "support/foreign_file.h"

namespace quarn_rt {

namespace {

// The integer right after "<status>" in `line`: decimal, "0x" hexadecimal or
// leading-0 octal. False when there is none or it does not fit an int.
bool parse_status_line(const char* line, int& code) {
  const char* p = strstr(line, "<status>");
  if (!p) return false;
  p += strlen("<status>");
  char* end = nullptr;
  errno = 0;
  long v = strtol(p, &end, 0);
  if (end == p || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  code = static_cast<int>(v);
  return true;
}

}  // namespace

void send_trickle_notices() {
  bool trickle = state.have_new_trickle_up, upload = state.have_new_upload_file;
  if (!(trickle || upload) || state.standalone || !state.app_client_shm) return;
  char msg[MSG_CHANNEL_SIZE];
  snprintf(msg, sizeof(msg), "%s%s", trickle ? "<have_new_trickle_up/>\n" : "",
           upload ? "<have_new_upload_file/>\n" : "");
  quarn_info("Sending Trickle Up Message");
  if (state.app_client_shm->block->trickle_up.send_msg(msg)) {
    // Only what this message announced is cleared: a request raised after the
    // flags were read waits for the next second.
    if (trickle) state.have_new_trickle_up = false;
    if (upload) state.have_new_upload_file = false;
  }
}

void take_over_left_trickle_up() {
  if (state.standalone) return;
  std::string text;
  // The largest trickle the program writes, with its variety line.
  if (read_foreign_head(kTrickleUpFile, kTrickleUpReadCap, text) != 0) return;
  state.trickle_up_left_over = text;
  state.have_trickle_up_left_over = true;
  state.have_new_trickle_up = true;
}

void handle_trickle_down_msg(const char* msg) {
  quarn_info("Received Trickle Down Message");
  if (strstr(msg, "<have_trickle_down/>")) state.have_trickle_down = true;
  if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
}

namespace {

// The runtime's own line form, for the counted log below.
void runtime_line(const char* line) {
  char prefix[256];
  fprintf(stderr, "%s %s\n", quarn_msg_prefix(prefix, sizeof(prefix)), line);
}

}  // namespace

void handle_upload_file_status() {
  // The slot may hold any number of status files: each failure is counted.
  REPEAT_LOG log(32, runtime_line);
  std::string dir;
  if (!relative_to_absolute("", dir)) return;
  DirScanner scanner(dir);
  std::string entry;
  const size_t prefix_len = strlen(kUploadStatusPrefix);
  while (scanner.scan(entry)) {
    std::string name = entry.substr(0, 255);
    if (name.compare(0, prefix_len, kUploadStatusPrefix) != 0) continue;
    std::string logical_name = name.substr(prefix_len);
    std::string path = dir + "/" + name;
    // Read and listed under the lock: a new request for the name, which
    // removes its earlier status, comes before or after, never in between.
    RUNTIME_LOCK guard(state.upload_status_lock);
    FILE* f = open_foreign_stream(path.c_str(), kSmallRecordCap);
    if (!f) {
      log.msg("handle_file_upload_status: can't open %s", name.c_str());
      continue;
    }
    char line[256];
    bool have_line = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    int code = 0;
    if (have_line && parse_status_line(line, code)) {
      state.upload_file_status.push_back(UPLOAD_FILE_STATUS{logical_name, code});
    } else {
      log.msg("handle_upload_file_status: can't parse %s", have_line ? line : name.c_str());
    }
  }
}

namespace {

// A new upload of `name`: the client's answer to an earlier one (its status
// file, read again at every notice, and what was listed from it) is not
// this one's.
void forget_upload_status(const std::string& name) {
  RUNTIME_LOCK guard(state.upload_status_lock);
  const std::string status_file = kUploadStatusPrefix + name;
  unlink(status_file.c_str());
  std::vector<UPLOAD_FILE_STATUS>& list = state.upload_file_status;
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].logical_name == name) list.erase(list.begin() + static_cast<long>(i));
  }
}

}  // namespace

}  // namespace quarn_rt

using namespace quarn_rt;

int quarn_send_trickle_up(const char* variety, const char* text) {
  int r = quarn_write_trickle_up(variety, text);
  if (r) return r;
  quarn_announce_trickle_up();
  return 0;
}

int quarn_write_trickle_up(const char* variety, const char* text) {
  if (quarn_trickle_up_pending()) return ERR_RETRY;
  const std::string tmp = std::string(kTrickleUpFile) + ".tmp";
  FILE* f = open_regular_for_writing(tmp.c_str(), false);
  if (!f) return ERR_FOPEN;
  std::string content = std::string("<variety>") + (variety ? variety : "") + "</variety>\n";
  if (text) content += text;
  if (!finish_replacement(f, tmp, kTrickleUpFile, content)) return ERR_WRITE;
  state.trickle_up_unannounced = true;
  return 0;
}

void quarn_announce_trickle_up() {
  // Raised before the mark is cleared: a look in between finds it pending.
  state.have_new_trickle_up = true;
  state.trickle_up_unannounced = false;
}

int quarn_trickle_up_pending() {
  if (state.standalone) return 0;
  // The flags first, then the channel: the timer thread places the notice
  // before it clears the flag, so that one of them always shows it.
  const bool held =
      state.trickle_up_unannounced || state.have_new_trickle_up ||
      (state.app_client_shm && state.app_client_shm->block &&
       state.app_client_shm->block->trickle_up.has_msg());
  if (!held) return 0;
  // The client reads "trickle_up.xml" when it takes the notice and keeps the
  // trickle as its own: once the file is gone it has nothing to wait for.
  struct stat sb;
  return lstat(kTrickleUpFile, &sb) == 0 ? 1 : 0;
}

bool quarn_trickle_up_left_over(std::string& text) {
  text = state.trickle_up_left_over;
  return state.have_trickle_up_left_over;
}

int quarn_upload_file(const std::string& name) {
  // The request file is "quarn_ufr_" + the name in the slot directory; a name
  // with a '/' would place it elsewhere.
  if (!is_plain_file_name(name)) return ERR_BAD_FILENAME;
  std::string physical;
  int retval = quarn_resolve_filename_s(name.c_str(), physical);
  if (retval) return retval;
  forget_upload_status(name);
  std::string request = kUploadRequestPrefix + name;
  FILE* f = open_regular_for_writing(request.c_str(), false);
  if (!f) return ERR_FOPEN;
  state.have_new_upload_file = true;
  fclose(f);
  state.handle_trickle_downs = true;
  return 0;
}

int quarn_upload_status(const std::string& name) {
  RUNTIME_LOCK guard(state.upload_status_lock);
  for (const UPLOAD_FILE_STATUS& s : state.upload_file_status) {
    if (s.logical_name == name) return s.result_code;
  }
  return ERR_NOT_FOUND;
}

int quarn_receive_trickle_down(char* buf, int len) {
  state.handle_trickle_downs = true;
  if (!state.have_trickle_down) return 0;
  DirScanner scanner(".");
  std::string name;
  while (scanner.scan(name)) {
    if (name.find("trickle_down") == std::string::npos) continue;
    // Bounded and always terminated (a name that fills `buf` is cut).
    if (buf && len > 0) snprintf(buf, len, "%s", name.c_str());
    return 1;
  }
  state.have_trickle_down = false;
  return 0;
}
