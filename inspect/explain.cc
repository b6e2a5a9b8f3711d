// --explain: the ending of a job read back from its log and records, matched
// against the troubleshooting table of docs/troubleshooting.md.
#include "inspect/explain.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hypervisor/vm_logs.h"
#include "runtime/filenames.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/xml_parser.h"

namespace {

// Codes a row of the table takes besides one exact code.
constexpr int kAnyCode = INT_MIN;
constexpr int kNegativeCode = INT_MIN + 1;

enum ROW_END { ENDS_FINAL, ENDS_TEMPORARY, ENDS_USED_UP, GOES_ON };

// One row of the troubleshooting table: the texts of log lines that show it
// (none: the row follows from the ending alone), and its cells.
struct EXPLAIN_ROW {
  ROW_END end;
  int code;  // for ENDS_FINAL: the code, kAnyCode or kNegativeCode
  const char* signatures[4];
  const char* ends;
  const char* cause;
  const char* todo;
};

const char kRunStart[] = "): starting";
const char kFinishLine[] = "called quarn_finish(";
// The last line of the crash handler's report, after the backtrace.
const char kCrashEnd[] = "Exiting...";
const char kStoppedLine[] = "Successfully stopped VM.";
// The line every temporary exit writes: the delay, then in brackets the
// reason or kNoReasonGiven, then ").".
const char kTemporaryLine[] = "Leaving the job for later: the client restarts it in ";
const char kNoReasonGiven[] = "no reason given";
// The rows whose VM ended by itself, and the lines that tell how.
const char kPrematureLine[] = "VM Premature Shutdown Detected.";
const char kVmExitedLine[] = "Virtual machine exited.";
const char kStateChangeLine[] = "VM state change detected. (old = '";
const char kGuestLogLine[] = "): Guest Log: ";
// Of the guest's own lines before its VM ended, this many are quoted.
constexpr size_t kGuestLinesQuoted = 3;

const EXPLAIN_ROW kRows[] = {
    {ENDS_TEMPORARY, 0, {"Could not detect VM Hypervisor."},
     "temporary: \"Detection of VM Hypervisor failed.\"",
     "VirtualBox is not installed, or VBoxManage is not on the PATH, in /usr/bin or in "
     "/usr/local/bin, or it does not answer --version",
     "Volunteer: install VirtualBox; check that `VBoxManage --version` works for the user the "
     "client runs as."},
    {ENDS_TEMPORARY, 0, {"Incompatible version of VirtualBox detected."},
     "temporary (shown to the volunteer): \"Incompatible version of VirtualBox detected; please "
     "upgrade.\"",
     "VirtualBox 4.2.6, 4.2.18 or 4.3.0, which are known to break jobs",
     "Volunteer: upgrade VirtualBox."},
    {ENDS_TEMPORARY, 0, {"WARNING: The VirtualBox kernel modules are not loaded."},
     "temporary: \"Please update/recompile VirtualBox kernel drivers.\"",
     "VirtualBox's kernel driver is not loaded (not yet allowed in the system's security "
     "settings, or built for another kernel)",
     "Volunteer: allow or rebuild the driver, or reinstall VirtualBox."},
    {ENDS_TEMPORARY, 0, {"WARNING: VirtualBox incompatible dependencies detected."},
     "temporary: \"Please update/reinstall VirtualBox\"",
     "a VirtualBox installation mixed from two versions", "Volunteer: reinstall VirtualBox."},
    {ENDS_TEMPORARY, 0, {"Communication with VM Hypervisor failed."},
     "temporary: \"Communication with VM Hypervisor failed.\"",
     "VirtualBox's service does not answer `list hostinfo`; with no answer at all, often a host "
     "short of memory",
     "Volunteer: close programs or restart the computer; if it persists, reinstall VirtualBox."},
    {ENDS_TEMPORARY, 0, {"run VirtualBox in headfull mode at the same time."},
     "temporary: \"Incompatible configuration detected.\"",
     "the client runs as a service and the volunteer asked to see the VM's window",
     "Volunteer: turn the VM window off, or install the client as a normal program."},
    {ENDS_FINAL, -148, {"ERR_CPU_VM_EXTENSIONS_DISABLED"}, "final -148 (status 108)",
     "VT-x (Intel) or AMD-V (AMD) is turned off in the computer's firmware (BIOS/UEFI)",
     "Volunteer: turn it on in the firmware set-up."},
    {ENDS_FINAL, -148, {"VirtualBox has reported an improperly configured virtual machine."},
     "final -148 (status 108)", "the processor has no VT-x/AMD-V at all, and the VM needs it",
     "Administrator: a 64-bit guest needs acceleration; offer a 32-bit image for such hosts."},
    {ENDS_TEMPORARY, 0, {"VM type requires acceleration but the current configuration"},
     "temporary: \"Please upgrade QUARN to the latest version.\"",
     "a 64-bit os_name on a host where acceleration is off (the line before says why)",
     "Volunteer: turn VT-x/AMD-V on, or upgrade the client; administrator: a 32-bit image runs "
     "on such hosts."},
    {ENDS_TEMPORARY, 0, {"another hypervisor has locked the hardware acceleration"},
     "temporary: \"Forign VM Hypervisor locked hardware acceleration features.\"",
     "another hypervisor (Hyper-V, KVM, Parallels, VMware, a container runtime's VM) holds "
     "VT-x/AMD-V",
     "Volunteer: quit the other hypervisor while jobs run."},
    {ENDS_TEMPORARY, 0, {"failed to allocate enough memory to start the configured virtual"},
     "temporary: \"VM Hypervisor was unable to allocate enough memory to start VM.\"",
     "the host has too little free memory for the VM",
     "Volunteer: close programs, or let the client use more memory; administrator: check "
     "memory_size_mb."},
    {ENDS_TEMPORARY, 0, {"NOTE: VirtualBox has failed to allocate enough memory to continue."},
     "temporary: \"VM Hypervisor was unable to allocate enough memory.\"",
     "the host ran out of memory while the VM ran",
     "Volunteer: close programs, or let the client use more memory."},
    {ENDS_FINAL, 205, {"ERROR: VM reports there is not enough memory to finish the task."},
     "final 205", "the guest ran out of its own memory (it logged \"EXIT_OUT_OF_MEMORY\")",
     "Administrator: give the VM more memory (memory_size_mb, or the application's "
     "--memory_size_mb)."},
    {ENDS_TEMPORARY, 0, {"NOTE: VM failed to enter an online state within the timeout period."},
     "temporary: \"VM Hypervisor failed to enter an online state in a timely fashion.\"",
     "the VM was not running 300 seconds after its start: an overloaded host, a slow disk, a "
     "VirtualBox that hangs",
     "Usually passes by itself; if it repeats, read the VirtualBox logs copied into the log."},
    {ENDS_TEMPORARY, 0, {"NOTE: VM session lock error encountered.", "NOTE: VM was already running."},
     "temporary: \"VM environment needed to be cleaned up.\"",
     "another process holds the VM: a VirtualBox window open on it, or an earlier run still going",
     "Volunteer: close VirtualBox's own window; the next start takes the VM over."},
    {ENDS_TEMPORARY, 0, {"Command ended early: the job is to stop.", "VM failed to start."},
     "temporary: \"VM environment needed to be cleaned up.\"",
     "the client asked the job to quit (or went away) while a VBoxManage command ran, or startvm "
     "never returned",
     "Nothing if the client asked; if starts keep hanging, restart VirtualBox or the computer."},
    {ENDS_TEMPORARY, 0,
     {"ERROR: VM task failed to pause", "ERROR: VM task failed to resume",
      "ERROR: Checkpoint maintenance failed", "lost communication with VirtualBox"},
     "temporary: \"VM job unmanageable, restarting later.\"",
     "VirtualBox refused or did not answer a command while the job ran",
     "Usually passes; if it repeats, restart VirtualBox or the computer, and send "
     "\"vbox_trace.txt\" to the project."},
    {ENDS_TEMPORARY, 0, {"Can't acquire lockfile"},
     "temporary (600 seconds): \"Waiting to acquire slot directory lock.  Another instance may "
     "be running.\"",
     "another guestkeeper still runs in the slot",
     "Nothing: the client starts the job again once the other has ended."},
    {ENDS_TEMPORARY, 0,
     {"No heartbeat from client for 30 sec - exiting", "QUARN client no longer exists - exiting",
      "shared memory is gone - exiting"},
     "temporary, no reason", "the client stopped or went away; the VM was saved or powered off",
     "Nothing: this is how the client pauses a job."},
    {ENDS_TEMPORARY, 0, {"VM Temporary Exit File Detected."},
     "temporary, the guest's delay and message", "the guest asked to be started again later",
     "What the guest's message says."},
    {ENDS_TEMPORARY, 0, {}, "temporary, no reason",
     "the client stopped or suspended the job; with enable_vm_savestate_usage the VM is saved, "
     "else powered off",
     "Nothing: this is how the client pauses a job."},
    {ENDS_FINAL, 0, {"VM Completion File Detected."}, "final 0", "the job is done", ""},
    {ENDS_FINAL, 0, {kVmExitedLine}, "final 0",
     "the VM stopped by itself: the job is done; or, for a job without job_duration, a guest "
     "that powered off without writing its completion trigger, whatever its job did",
     "Administrator, when the job had failed: let the guest write the completion trigger before "
     "it powers off (`gk-guest run JOB` does)."},
    {ENDS_FINAL, 0, {}, "final 0", "the job is done (it reached its job_duration)", ""},
    {ENDS_FINAL, 1, {"VM Completion File Detected."}, "final 1",
     "the guest reported a failure (line 1 of its completion trigger not 0)",
     "Administrator: the guest's message and its \"Guest Log:\" lines in the log."},
    {ENDS_FINAL, kAnyCode, {kPrematureLine}, "final 194, or the VM's exit code",
     "the VM crashed, or (only for a job with a job_duration) stopped before that duration "
     "without a completion trigger",
     "Administrator: the guest's last \"Guest Log:\" lines and VirtualBox's log show why."},
    {ENDS_FINAL, 194, {}, "final 194", "the client aborted the job", "Nothing."},
    {ENDS_FINAL, -148, {"VboxSvc crashed while attempting to restore the current snapshot."},
     "final -148 (status 108)", "VirtualBox's service died while restoring the job's snapshot",
     "Volunteer: restart VirtualBox; the job cannot be resumed."},
    {ENDS_FINAL, -108, {"can't open job file"}, "final -108 (status 148)",
     "no \"vbox_job.xml\" in the slot",
     "Administrator: ship it with the job; check it with `guestkeeper --check-job`."},
    {ENDS_FINAL, -112, {"ERROR: Cannot parse job file: -112"}, "final -112 (status 144)",
     "\"vbox_job.xml\" is not a vbox_job document, or is cut off",
     "Administrator: `guestkeeper --check-job` shows where."},
    {ENDS_FINAL, -108, {"ERROR: Could not record the temporary exit"}, "final -108 (status 148)",
     "the slot cannot be written (disk full, permissions)", "Volunteer: free disk space."},
    {ENDS_FINAL, kNegativeCode, {"Error in ", "Creating virtual floppy image failed."},
     "final, another negative code or a VirtualBox code",
     "the VM could not be created or started: a missing disk image, an os_name VirtualBox does "
     "not know, a memory size it refuses",
     "Administrator: `guestkeeper --check-job --slot DIR` on a copy of the slot, and the failing "
     "command in \"vbox_trace.txt\"."},
    {ENDS_FINAL, 193,
     {"SIGSEGV: segmentation violation", "SIGBUS: bus error", "SIGILL: illegal instruction",
      "SIGABRT: abort called"},
     "final 193", "guestkeeper crashed",
     "Send the log to the project."},
    {ENDS_USED_UP, 197, {}, "status 197", "the job's elapsed time was already past job_duration",
     "Nothing: the job had already run its length."},
    {GOES_ON, 0, {"Required extension pack not installed, remote desktop not enabled."},
     "(the job goes on)", "enable_remotedesktop without VirtualBox's extension pack",
     "Volunteer: install the Oracle VM VirtualBox Extension Pack to watch the VM; the job runs "
     "without it."},
};

// What VirtualBox's own lines in a VM log mean, for the report.
struct VM_LOG_SIGN {
  const char* texts[4];
  const char* meaning;
};

const VM_LOG_SIGN kVmLogSigns[] = {
    {{"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"}, "VT-x/AMD-V is not available to VirtualBox"},
    {{"VERR_VMX_MSR_", "VERR_SVM_DISABLED"}, "VT-x/AMD-V is turned off in the firmware"},
    {{"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"}, "another hypervisor holds VT-x/AMD-V"},
    {{"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"}, "the host had too little memory for the VM"},
    {{"GURU_MEDITATION", "'GuruMeditation'"},
     "guru meditation: the guest brought the VM to a halt (a triple fault or the like)"},
    {{"VERR_DISK_FULL"}, "the host's disk is full: VirtualBox paused the VM"},
    {{"Power up failed"}, "the VM could not be powered up"},
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool row_fits(const EXPLAIN_ROW& row, const EXPLANATION& e) {
  switch (e.ending) {
    case EXPLANATION::FINAL:
      return row.end == ENDS_FINAL && (row.code == e.code || row.code == kAnyCode ||
                                       (row.code == kNegativeCode && e.code < 0));
    case EXPLANATION::TEMPORARY:
      return row.end == ENDS_TEMPORARY;
    case EXPLANATION::TIME_USED_UP:
      return row.end == ENDS_USED_UP;
    case EXPLANATION::NONE:
      return false;
  }
  return false;
}

// How well a fitting row fits: its exact code beats a range of codes, and the
// temporary exit's reason as the record holds it beats another reason.
int row_rank(const EXPLAIN_ROW& row, const EXPLANATION& e) {
  if (e.ending == EXPLANATION::TEMPORARY && e.have_delay && !e.reason.empty()) {
    return strstr(row.ends, ("\"" + e.reason + "\"").c_str()) ? 1 : 0;
  }
  return row.code == kAnyCode || row.code == kNegativeCode ? 0 : 1;
}

// The last line from `from` on that holds one of `texts`; -1 when none does.
int last_line_with(const std::vector<std::string>& lines, size_t from, const char* const* texts,
                   int count) {
  for (size_t i = lines.size(); i-- > from;) {
    for (int t = 0; t < count && texts[t]; t++) {
      if (lines[i].find(texts[t]) != std::string::npos) return static_cast<int>(i);
    }
  }
  return -1;
}

std::string cited(int index, const std::string& line) {
  return "line " + std::to_string(index + 1) + ": " + line;
}

// The ending that `line` states: a call of quarn_finish, or the line of a
// temporary exit with its delay and reason. False when it states none.
bool read_ending_line(const std::string& line, EXPLANATION& e) {
  size_t at = line.find(kFinishLine);
  if (at != std::string::npos) {
    e.ending = EXPLANATION::FINAL;
    e.code = atoi(line.c_str() + at + strlen(kFinishLine));
    return true;
  }
  at = line.find(kTemporaryLine);
  size_t open = line.find(" seconds (", at);
  size_t close = line.rfind(").");
  if (at == std::string::npos || open == std::string::npos || close == std::string::npos ||
      close < open)
    return false;
  e.ending = EXPLANATION::TEMPORARY;
  e.have_delay = true;
  e.delay = atoi(line.c_str() + at + strlen(kTemporaryLine));
  e.reason = line.substr(open + 10, close - open - 10);
  if (e.reason == kNoReasonGiven) e.reason.clear();
  return true;
}

// The ending as the log's last run states it.
void read_log_ending(const std::vector<std::string>& lines, size_t run, EXPLANATION& e) {
  for (size_t i = lines.size(); i-- > run;) {
    if (!read_ending_line(lines[i], e)) continue;
    e.source = "the log (" + cited(static_cast<int>(i), lines[i]) + ")";
    return;
  }
}

// The ending as the slot's end records tell it.
void read_end_records(const EXPLAIN_INPUT& in, EXPLANATION& e) {
  if (in.have_temporary_record) {
    std::vector<std::string> record = split_lines(in.temporary_record);
    e.ending = EXPLANATION::TEMPORARY;
    e.have_delay = true;
    e.delay = record.empty() ? 0 : atoi(record[0].c_str());
    if (record.size() > 1) e.reason = record[1];
    e.source = kTemporaryExitFile;
  } else if (in.have_finish_record) {
    e.ending = EXPLANATION::FINAL;
    e.code = atoi(in.finish_record.c_str());
    e.source = kFinishCalledFile;
  }
}

// The last number that the element `name` of the record `text` (root
// `root`) holds, read as the program reads it; false when none reads.
bool record_number(const std::string& text, const char* root, const char* name, double& value) {
  MIOFILE mf;
  mf.init_buf_read(text.c_str());
  XML_PARSER xp(&mf);
  xp.decimal_numbers = true;
  if (!xp.parse_start(root)) return false;
  bool found = false;
  while (!xp.next_token()) {
    double v;
    if (xp.token_is_tag && xp.parse_double(name, v)) {
      value = v;
      found = true;
    }
  }
  return found;
}

// Status 197 when the slot's records prove it: the job has a job_duration
// and its last checkpoint an elapsed time past it, as the start compares
// them.
void read_time_used_up(const EXPLAIN_INPUT& in, EXPLANATION& e) {
  double duration = 0, elapsed = 0;
  if (!record_number(in.job_file, "vbox_job", "job_duration", duration) ||
      !record_number(in.checkpoint_record, "vbox_checkpoint", "elapsed_time", elapsed))
    return;
  if (!std::isfinite(duration) || !std::isfinite(elapsed) || duration <= 0 || elapsed <= duration)
    return;
  e.ending = EXPLANATION::TIME_USED_UP;
  e.code = 197;
  e.job_duration = duration;
  e.elapsed_time = elapsed;
  e.source = std::string(kCheckpointFile) + " and " + kJobFile;
}

// How the VM of a job ended by itself: the last state change of the run
// before the line at `end` that names a state it stopped in, and the
// guest's last lines before it. A crash ('aborted') and a power-off are
// told apart in the likely cause of the premature-shutdown row.
void note_vm_end(const std::vector<std::string>& lines, size_t run, size_t end, EXPLANATION& e) {
  size_t change = end;
  std::string state;
  for (size_t i = end; i-- > run && change == end;) {
    size_t at = lines[i].find(kStateChangeLine);
    size_t to = lines[i].find("new = '", at);
    if (at == std::string::npos || to == std::string::npos) continue;
    state = lines[i].substr(to + 7, lines[i].find('\'', to + 7) - to - 7);
    if (state == "aborted" || state == "aborted-saved" || state == "poweroff") change = i;
  }
  if (change == end) return;
  std::vector<size_t> guest;
  for (size_t i = change; i-- > run && guest.size() < kGuestLinesQuoted;) {
    if (lines[i].find(kGuestLogLine) != std::string::npos) guest.insert(guest.begin(), i);
  }
  for (size_t i : guest) e.evidence.push_back(cited(static_cast<int>(i), lines[i]));
  e.evidence.push_back(cited(static_cast<int>(change), lines[change]));
  if (strcmp(e.row, "final 194, or the VM's exit code") != 0) return;
  e.cause = state == "poweroff"
                ? "the guest powered its VM off before the job's job_duration without writing a "
                  "completion trigger (the VM's state became 'poweroff'): its job gave up or failed"
                : "the VM crashed: its process ended without a power-off (the VM's state became "
                  "'aborted'); VirtualBox's log, copied into the job's log, may say why";
}

// The row that the latest telling line of the last run shows, or the row the
// ending alone gives.
void match_row(const std::vector<std::string>& lines, size_t run, EXPLANATION& e) {
  const EXPLAIN_ROW* best = nullptr;
  int best_line = -1;
  int best_rank = 0;
  for (const EXPLAIN_ROW& row : kRows) {
    if (!row_fits(row, e) || !row.signatures[0]) continue;
    int line = last_line_with(lines, run, row.signatures, 4);
    if (line < 0) continue;
    int rank = row_rank(row, e);
    if (!best || rank > best_rank || (rank == best_rank && line > best_line)) {
      best_rank = rank;
      best = &row;
      best_line = line;
    }
  }
  if (!best) {
    for (const EXPLAIN_ROW& row : kRows) {
      if (row_fits(row, e) && !row.signatures[0]) {
        best = &row;
        break;
      }
    }
  }
  if (!best) return;
  e.row = best->ends;
  e.cause = best->cause;
  e.todo = best->todo;
  if (best_line < 0) return;
  const char* telling = best->signatures[0];
  if (strcmp(telling, kPrematureLine) == 0 || strcmp(telling, kVmExitedLine) == 0)
    note_vm_end(lines, run, static_cast<size_t>(best_line), e);
  e.evidence.push_back(cited(best_line, lines[best_line]));
  // The guest's message follows its trigger's line.
  size_t next = static_cast<size_t>(best_line) + 1;
  if (next < lines.size() && lines[next].find(" Message: ") != std::string::npos)
    e.evidence.push_back(cited(static_cast<int>(next), lines[next]));
}

// Lines of the job going on that are worth a word although they ended nothing.
void note_goes_on(const std::vector<std::string>& lines, size_t run, EXPLANATION& e) {
  for (const EXPLAIN_ROW& row : kRows) {
    if (row.end != GOES_ON) continue;
    int line = last_line_with(lines, run, row.signatures, 4);
    if (line >= 0) e.evidence.push_back(cited(line, lines[line]) + " (" + row.todo + ")");
  }
}

// VirtualBox's own lines from `from` on that tell of a failure, the last of
// each kind, cited with `label` before the line number.
void note_vm_log(const std::vector<std::string>& lines, size_t from, const std::string& label,
                 EXPLANATION& e) {
  std::vector<std::pair<size_t, std::string>> found;  // line, meanings
  for (const VM_LOG_SIGN& sign : kVmLogSigns) {
    for (size_t i = lines.size(); i-- > from;) {
      const std::string& line = lines[i];
      if (is_guest_log_line(line.c_str(), line.size())) continue;
      bool holds = false;
      for (const char* text : sign.texts) holds = holds || (text && line.find(text) != std::string::npos);
      if (!holds) continue;
      size_t k = 0;
      while (k < found.size() && found[k].first != i) k++;
      if (k == found.size()) {
        found.emplace_back(i, sign.meaning);
      } else {
        found[k].second += std::string("; ") + sign.meaning;
      }
      break;
    }
  }
  for (const auto& f : found)
    e.evidence.push_back(label + cited(static_cast<int>(f.first), lines[f.first]) + " (" +
                         f.second + ")");
}

// Without quarn_finish in the log or an end record: a line that only a
// temporary exit follows tells one, and a crash leaves its report.
void guess_ending(const std::vector<std::string>& lines, size_t run, EXPLANATION& e) {
  EXPLANATION temporary;
  temporary.ending = EXPLANATION::TEMPORARY;
  match_row(lines, run, temporary);
  const char* const crash[] = {kCrashEnd};
  if (!temporary.evidence.empty()) {
    e.ending = EXPLANATION::TEMPORARY;
    e.source = "the log (no end record)";
  } else if (last_line_with(lines, run, crash, 1) >= 0) {
    e.ending = EXPLANATION::FINAL;
    e.code = 193;
    e.source = "the log (a crash)";
  } else {
    // A client's quit: the VM is stopped, and the temporary exit that
    // follows writes no line.
    size_t last = lines.size();
    while (last > run && lines[last - 1].empty()) last--;
    if (last > run && lines[last - 1].find(kStoppedLine) != std::string::npos) {
      e.ending = EXPLANATION::TEMPORARY;
      e.source = "the log (the VM was stopped, and no final exit followed)";
    }
  }
}

}  // namespace

EXPLANATION explain_job(const EXPLAIN_INPUT& in) {
  EXPLANATION e;
  e.log_cut = in.log_cut;
  std::vector<std::string> lines = split_lines(in.log);
  size_t run = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find(kRunStart) == std::string::npos ||
        lines[i].find("guestkeeper (") == std::string::npos)
      continue;
    e.runs++;
    run = i;
  }
  if (e.runs > 0) e.run_line = static_cast<int>(run) + 1;
  read_log_ending(lines, run, e);
  // A run without an ending line of its own: the start found the job's time
  // used up (the records prove it, and no line of the run tells another
  // ending), else the end records, else what the lines tell.
  if (e.ending == EXPLANATION::NONE) {
    EXPLANATION guessed;
    guess_ending(lines, run, guessed);
    if (guessed.ending == EXPLANATION::NONE) read_time_used_up(in, e);
  }
  if (e.ending == EXPLANATION::NONE) read_end_records(in, e);
  if (e.ending == EXPLANATION::NONE) guess_ending(lines, run, e);
  if (e.ending != EXPLANATION::NONE) match_row(lines, run, e);
  note_goes_on(lines, run, e);
  // VirtualBox's logs as the job's log holds them (copied in after a
  // failure), then the VM's own log.
  note_vm_log(lines, run, "", e);
  if (!in.vm_log.empty()) note_vm_log(split_lines(in.vm_log), 0, in.vm_log_name + " ", e);
  return e;
}

