#include "driver/guest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "records/trickle_hand_over.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/confined_file.h"
#include "support/error_numbers.h"
#include "support/foreign_file.h"
#include "support/filesys.h"
#include "support/md5.h"
#include "support/repeat_log.h"
#include "support/vboxlog.h"

namespace {

// What is read of a guest file at most: a completion or temporary-exit
// trigger's two lines and message, a trickle's body (a larger trickle is
// not sent), and the end of the progress file where its last number stands.
const size_t kTriggerCap = 16384;
const size_t kTrickleCap = 65536;
const size_t kProgressTail = 32;

// Opens the guest's `name` in "shared" through the descriptor walker. True
// when a regular file is open. A symbolic link (at the end or as a folder
// part) is logged and, when `remove_link`, removed (the link only, never
// followed); a FIFO, socket, device or directory is refused, logged once
// in the run's refusals. "shared" stays open for the whole run.
bool open_guest_file(GUEST_FILES& gf, CONFINED_FILE& file, const std::string& name,
                     bool remove_link) {
  REPEAT_LOG& refusals = gf.refusals;
  // A file that is only read keeps no descriptor of the folder.
  switch (file.open(gf.shared, name, remove_link)) {
    case CONFINED_FILE::REGULAR:
      return true;
    case CONFINED_FILE::LINK:
      if (!remove_link) {
        refusals.msg("ERROR: '%s' is a symbolic link; it is not followed.", file.where().c_str());
        return false;
      }
      refusals.msg("ERROR: '%s' is a symbolic link; removing it without following it.",
                   file.where().c_str());
      file.remove();
      return false;
    case CONFINED_FILE::NOT_REGULAR:
      refusals.msg("ERROR: '%s' is not a regular file; it is ignored.", file.where().c_str());
      return false;
    default:
      return false;
  }
}

// The leading integer of a line, as atoi reads it, but held to the range of
// int: a guest's "4294967296" must not wrap round to 0 (success).
int line_integer(const std::string& text) {
  long v = strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Takes the next line (its line feed included) of `text` from `pos` on.
bool next_line(const std::string& text, size_t& pos, std::string& line) {
  if (pos >= text.size()) return false;
  size_t end = text.find('\n', pos);
  end = end == std::string::npos ? text.size() : end + 1;
  line = text.substr(pos, end - pos);
  pos = end;
  return true;
}

// Opens and reads the trigger (up to kTriggerCap bytes; a longer one is
// cut, logged once). False when no regular file is there. A regular file
// that cannot be read counts as an empty one.
bool read_trigger(GUEST_FILES& gf, GUEST_TRIGGER& t, const std::string& name) {
  REPEAT_LOG& refusals = gf.refusals;
  t.text.clear();
  if (name.empty()) return false;
  // A look at the folder costs less than a look for a file that is not
  // there, the trigger's state at nearly every pass.
  FOLDER_STAMP before;
  if (name.find('/') == std::string::npos) {
    before = gf.shared.stamp();
    if (before.same(t.absent_in)) return false;
  }
  t.absent_in = FOLDER_STAMP();
  if (!open_guest_file(gf, t.file, name, true)) {
    if (t.file.found() == CONFINED_FILE::ABSENT) t.absent_in = before;
    return false;
  }
  bool more = false;
  t.file.read(t.text, kTriggerCap, 0, &more);
  if (more) {
    refusals.msg("NOTE: '%s' is longer than %d bytes; only its first %d bytes are read.",
                 t.file.where().c_str(), static_cast<int>(kTriggerCap),
                 static_cast<int>(kTriggerCap));
  }
  return true;
}

// Whether the guest is held where it stands and will run on later: a paused
// VM, or one whose state is being saved or restored. It may have created a
// trigger and not yet written it. (A VM that is off writes nothing more.)
bool guest_held(const VBOX_BASE& vm) {
  return vm.online() && (vm.suspended() || vm.saving() || vm.restoring());
}

// One look at a trigger. Only looks taken while the guest is not held
// count: two of them in a row that read the same bytes confirm it. A look
// while it is held confirms nothing and makes the next look a first one.
bool check_trigger(GUEST_FILES& gf, GUEST_TRIGGER& t, const std::string& name,
                   const VBOX_BASE& vm) {
  t.ready = false;
  if (guest_held(vm)) {
    t.seen = false;
    return false;
  }
  if (!read_trigger(gf, t, name)) {
    t.seen = false;
    return false;
  }
  t.ready = t.seen && t.previous == t.text;
  t.previous = t.text;
  t.seen = true;
  return t.ready;
}

// Reads the two-line header and the message of a trigger: what the check
// confirmed, or else what the file holds now. first_line receives line 1's
// integer value; is_notice is set only when line 2 is present. The line feed
// that ends the message's last line ends a line of the file, not the message:
// the client's records add their own after it.
void read_trigger_file(GUEST_FILES& gf, GUEST_TRIGGER& t, const std::string& name,
                       int& first_line, bool& is_notice, std::string& message) {
  first_line = 0;
  message.clear();
  if (!t.ready && !read_trigger(gf, t, name)) return;
  size_t pos = 0;
  std::string line;
  if (next_line(t.text, pos, line)) {
    first_line = line_integer(line);
    if (next_line(t.text, pos, line)) {
      is_notice = line_integer(line) != 0;
      message = t.text.substr(pos);
      if (!message.empty() && message.back() == '\n') message.pop_back();
    }
  }
}

// One kind of trigger: where its name and its state are, and how its line 1
// reads.
struct TRIGGER_ROW {
  TRIGGER_KIND kind;
  const char* role;                   // its element in "vbox_job.xml"
  std::string VBOX_JOB::*file;        // its file name
  GUEST_TRIGGER GUEST_FILES::*state;  // what the checks keep of it
  int (*first_line)(int value);       // line 1's integer as the kind takes it
};

int exit_code_of(int value) { return value != 0 ? 1 : 0; }
int delay_of(int value) { return value; }

const TRIGGER_ROW kTriggers[] = {
    {TRIGGER_KIND::completion, "completion_trigger_file", &VBOX_JOB::completion_trigger_file,
     &GUEST_FILES::completion, exit_code_of},
    {TRIGGER_KIND::temporary_exit, "temporary_exit_trigger_file",
     &VBOX_JOB::temporary_exit_trigger_file, &GUEST_FILES::temporary_exit, delay_of},
};

const TRIGGER_ROW& trigger_row(TRIGGER_KIND kind) {
  for (const TRIGGER_ROW& row : kTriggers) {
    if (row.kind == kind) return row;
  }
  return kTriggers[0];
}

// The progress value in the end of the progress file: the last line from
// whose start a number reads (0 when none), limited to 0..1.
double progress_value(const std::string& tail) {
  double value = 0;
  size_t pos = 0;
  std::string line;
  while (next_line(tail, pos, line)) {
    double x;
    // A "nan" would survive the range limit below and reach the client.
    if (sscanf(line.c_str(), "%lf", &x) == 1 && !std::isnan(x)) value = x;
  }
  if (value > 1) value = 1;
  if (value < 0) value = 0;
  return value;
}

// The trickle as it is handed over: its body up to the first NUL byte.
std::string sent_body(const std::string& text) { return std::string(text.c_str()); }

// Whether `file_text` (a "trickle_up.xml") holds the trickle `name` whose
// sent body has `digest`.
bool holds_trickle(const std::string& file_text, const std::string& name,
                   const std::string& digest) {
  const std::string head = "<variety>" + name + "</variety>\n";
  return file_text.compare(0, head.size(), head) == 0 &&
         trickle_digest(file_text.substr(head.size())) == digest;
}

// The record of the trickle being handed over, read once per run. A record
// that does not say its trickle was written into "trickle_up.xml" whose
// trickle that file holds (now, or as the runtime found it at its start) was
// written all the same: that run ended before it could say so.
void read_hand_over(GUEST_FILES& gf) {
  if (gf.handing_read) return;
  gf.handing_read = true;
  if (!read_trickle_hand_over(gf.handing_name, gf.handing_digest, gf.handing_written)) return;
  if (gf.handing_written) return;
  std::string left, now;
  gf.handing_written =
      (quarn_trickle_up_left_over(left) && holds_trickle(left, gf.handing_name, gf.handing_digest)) ||
      (read_foreign_head(kTrickleUpFile, kTrickleUpReadCap, now) == 0 &&
       holds_trickle(now, gf.handing_name, gf.handing_digest));
}

bool record_hand_over(GUEST_FILES& gf, const std::string& name, const std::string& digest,
                      bool written) {
  if (!write_trickle_hand_over(name, digest, written)) return false;
  gf.handing_name = name;
  gf.handing_digest = digest;
  gf.handing_written = written;
  return true;
}

void clear_hand_over(GUEST_FILES& gf) {
  if (gf.handing_name.empty() && gf.handing_digest.empty()) return;
  remove_trickle_hand_over();
  gf.handing_name.clear();
  gf.handing_digest.clear();
  gf.handing_written = false;
}

// Whether "trickle_up.xml" holds the trickle `name` with `text`.
bool in_trickle_up_file(const std::string& name, const std::string& text) {
  std::string sent;
  if (read_foreign_head(kTrickleUpFile, kTrickleUpReadCap, sent) != 0) return false;
  return sent == "<variety>" + name + "</variety>\n" + sent_body(text);
}

// What became of a confirmed trickle at its hand-over.
enum HAND_OVER { SENT, ALREADY_SENT, KEPT };

// Writes the trickle into "trickle_up.xml" between the two records of its
// hand-over, and then has it announced: false (logged, nothing recorded) when
// it cannot be written. Once the second record is made a restart never
// writes it again, whether or not the client has taken it meanwhile.
bool write_and_announce(GUEST_FILES& gf, const std::string& name, const std::string& body,
                        const std::string& digest) {
  if (!record_hand_over(gf, name, digest, false)) {
    gf.refusals.msg("ERROR: can't record the trickle %s before sending it; it waits.",
                    name.c_str());
    return false;
  }
  gf.refusals.msg("Reporting a trickle. (%s)", name.c_str());
  char variety[256];
  snprintf(variety, sizeof(variety), "%s", name.c_str());
  int r = quarn_write_trickle_up(variety, body.c_str());
  if (r) {
    gf.refusals.msg("quarn_send_trickle_up() failed: %s (%d)", quarnerror(r), r);
    clear_hand_over(gf);
    return false;
  }
  // Should this record fail, the first one and "trickle_up.xml" still tell
  // a restart that the trickle was written.
  record_hand_over(gf, name, digest, true);
  quarn_announce_trickle_up();
  return true;
}

// Hands the confirmed trickle `text` of the open trigger `file` over to the
// client and deletes the file (KEPT: it stays, confirmed, for the next look).
// Called only when the client has taken the trickle before. An earlier run
// that ended between the hand-over and the deletion recorded this trickle as
// written: its file is deleted without sending it again (the client took it,
// or the runtime announced it anew at its start and the client took it).
HAND_OVER hand_over_trickle(GUEST_FILES& gf, CONFINED_FILE& file, const std::string& name,
                            const std::string& text) {
  read_hand_over(gf);
  const std::string body = sent_body(text);
  const std::string digest = trickle_digest(body);
  HAND_OVER outcome = SENT;
  if (gf.handing_written && gf.handing_name == name && gf.handing_digest == digest) {
    gf.refusals.msg("Trickle already sent before a restart; removing its file. (%s)", name.c_str());
    outcome = ALREADY_SENT;
  } else {
    // An earlier trickle with the same body, taken by a client that left
    // the file: it must not pass for this one's hand-over after a kill.
    if (in_trickle_up_file(name, text)) quarn_delete_file(kTrickleUpFile);
    if (!write_and_announce(gf, name, body, digest)) {
      gf.trickles_seen[name] = trickle_digest(text);
      return KEPT;
    }
  }
  file.remove();
  clear_hand_over(gf);
  return outcome;
}

// Reads a trickle trigger that is open: 0 with its body; 1 while it is
// still to be confirmed at the next scan; ERR_FREAD when it cannot be read
// and ERR_FILE_TOO_BIG when it is larger than kTrickleCap (both logged).
// A trickle is sent once two consecutive scans read the same body.
int read_trickle(GUEST_FILES& gf, CONFINED_FILE& file, const std::string& name, std::string& text) {
  bool more = file.size() > static_cast<off_t>(kTrickleCap);
  if (!more && file.read(text, kTrickleCap, 0, &more) != 0) {
    gf.refusals.msg("ERROR: can't read trickle trigger file %s", name.c_str());
    return ERR_FREAD;
  }
  if (more) {
    text.clear();
    gf.refusals.msg("ERROR: trickle trigger file %s holds more than %d bytes; it is not sent.",
                    name.c_str(), static_cast<int>(kTrickleCap));
    return ERR_FILE_TOO_BIG;
  }
  std::string digest = trickle_digest(text);
  std::map<std::string, std::string>::iterator seen = gf.trickles_seen.find(name);
  if (seen == gf.trickles_seen.end() || seen->second != digest) {
    gf.trickles_seen[name] = digest;
    return 1;
  }
  gf.trickles_seen.erase(seen);
  return 0;
}

}  // namespace

bool guest_file_path(const std::string& name, std::string& path) {
  path.clear();
  if (guest_name_refusal(name, false)) return false;
  path = std::string(kSharedDir) + "/" + name;
  return true;
}

void reject_unsafe_guest_names(VBOX_JOB& job) {
  // A job may list any number of names: the first few are logged, the rest counted.
  REPEAT_LOG log;
  drop_refused_guest_names(job, [&log](const GUEST_FILE_ROLE& role, const std::string& name) {
    log.msg("ERROR: Ignoring %s '%s': guest file names must stay inside the shared directory.",
            role.what, name.c_str());
  });
}

bool read_fraction_done(GUEST_FILES& gf, double& fraction_done, VBOX_BASE& vm) {
  std::string path;
  CONFINED_FILE file;
  if (!guest_file_path(vm.job.fraction_done_filename, path) ||
      !open_guest_file(gf, file, vm.job.fraction_done_filename, false)) {
    gf.progress_seen = false;
    return false;
  }
  off_t from = file.size() > static_cast<off_t>(kProgressTail)
                   ? file.size() - static_cast<off_t>(kProgressTail)
                   : 0;
  std::string tail;
  if (file.read(tail, kProgressTail, from) != 0) return false;
  // A number whose line is not yet ended is taken only when it reads the
  // same twice (a guest writing in place may be caught with "0.4" of "0.45"
  // or an empty file).
  bool settled =
      (!tail.empty() && tail.back() == '\n') || (gf.progress_seen && tail == gf.progress_tail);
  gf.progress_tail = tail;
  gf.progress_seen = true;
  if (settled) fraction_done = progress_value(tail);
  return true;
}

bool trigger_file_exists(GUEST_FILES& gf, TRIGGER_KIND kind, VBOX_BASE& vm) {
  const TRIGGER_ROW& row = trigger_row(kind);
  return check_trigger(gf, gf.*row.state, vm.job.*row.file, vm);
}

bool trigger_file_unsettled(const GUEST_FILES& gf, TRIGGER_KIND kind) {
  const GUEST_TRIGGER& t = gf.*trigger_row(kind).state;
  return t.seen && !t.ready;
}

bool trigger_file_unsettled(const GUEST_FILES& gf) {
  for (const TRIGGER_ROW& row : kTriggers) {
    if (trigger_file_unsettled(gf, row.kind)) return true;
  }
  return false;
}

void read_trigger_file_info(GUEST_FILES& gf, TRIGGER_KIND kind, int& first_line, bool& is_notice,
                            std::string& message, VBOX_BASE& vm) {
  const TRIGGER_ROW& row = trigger_row(kind);
  read_trigger_file(gf, gf.*row.state, vm.job.*row.file, first_line, is_notice, message);
  first_line = row.first_line(first_line);
}

void delete_temporary_exit_trigger_file(GUEST_FILES& gf, VBOX_BASE& vm) {
  GUEST_TRIGGER& t = gf.temporary_exit;
  // Deleted through the folder the check opened, never by name again.
  if (t.file.found() == CONFINED_FILE::REGULAR ||
      (!vm.job.temporary_exit_trigger_file.empty() &&
       open_guest_file(gf, t.file, vm.job.temporary_exit_trigger_file, true))) {
    t.file.remove();
  }
  t.file.close();
  t.seen = t.ready = false;
}

bool check_trickle_triggers(GUEST_FILES& gf, VBOX_BASE& vm) {
  // "trickle_up.xml" holds one trickle until the client has taken its
  // notice: a second one written now would replace the first unseen.
  bool turn_taken = quarn_trickle_up_pending() != 0;
  bool waiting = false;
  bool found = false;
  for (const std::string& name : vm.job.trickle_trigger_files) {
    std::string path;
    // The trickle role's name rule (records/guest_file_roles.h).
    if (guest_name_refusal(name, true) || !guest_file_path(name, path)) continue;
    CONFINED_FILE file;
    if (!open_guest_file(gf, file, name, true)) {
      gf.trickles_seen.erase(name);
      // Its file went with the kill that left its hand-over recorded.
      read_hand_over(gf);
      if (gf.handing_name == name) clear_hand_over(gf);
      continue;
    }
    found = true;
    std::string text;
    int r = read_trickle(gf, file, name, text);
    if (r == 1) {
      waiting = true;
    } else if (r != 0) {
      file.remove();
    } else if (turn_taken) {
      // Confirmed, but not its turn: it stays confirmed while it reads the
      // same at the next look.
      gf.trickles_seen[name] = trickle_digest(text);
      waiting = true;
    } else {
      HAND_OVER h = hand_over_trickle(gf, file, name, text);
      if (h == KEPT) waiting = true;
      if (h == SENT) turn_taken = true;
    }
  }
  if (found) gf.follow_looks = kFollowLooks;
  gf.trickles_waiting = waiting || quarn_trickle_up_pending() != 0;
  return gf.trickles_waiting;
}

namespace {

bool same_content(const UPLOAD_MARK& a, const UPLOAD_MARK& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns && a.digest == b.digest;
}

// The mark of the open upload file: false when it cannot be read whole.
bool mark_of(CONFINED_FILE& file, UPLOAD_MARK& mark) {
  if (file.modified_ns(mark.modified_ns) != 0) return false;
  mark.size = static_cast<long long>(file.size());
  md5_state_s md5;
  md5_init(&md5);
  std::string chunk;
  bool more = true;
  for (off_t at = 0; more; at += static_cast<off_t>(chunk.size())) {
    if (file.read(chunk, 1 << 16, at, &more) != 0) return false;
    if (chunk.empty()) break;
    md5_append(&md5, reinterpret_cast<const unsigned char*>(chunk.data()),
               static_cast<int>(chunk.size()));
  }
  unsigned char digest[16];
  md5_finish(&md5, digest);
  char text[33];
  md5_text(digest, text);
  mark.digest = text;
  return true;
}

// The record of finished uploads, read at the first look.
void load_uploads_done(GUEST_FILES& gf) {
  if (gf.uploads_read) return;
  gf.uploads_read = true;
  read_uploads_done(gf.uploads_done);
}

void save_uploads_done(GUEST_FILES& gf) {
  if (!write_uploads_done(gf.uploads_done)) {
    gf.refusals.msg("ERROR: can't record the finished uploads in %s; a restart uploads them again.",
                    kUploadsDoneFile);
  }
}

// A finished upload whose file the guest has changed since: a new upload
// (size and time tell; the digest is not read again at every look).
bool rewritten_since_upload(GUEST_FILES& gf, CONFINED_FILE& file, const std::string& name) {
  std::map<std::string, UPLOAD_MARK>::const_iterator done = gf.uploads_done.find(name);
  if (done == gf.uploads_done.end()) return false;
  long long modified = 0;
  if (file.modified_ns(modified) != 0) return false;
  return static_cast<long long>(file.size()) != done->second.size ||
         modified != done->second.modified_ns;
}

// Requests the upload of the open file, unless a run before uploaded this
// very content: whether it now waits for its status.
bool request_upload(GUEST_FILES& gf, VBOX_INTERMEDIATE_UPLOAD& upload, CONFINED_FILE& file) {
  UPLOAD_MARK mark;
  bool marked = mark_of(file, mark);
  std::map<std::string, UPLOAD_MARK>::const_iterator done = gf.uploads_done.find(upload.file);
  if (marked && done != gf.uploads_done.end() && same_content(done->second, mark)) {
    gf.refusals.msg("Intermediate file already uploaded. (%s)", upload.file.c_str());
    upload.reported = upload.ignore = true;
    return false;
  }
  gf.refusals.msg("Reporting an intermediate file. (%s)", upload.file.c_str());
  int r = quarn_upload_file(upload.file);
  if (r != 0) {
    gf.refusals.msg("quarn_upload_file() failed: %s", quarnerror(r));
    upload.ignore = true;
    return false;
  }
  upload.reported = true;
  if (marked) {
    gf.uploads_asked[upload.file] = mark;
  } else {
    gf.uploads_asked.erase(upload.file);
  }
  return true;
}

// The client's answer for a requested upload: whether it is still awaited.
bool follow_upload(GUEST_FILES& gf, VBOX_INTERMEDIATE_UPLOAD& upload) {
  int status = quarn_upload_status(upload.file);
  if (status == ERR_NOT_FOUND) return true;  // not yet known
  upload.ignore = true;
  if (status != 0) {
    upload.reported = false;  // failed, not done
    gf.refusals.msg("Intermediate file upload failed: %s (%d). (%s)", quarnerror(status), status,
                    upload.file.c_str());
    return false;
  }
  gf.refusals.msg("Intermediate file uploaded. (%s)", upload.file.c_str());
  std::map<std::string, UPLOAD_MARK>::iterator asked = gf.uploads_asked.find(upload.file);
  if (asked != gf.uploads_asked.end()) {
    gf.uploads_done[upload.file] = asked->second;
    gf.uploads_asked.erase(asked);
    save_uploads_done(gf);
  }
  return false;
}

// One intermediate upload entry: whether it still waits for its request or
// its status.
bool check_upload(GUEST_FILES& gf, VBOX_INTERMEDIATE_UPLOAD& upload) {
  std::string path;
  if (guest_name_refusal(upload.file, true) || !guest_file_path(upload.file, path)) return false;
  CONFINED_FILE file;
  CONFINED_FILE::FOUND found = file.open(gf.shared, upload.file);
  if (found == CONFINED_FILE::LINK) {
    // The client would upload whatever the link points at.
    gf.refusals.msg("ERROR: '%s' is a symbolic link; it will not be uploaded.",
                    file.where().c_str());
    upload.ignore = true;
    upload.reported = false;
    return false;
  }
  if (found == CONFINED_FILE::NOT_REGULAR) {
    // A FIFO would hang the client that reads it for the upload.
    gf.refusals.msg("ERROR: '%s' is not a regular file; it is not uploaded.",
                    file.where().c_str());
    return false;
  }
  if (found != CONFINED_FILE::REGULAR) return false;
  if (upload.reported && upload.ignore) {
    // Done: only a file the guest has rewritten since is uploaded again.
    if (!rewritten_since_upload(gf, file, upload.file)) return false;
    gf.refusals.msg("Intermediate file rewritten since its upload; uploading it again. (%s)",
                    upload.file.c_str());
    upload.reported = upload.ignore = false;
  }
  gf.follow_looks = kFollowLooks;
  if (!upload.reported) return request_upload(gf, upload, file);
  return follow_upload(gf, upload);
}

}  // namespace

bool check_intermediate_uploads(GUEST_FILES& gf, VBOX_BASE& vm) {
  bool waiting = false;
  load_uploads_done(gf);
  for (VBOX_INTERMEDIATE_UPLOAD& upload : vm.job.intermediate_upload_files) {
    // A failed one is not tried again in this run.
    if (upload.ignore && !upload.reported) continue;
    if (check_upload(gf, upload)) waiting = true;
  }
  gf.uploads_waiting = waiting;
  return waiting;
}

bool guest_output_waiting(const GUEST_FILES& gf) {
  return gf.trickles_waiting || gf.uploads_waiting;
}

bool guest_output_look_due(const GUEST_FILES& gf) {
  return guest_output_waiting(gf) || gf.follow_looks > 0;
}

bool check_guest_output(GUEST_FILES& gf, VBOX_BASE& vm) {
  if (gf.follow_looks > 0) gf.follow_looks--;
  bool trickles = check_trickle_triggers(gf, vm);
  bool uploads = check_intermediate_uploads(gf, vm);
  return trickles || uploads;
}

void report_web_graphics_url(VBOX_BASE& vm) {
  if (vm.job.pf_host_port == 0 || quarn_file_exists("graphics_app")) return;
  char url[256];
  snprintf(url, sizeof(url), "http://localhost:%d", vm.job.pf_host_port);
  vboxlog_msg("Detected: Web Application Enabled (%s)", url);
  quarn_web_graphics_url(url);
}

void report_remote_desktop_info(VBOX_BASE& vm) {
  if (vm.rd_host_port() == 0) return;
  char addr[256];
  snprintf(addr, sizeof(addr), "localhost:%d", vm.rd_host_port());
  vboxlog_msg("Detected: Remote Desktop Enabled (%s)", addr);
  quarn_remote_desktop_addr(addr);
}
