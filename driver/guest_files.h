// The files through which the guest talks to guestkeeper — progress,
// completion and temporary-exit triggers, trickle triggers and intermediate
// uploads, all inside the slot's "shared" folder — and the two reports that
// publish the VM's web-application and remote-desktop addresses.
//
// The guest is less trusted than the host: every name is taken relative to
// "shared/" and a name that is absolute or climbs out with ".." is refused;
// each file is reached through CONFINED_FILE, so no symbolic link is ever
// followed, only regular files are read, and reads are capped.
// What the checks remember from one pass to the next lives in a GUEST_FILES
// record that the caller owns (the run keeps one in RUN_STATE). All functions
// run on the driver's thread and are not thread-safe.
#ifndef GK_DRIVER_GUEST_FILES_H
#define GK_DRIVER_GUEST_FILES_H

#include <map>
#include <string>

#include "hypervisor/vbox_base.h"
#include "records/guest_file_roles.h"
#include "records/uploads_done.h"
#include "runtime/filenames.h"
#include "support/confined_file.h"
#include "support/repeat_log.h"

// A completion or temporary-exit trigger, kept open from the check that
// found it to the read and the deletion. A guest that writes the file in
// place may be seen half-way: the trigger counts only once two consecutive
// checks read the same bytes.
struct GUEST_TRIGGER {
  CONFINED_FILE file;
  std::string text;      // what the last check read
  std::string previous;  // what the check before it read
  bool seen = false;     // the check before found a file
  bool ready = false;    // the last check confirmed it
  // "shared" as it stood before a look that found no file at the name (a
  // name without folder parts): while it stands so, no entry was made, so
  // the file is still not there and is not looked for again.
  FOLDER_STAMP absent_in;
};

// What the guest-file checks keep between calls, for the whole run.
struct GUEST_FILES {
  GUEST_TRIGGER completion;
  GUEST_TRIGGER temporary_exit;
  // Trickle bodies read at the previous scan, by name (their digests).
  std::map<std::string, std::string> trickles_seen;
  // The trickle being handed over (name and digest), as recorded in the slot
  // until its trigger file is deleted; read from there at the first scan.
  std::string handing_name;
  std::string handing_digest;
  bool handing_read = false;
  bool handing_written = false;  // it is in "trickle_up.xml" (or the client took it)
  // What the last looks at the trickle triggers and the uploads left waiting
  // (see guest_output_waiting), and how many looks are still to be taken at
  // every pass since the last one that found a guest file (see
  // guest_output_look_due).
  // The finished uploads, by name, as recorded in the slot (read at the
  // first look), and the marks of the files whose uploads were requested.
  std::map<std::string, UPLOAD_MARK> uploads_done;
  std::map<std::string, UPLOAD_MARK> uploads_asked;
  bool uploads_read = false;
  bool trickles_waiting = false;
  bool uploads_waiting = false;
  int follow_looks = 0;
  std::string progress_tail;   // the progress file's end as the previous read found it
  bool progress_seen = false;  // the previous read found the progress file
  // Every message of the guest-file checks, which run at every pass or
  // every tenth: a line is logged once, its repeats counted (a guest that
  // keeps a FIFO in place or a trickle that keeps failing must not fill the
  // log). The run writes the counts out hourly and at its end.
  REPEAT_LOG refusals{256};
  // "shared", open for the run (opened again when it is replaced): each look
  // costs one openat, not a walk from the folder's name.
  CONFINED_DIR shared{kSharedDir};
};

// Builds "shared/<name>" into path. False (path emptied) when the name is
// empty, absolute, has a ".." component, or the path would pass 1023 bytes.
// Logs nothing; see reject_unsafe_guest_names for the logged check.
bool guest_file_path(const std::string& name, std::string& path);

// Removes from the job description every guest-file name that
// guest_name_refusal (records/guest_file_roles.h) refuses, for every role
// of the role table (the single names are cleared, list entries dropped),
// logging one line for each. Called once, right after the job file was read.
void reject_unsafe_guest_names(VBOX_JOB& job);

// Reads the progress file: the last number in its final 32 bytes, limited to
// 0..1 (0 when none). False, fraction_done unchanged, when it cannot be opened
// (or is not a regular file). A value whose line is not ended by a line feed
// is taken only when the previous call read the same bytes; until then
// fraction_done stays as it was.
bool read_fraction_done(GUEST_FILES& gf, double& fraction_done, VBOX_BASE& vm);

// The triggers that end a run: the completion trigger (completion_trigger_file,
// line 1 the exit code) and the temporary-exit one (temporary_exit_trigger_file,
// line 1 the delay). Both are found, confirmed and read the same way, from one
// table row per kind; what each decides is the control loop's.
enum class TRIGGER_KIND { completion, temporary_exit };