void print_explanation(const EXPLANATION& e, FILE* out) {
  switch (e.ending) {
    case EXPLANATION::FINAL:
      fprintf(out, "How it ended: final exit with code %d (process status %d), from %s.\n",
              e.code, e.code & 0xff, e.source.c_str());
      break;
    case EXPLANATION::TIME_USED_UP:
      fprintf(out,
              "How it ended: status 197, the job's time was already used up: the elapsed time "
              "%g s of %s is past the job_duration %g s of %s; no end record was written.\n",
              e.elapsed_time, kCheckpointFile, e.job_duration, kJobFile);
      break;
    case EXPLANATION::TEMPORARY:
      if (e.have_delay) {
        fprintf(out, "How it ended: temporary exit, to run again in %d seconds, %s%s%s; from %s.\n",
                e.delay, e.reason.empty() ? "no reason" : "reason \"",
                e.reason.c_str(), e.reason.empty() ? "" : "\"", e.source.c_str());
      } else {
        fprintf(out, "How it ended: temporary exit, read from %s.\n", e.source.c_str());
      }
      break;
    case EXPLANATION::NONE:
      fprintf(out,
              "How it ended: the log shows no ending: the process was killed or is still "
              "running, or (status 197) the job's time was already used up.\n");
      break;
  }
  if (e.log_cut)
    fprintf(out, "The log is longer than %d MiB: only its end was read, and line numbers count "
                 "from there.\n", static_cast<int>(kWholeLogCap >> 20));
  if (e.runs > 1)
    fprintf(out, "The log holds %d starts; this is about the last, from line %d on.\n", e.runs,
            e.run_line);
  if (e.row) {
    fprintf(out, "Troubleshooting row: %s\n", e.row);
    fprintf(out, "  Likely cause: %s\n", e.cause);
    if (e.todo[0]) fprintf(out, "  What to do: %s\n", e.todo);
  }
  if (!e.evidence.empty()) fprintf(out, "The log shows:\n");
  for (const std::string& line : e.evidence) fprintf(out, "  %s\n", line.c_str());
}

