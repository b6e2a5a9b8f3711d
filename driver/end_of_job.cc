#include "driver/end_of_job.h"

#include <string>
#include <vector>

#include "driver/final_result.h"
#include "driver/guest_files.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/confined_file.h"
#include "support/env.h"
#include "support/vboxlog.h"
#include "support/wait.h"

namespace {

// Whether the guest's `name` is a regular file in "shared" (its names were
// checked when the job was read; a refused one counts as absent).
bool in_shared(GUEST_FILES& gf, const std::string& name) {
  std::string path;
  if (!guest_file_path(name, path)) return false;
  CONFINED_FILE file;
  return file.open(gf.shared, name, false) == CONFINED_FILE::REGULAR;
}

// The files of the guest's output that the client has not yet taken, by
// path: each trickle trigger and unsettled upload present in "shared", and
// "trickle_up.xml" while the client has not taken the notice of its trickle.
std::vector<std::string> waiting_files(RUN_STATE& st) {
  std::vector<std::string> files;
  VBOX_BASE& vm = *st.vm;
  for (const std::string& name : vm.job.trickle_trigger_files) {
    if (in_shared(st.guest_files, name)) files.push_back(std::string(kSharedDir) + "/" + name);
  }
  for (const VBOX_INTERMEDIATE_UPLOAD& upload : vm.job.intermediate_upload_files) {
    if (!upload.ignore && in_shared(st.guest_files, upload.file)) {
      files.push_back(std::string(kSharedDir) + "/" + upload.file);
    }
  }
  if (quarn_trickle_up_pending()) files.push_back(kTrickleUpFile);
  return files;
}

// One look: moves every trickle and upload on and places the status report
// once the client has taken the one before. True while anything is left.
bool look(RUN_STATE& st, LOOP_STATE& ls, bool& status_sent) {
  VBOX_BASE& vm = *st.vm;
  bool left = check_trickle_triggers(st.guest_files, vm);
  // Without a client nobody answers an upload request: it is made, not
  // waited for.
  if (check_intermediate_uploads(st.guest_files, vm) && !quarn_is_standalone()) left = true;
  if (!status_sent) {
    status_sent = quarn_report_app_status(ls.current_cpu_time, ls.last_checkpoint_cpu_time,
                                          st.fraction_done) == 0;
  }
  // A trickle of the job's own (the periodic one) is waited for as well.
  return left || !status_sent || quarn_trickle_up_pending();
}

// The reaction to a stop that ended the hand-over, the VM being off: an
// abort ends the job as an abort does; a quit or a lost client leaves it
// for later with the VM kept, as a quit does.
EXIT_DECISION follow_stop(VBOX_BASE& vm) {
  if (first_stop(wait_stops_requested()) == kStopAbort) {
    const EXIT_DECISION d = clean_up_for_result(vm, 194);
    vm.dump_hypervisor_logs(true);
    return d;
  }
  return leave_as_asked(kTemporaryExitDelay, nullptr);
}

// The client took nothing for kClientSilenceLimit seconds: the job is left
// for later with what waits for it, named.
EXIT_DECISION leave_undelivered(RUN_STATE& st) {
  vboxlog_msg(
      "The client took nothing of the job's last output for %d seconds; leaving the job for "
      "%d seconds, its next start delivers it.",
      static_cast<int>(kClientSilenceLimit), kUndeliveredDelay);
  for (const std::string& file : waiting_files(st)) {
    vboxlog_msg("Not yet taken by the client: %s", file.c_str());
  }
  return leave_for_later(kUndeliveredDelay, "Waiting for the client to take the job's output.",
                         false, true);
}

}  // namespace

void take_last_figures(RUN_STATE& st, LOOP_STATE& ls) {
  ls.current_cpu_time = st.vm->get_vm_cpu_time() + st.starting_cpu_time;
  update_progress(st);
}

HAND_OVER hand_over_guest_output(RUN_STATE& st, LOOP_STATE& ls) {
  // Abort and a lost client skip it; so does a quit already asked for.
  if (wait_stops_requested()) return HAND_OVER::kStopped;
  bool status_sent = false;
  size_t waiting = waiting_files(st).size() + 1;
  double last_taken = steady_time();
  while (look(st, ls, status_sent)) {
    // The VM is off: what waits only shrinks as the client takes it.
    const size_t now = waiting_files(st).size() + (status_sent ? 0 : 1);
    if (now < waiting) last_taken = steady_time();
    waiting = now;
    if (steady_time() - last_taken >= kClientSilenceLimit) return HAND_OVER::kClientSilent;
    if (pause_for(kHandOverLook) == WaitEnd::kStopped) return HAND_OVER::kStopped;
  }
  return HAND_OVER::kDone;
}

EXIT_DECISION run_end_of_job(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  if (wait_stops_requested()) return follow_stop(vm);
  take_last_figures(st, ls);
  // A guest left running would go on writing: the hand-over would not end.
  if (vm.online()) vm.poweroff();
  switch (hand_over_guest_output(st, ls)) {
    case HAND_OVER::kDone:
      return go_on();
    case HAND_OVER::kStopped:
      return follow_stop(vm);
    case HAND_OVER::kClientSilent:
      break;
  }
  return leave_undelivered(st);
}
