// Checkpoints by VM snapshots: one snapshot, the current one, survives each
// checkpoint; a resumed job goes back to it before the VM starts.
#include <string>

#include "hypervisor/vboxmanage.h"
#include "support/repeat_log.h"
#include "support/vboxlog.h"

namespace {

// Whole seconds of `elapsed_time`, truncated toward zero; out-of-range
// values give 0 so that the conversion stays defined.
long long whole_seconds(double elapsed_time) {
  if (!(elapsed_time > -9.0e18 && elapsed_time < 9.0e18)) return 0;
  return static_cast<long long>(elapsed_time);
}

}  // namespace

namespace vboxmanage {

int VBOX_VM::create_snapshot(double elapsed_time) {
  if (job.disable_automatic_checkpoints) return 0;
  vboxlog_msg("Creating new snapshot for VM.");

  pause();
  std::string output;
  VBM_COMMAND cmd = vbm_command("snapshot \"{}\" take quarn_{}",
                                {vm_name_, std::to_string(whole_seconds(elapsed_time))}, 0);
  int rc = runner_.vbm_popen(cmd, output, "create new snapshot", true, true, true);
  // On failure the VM stays paused; the caller powers it off.
  if (rc) return rc;

  resume();
  poll(false);

  rc = cleanup_snapshots(false);
  if (rc) return rc;
  vboxlog_msg("Checkpoint completed.");
  return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
  // Errors matter only while the VM lives on; during removal they are quiet.
  const bool log_error = !delete_active;
  std::string output;
  VBM_COMMAND cmd = vbm_command("snapshot \"{}\" list ", {vm_name_}, 0);
  // VirtualBox says so with exit status 1.
  cmd.answer_on_failure = "does not have any snapshots";
  int rc = runner_.vbm_popen(cmd, output, "enumerate snapshot(s)", log_error, false, true);
  if (rc) return rc;

  // Walk the complete lines from the last to the first, so that children
  // (listed below their parents) go before them. The leading line feed makes
  // the first line a complete one too.
  const std::string text = " \n" + output;
  REPEAT_LOG log;  // one line per stale snapshot: the repeats are counted
  std::string::size_type line_end = text.rfind('\n');
  while (line_end != std::string::npos && line_end > 0) {
    std::string::size_type line_start = text.rfind('\n', line_end - 1);
    if (line_start == std::string::npos) break;
    const std::string line = text.substr(line_start + 1, line_end - line_start - 1);
    line_end = line_start;

    if (line.find("does not have any snapshots") != std::string::npos) {
      return 0;
    }
    // VirtualBox marks the current snapshot with "*".
    if (!delete_active && line.find('*') != std::string::npos) continue;
    static const char kMarker[] = "(UUID: ";
    std::string::size_type start = line.find(kMarker);
    if (start == std::string::npos) continue;
    start += sizeof(kMarker) - 1;
    std::string::size_type end = line.find(')', start);
    const std::string uuid =
        line.substr(start, end == std::string::npos ? std::string::npos : end - start);

    log.msg("Deleting stale snapshot.");
    VBM_COMMAND del = vbm_command("snapshot \"{}\" delete \"{}\" ", {vm_name_, uuid}, 0);
    std::string del_output;
    rc = runner_.vbm_popen(del, del_output, "delete stale snapshot", log_error, false, true);
    if (rc) return rc;
  }
  return 0;
}

int VBOX_VM::restore_snapshot() {
  if (job.disable_automatic_checkpoints) return 0;
  vboxlog_msg("Restore from previously saved snapshot.");
  std::string output;
  VBM_COMMAND cmd = vbm_command("snapshot \"{}\" restorecurrent ", {vm_name_}, 0);
  int rc = runner_.vbm_popen(cmd, output, "restore current snapshot", true, false, true);
  if (rc) return rc;
  vboxlog_msg("Restore completed.");
  return 0;
}

}  // namespace vboxmanage