namespace {

// The job's log in a slot, as the diagnostics name it.
const char kJobLogFile[] = "stderr.txt";
// Of a VM log only the end tells how the VM ended.
constexpr size_t kVmLogTail = 4 << 20;

// The VM's log in the slot: "<vm>/Logs/VBox.log" in one of its folders.
void read_vm_log(const std::string& slot, EXPLAIN_INPUT& in) {
  DIR* d = opendir(slot.c_str());
  if (!d) return;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kSharedDir) continue;
    name += "/Logs/VBox.log";
    std::string text;
    if (read_foreign_tail((slot + "/" + name).c_str(), kVmLogTail, text) == 0 && !text.empty()) {
      in.vm_log = text;
      in.vm_log_name = name;
      break;
    }
  }
  closedir(d);
}

// The job's log, or of a longer one its last kWholeLogCap bytes from the
// first whole line on.
bool read_log(const std::string& path, EXPLAIN_INPUT& in) {
  FOREIGN_FILE file;
  if (file.open(path.c_str(), 0) != FOREIGN_REGULAR || file.read_tail(in.log, kWholeLogCap) != 0)
    return false;
  in.log_cut = file.size() > static_cast<off_t>(kWholeLogCap);
  if (in.log_cut) in.log.erase(0, in.log.find('\n') + 1);
  return true;
}

