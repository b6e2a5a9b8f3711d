// The handle's VBoxManage runner: retries, notes, the error log and the
// trace files.
#include "hypervisor/vbm_runner.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/env.h"
#include "support/foreign_file.h"
#include "support/vboxlog.h"
#include "support/wait.h"

namespace {

bool job_is_to_stop() {
  return quarn_status.no_heartbeat || quarn_status.quit_request || quarn_status.abort_request;
}

// The note that a failure which is always retried adds to the command's
// error report; null for every other result.
const char* retry_note(int result) {
  if (result == VBOX_E_SESSION_LOCKED) {
    return "Another VirtualBox management application has locked the session for\n"
           "this VM. QUARN cannot properly monitor this VM\n"
           "and so this job will be aborted.\n\n";
  }
  if (result == VBOX_E_SERVICE_UNREACHABLE) {
    return "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
           "be reinstalled.\n\n";
  }
  return nullptr;
}

}  // namespace

namespace {

// The notes of vbm_popen_raw, which every command can repeat.
REPEAT_LOG& command_notes() {
  static REPEAT_LOG notes;
  return notes;
}

}  // namespace

VBM_RUNNER::VBM_RUNNER() : stop_requested_(job_is_to_stop) {}

void VBM_RUNNER::flush_counts() {
  errors_.flush();
  command_notes().flush();
}

VBM_RUNNER::VBM_RUNNER(std::function<bool()> stop_requested)
    : stop_requested_(std::move(stop_requested)) {}

int VBM_RUNNER::vbm_popen_raw(VBM_COMMAND& command, std::string& output,
                              const std::function<bool()>& should_abandon) {
  VBM_PROCESS_RESULT run =
      vbm_run_process(command.args, output, command.time_limit, should_abandon);
  if (run.result == ERR_FOPEN) {
    command_notes().msg("vbm_popen popen failed! (%d).", run.error_number);
  }
  if (run.result == RUN_NEEDS_CLEANUP) {
    command_notes().msg("Command ended early: the job is to stop.");
  }
  // A command cut at its limit is a long silence in the job's log however
  // its retry goes, and one that can repeat (a hung service).
  if (run.result == ERR_TIMEOUT) {
    const int limit = command.time_limit > 0 ? command.time_limit : kVbmOuterTimeLimit;
    command_notes().msg("Command cut at its time limit (%d s): %s", limit, command.text.c_str());
  }
  if (run.output_size > output.size()) {
    command_notes().msg("VBoxManage printed %.0f bytes; only the first %.0f were kept.",
                static_cast<double>(run.output_size), static_cast<double>(output.size()));
  }
  return vbm_command_result(command, run, output);
}

int VBM_RUNNER::vbm_popen(VBM_COMMAND& command, std::string& output, const char* item,
                          bool log_error, bool retry_failures, bool log_trace) {
  command.args.insert(command.args.begin(), {"VBoxManage", "-q"});
  command.text = "VBoxManage -q " + command.text;
  // A request to stop that is there before the command starts is being
  // acted on: the commands of that reaction run to their end.
  std::function<bool()> abandon;
  if (!run_to_end_ && stop_requested_ && !stop_requested_()) abandon = stop_requested_;
  if (log_trace) ++commands_sent_;

  std::string notes;
  double delay = 1.0;
  int attempt = 0;
  int result = 0;
  for (;;) {
    result = vbm_popen_raw(command, output, abandon);
    if (log_trace) vbm_trace(command.text, output, result);
    if (result == 0) return 0;
    if (result == RUN_NEEDS_CLEANUP) break;

    // A failure that is always retried is explained once in the notes, and
    // each further attempt waits twice as long.
    const char* note = retry_note(result);
    if (note) {
      if (notes.find(note) == std::string::npos) notes += note;
      if (attempt) delay *= 2;
    }

    bool retry = retry_failures || note;
    if (!retry || attempt > 4) break;
    // The pause before the next attempt ends with a stop when the command
    // itself would.
    const bool stopped = pause_for(delay, abandon ? kEveryStop : 0) == WaitEnd::kStopped;
    ++attempt;
    if (stopped || (abandon && abandon())) {
      result = RUN_NEEDS_CLEANUP;
      break;
    }
  }

  if (log_error && errors_.first("Error in %s for VM: %d", item ? item : "", result)) {
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", result,
                command.text.c_str(), output.c_str());
  }
  return result;
}

int VBM_RUNNER::vbm_essential(const std::string& text_template,
                              const std::vector<std::string>& values, const char* item) {
  std::string output;
  VBM_COMMAND cmd = vbm_command(text_template.c_str(), values);
  return vbm_popen(cmd, output, item, true, true, true);
}

int VBM_RUNNER::vbm_optional(const std::string& text_template,
                             const std::vector<std::string>& values, const char* item) {
  std::string output;
  VBM_COMMAND cmd = vbm_command(text_template.c_str(), values);
  return vbm_popen(cmd, output, item, false, false, true);
}

void VBM_RUNNER::vbm_trace(const std::string& command, const std::string& output, int result) {
  vbm_replay(command);

  FILE* f = open_regular_for_writing(kTraceFile, true);
  if (!f) return;
  char stamp[255];
  const time_t now = static_cast<time_t>(env().wall_time());
  struct tm tmv;
  if (!localtime_r(&now, &tmv) || strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv) == 0) {
    stamp[0] = '\0';
  }
  fprintf(f, "%s (%d): ", stamp, static_cast<int>(getpid()));
  // A huge answer is cut: the record shows its beginning and says how much
  // was left out.
  const size_t shown = std::min(output.size(), kVbmTraceOutputLimit);
  fprintf(f, "\nCommand: %s\nExit Code: %d\nOutput:\n", command.c_str(), result);
  fwrite(output.data(), 1, shown, f);
  if (shown < output.size()) {
    fprintf(f, "\n[%.0f more bytes of output left out of this record]",
            static_cast<double>(output.size() - shown));
  }
  fprintf(f, "\n");
  fclose(f);
}

void VBM_RUNNER::vbm_replay(const std::string& command) {
  FILE* f = open_regular_for_writing(kReplayFile, true);
  if (!f) return;
  fprintf(f, "%s\n", command.c_str());
  fclose(f);
}