// True when the kind's trigger file is set, a regular file of that name is
// in "shared", and this check read the same bytes from it as the check
// before (a guest that writes it in place is not caught half-way): a new
// trigger is thus confirmed at the second check. Only checks made while the
// VM is not paused, saving or restoring count (a held guest may have created
// the file and not yet written it): such a check is false and the next one
// is a first check again. A symbolic link there is logged and deleted; a
// FIFO, socket, device or directory is ignored and logged once. The file
// stays open for the read that follows.
bool trigger_file_exists(GUEST_FILES& gf, TRIGGER_KIND kind, VBOX_BASE& vm);

// True when the last trigger_file_exists of the kind found a file that it
// could not yet confirm: another look, a moment later, is needed.
bool trigger_file_unsettled(const GUEST_FILES& gf, TRIGGER_KIND kind);
// The same for either trigger, the completion or the temporary-exit one.
bool trigger_file_unsettled(const GUEST_FILES& gf);

// first_line <- line 1 as the kind reads it (0 when missing): for the
// completion 0 or 1 (line 1 non-zero), for the temporary exit the delay as an
// integer; is_notice <- line 2 non-zero (left as it was when the line is
// missing), message <- the further lines, from what the check confirmed (at
// most the first 16 KiB of the file). A file that cannot be opened gives 0 and
// an empty message.
void read_trigger_file_info(GUEST_FILES& gf, TRIGGER_KIND kind, int& first_line, bool& is_notice,
                            std::string& message, VBOX_BASE& vm);

// Deletes the temporary-exit trigger file through the folder its check opened
// (a link is removed, not followed).
void delete_temporary_exit_trigger_file(GUEST_FILES& gf, VBOX_BASE& vm);

// One look at the trickle triggers, in list order. A trigger counts once two
// consecutive looks read the same body from it (a file that changed since
// the last look is not yet taken; a body larger than 64 KiB is not sent: the
// file is deleted and that logged). At most one trickle is handed over per
// look, the first confirmed one in list order, and only once the client has
// taken the one before (quarn_trickle_up_pending false): the guest's files
// are the queue, drained at the client's pace. The others are still looked
// at, so that each is confirmed when its turn comes. A handed-over trickle's
// file is deleted; one that cannot be handed over is logged and kept for the
// next look. Each is handed over once, also across a kill: its digest is
// recorded in the slot before it is written into "trickle_up.xml", marked
// written before it is announced, and removed after its file; a later run
// that finds the file with the digest recorded as written deletes it without
// sending it again, once the trickle that run found in "trickle_up.xml" (the
// runtime announces it at its start) has been taken.
// True while anything remains to be handed over or announced: a trigger file
// waiting for its confirming look or its turn, or a trickle whose notice the
// client has not yet taken.
bool check_trickle_triggers(GUEST_FILES& gf, VBOX_BASE& vm);

// One look at the intermediate uploads: requests each upload once its file
// exists, then asks for its status until the client reports it done or
// failed (logged either way). A finished upload is recorded in the slot
// (kUploadsDoneFile: its name, size, modification time and digest, written
// through a synced temporary file) so that no later run requests it again;
// a file that differs from what was uploaded (the guest rewrote it) is a new
// upload, in this run or a later one. A record that cannot be read, or a
// damaged line of it, only costs an upload again. True while an upload whose
// file exists is not yet requested or its status not yet known; false once
// each is done or failed (or has no file).
bool check_intermediate_uploads(GUEST_FILES& gf, VBOX_BASE& vm);

// True when the last looks (check_trickle_triggers,
// check_intermediate_uploads) left something waiting: a trickle or an upload
// to hand over, or a notice the client has not yet taken.
bool guest_output_waiting(const GUEST_FILES& gf);

// Whether the control loop looks at the trickle triggers and uploads in this
// pass although it is not a tenth one: while something waits
// (guest_output_waiting), and for kFollowLooks looks after the last one that
// found a guest file, so that a guest writing trickles one after another, or
// rewriting one, is followed at its own pace rather than every ten seconds.
// An idle pass (nothing found lately) answers false without touching a file.
bool guest_output_look_due(const GUEST_FILES& gf);
const int kFollowLooks = 10;

// Both looks, trickles first: true while either leaves something waiting.
bool check_guest_output(GUEST_FILES& gf, VBOX_BASE& vm);

// Publishes the web-application address (pf_host_port) unless the slot holds
// a "graphics_app" file, and the remote-desktop address (rd_host_port); each
// only when its port is not 0.
void report_web_graphics_url(VBOX_BASE& vm);
void report_remote_desktop_info(VBOX_BASE& vm);

#endif  // GK_DRIVER_GUEST_FILES_H