bool read_record(const std::string& path, std::string& text) {
  return read_foreign_file(path.c_str(), kSmallRecordCap, text) == 0;
}

// Whether `log` holds a line of guestkeeper's own (a start or a finish).
bool holds_job_log(const std::string& log) {
  return log.find(kFinishLine) != std::string::npos ||
         (log.find("guestkeeper (") != std::string::npos &&
          log.find(kRunStart) != std::string::npos);
}

int explain_usage_error(const std::string& text) {
  fprintf(stderr, "guestkeeper: %s\nTry 'guestkeeper --help'.\n", text.c_str());
  return 2;
}

// A VirtualBox log given alone: what its own lines tell.
int explain_vm_log(const EXPLAIN_INPUT& in, FILE* out) {
  EXPLANATION e;
  note_vm_log(split_lines(in.vm_log), 0, "", e);
  fprintf(out, "%s holds no line of guestkeeper's; read as VirtualBox's log:\n",
          in.vm_log_name.c_str());
  if (e.evidence.empty()) fprintf(out, "  no line of VirtualBox's tells of a failure.\n");
  for (const std::string& line : e.evidence) fprintf(out, "  %s\n", line.c_str());
  return 0;
}

}  // namespace

int explain_command(int argc, char** argv, FILE* out) {
  std::string target;
  bool option_seen = false;
  for (int i = 1; i < argc; i++) {
    if (!option_seen && strcmp(argv[i], "--explain") == 0) {
      option_seen = true;
    } else if (target.empty() && argv[i][0] != '-' && argv[i][0] != '\0') {
      target = argv[i];
    } else {
      return explain_usage_error("--explain takes one SLOT_DIR or FILE, not '" +
                                 std::string(argv[i]) + "'");
    }
  }
  if (target.empty()) target = ".";
  struct stat st;
  if (stat(target.c_str(), &st) != 0) {
    fprintf(stderr, "guestkeeper: %s: %s\n", target.c_str(), strerror(errno));
    return 1;
  }
  EXPLAIN_INPUT in;
  std::string log_path = target;
  if (S_ISDIR(st.st_mode)) {
    log_path = target + "/" + kJobLogFile;
    in.have_finish_record = read_record(target + "/" + kFinishCalledFile, in.finish_record);
    in.have_temporary_record = read_record(target + "/" + kTemporaryExitFile, in.temporary_record);
    if (!read_record(target + "/" + kCheckpointFile, in.checkpoint_record))
      in.checkpoint_record.clear();
    if (read_foreign_file((target + "/" + kJobFile).c_str(), kJobFileCap, in.job_file) != 0)
      in.job_file.clear();
    read_vm_log(target, in);
  }
  if (!read_log(log_path, in)) {
    fprintf(stderr, "guestkeeper: cannot read the job's log %s\n", log_path.c_str());
    if (!in.have_finish_record && !in.have_temporary_record) return 1;
  }
  if (!S_ISDIR(st.st_mode) && !holds_job_log(in.log)) {
    in.vm_log.swap(in.log);
    in.vm_log_name = target;
    return explain_vm_log(in, out);
  }
  EXPLANATION e = explain_job(in);
  print_explanation(e, out);
  return e.ending == EXPLANATION::NONE ? 1 : 0;
}
