// The VM handle's own operations: construction, run, cleanup, directory
// queries, the floppy mailbox, direct launches, and the retrying VBoxManage
// runner with its trace files.
#include "hypervisor/vbox_base.h"

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "floppy/floppyio.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/env.h"
#include "support/error_numbers.h"
#include "support/util.h"
#include "support/vboxlog.h"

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

VBOX_BASE::VBOX_BASE()
    : floppy(nullptr),
      vm_log_lines_at_timestamp(0),
      vm_cpu_time(0),
      suspended(false),
      network_suspended(false),
      network_limit_set(true),
      online(false),
      saving(false),
      restoring(false),
      crashed(false),
      started_successfully(false),
      register_only(false),
      rd_host_port(0),
      headless(true),
      vm_pid(0),
      sleep_function(quarn_sleep),
      clock_function(steady_time),
      stop_requested(job_is_to_stop) {}

VBOX_BASE::~VBOX_BASE() {
  delete floppy;
  floppy = nullptr;
}

int VBOX_BASE::run(bool restore) {
  int r = is_registered();
  if (r == ERR_TIMEOUT || r == RUN_NEEDS_CLEANUP) return RUN_NEEDS_CLEANUP;
  if (r == ERR_NOT_FOUND) {
    if (is_vm_machine_configuration_available()) {
      r = register_vm();
    } else {
      if (is_disk_image_registered()) {
        r = deregister_stale_vm();
        if (r) return r;
      }
      r = create_vm();
    }
    if (r) return r;
  }

  if (register_only) return ERR_FOPEN;

  vm_name = vm_master_name;

  poll(false);
  if (online) {
    if (poweroff()) return ERR_NOT_EXITED;
  }

  if (restore) {
    r = restore_snapshot();
    // A restore that never finished is left for later, as a start is.
    if (r == ERR_TIMEOUT || r == RUN_NEEDS_CLEANUP) return RUN_NEEDS_CLEANUP;
    if (r) return r;
  }

  if (quarn_status.no_heartbeat || quarn_status.quit_request) {
    return RUN_NEEDS_CLEANUP;
  }
  return start();
}

void VBOX_BASE::cleanup() {
  poweroff();
  deregister_vm(true);
  sleep_function(5.0);
}

bool VBOX_BASE::is_virtualbox_version_newer(int major, int minor, int release) {
  int vmaj = 0, vmin = 0, vrel = 0;
  if (sscanf(virtualbox_version_raw.c_str(), "%d.%d.%d", &vmaj, &vmin, &vrel) != 3) {
    return false;
  }
  if (vmaj != major) return vmaj > major;
  if (vmin != minor) return vmin > minor;
  return vrel > release;
}

bool VBOX_BASE::get_slot_directory(std::string& dir) {
  // A path buffer: with a shorter one a deep slot directory would come back
  // empty, and every slot path ("<slot>/<disk>") would name the root folder.
  char buf[1024];
  if (getcwd(buf, sizeof buf)) {
    dir = buf;
  } else {
    dir.clear();
  }
  return !dir.empty();
}

bool VBOX_BASE::get_scratch_directory(std::string& dir) {
  APP_INIT_DATA aid;
  quarn_get_init_data_p(&aid);
  dir = aid.project_dir;
  dir += "/scratch";
  return !dir.empty();
}

int VBOX_BASE::read_floppy(std::string& data) {
  if (!job.enable_floppyio || !floppy) return 1;
  data = floppy->receive();
  return 0;
}

int VBOX_BASE::write_floppy(std::string& data) {
  if (!job.enable_floppyio || !floppy) return 1;
  floppy->send(data);
  return 0;
}

int VBOX_BASE::launch_vboxsvc() { return ERR_EXEC; }

int VBOX_BASE::launch_vboxvm() {
  const std::string program = headless ? "VboxHeadless.exe" : "VirtualBox.exe";
  const std::string option = headless ? "--vrde config" : "--no-startvm-errormsgbox";
  std::string startvm = "--startvm";
  std::string name = vm_name;
  std::string prog = program;
  std::string opt = option;
  char* argv[] = {&prog[0], &startvm[0], &name[0], &opt[0], nullptr};

  int result = 0;
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(errno);
  }
  if (pid < 0) {
    int err = errno;
    vboxlog_msg("Status Report: Launching virtualbox/vboxheadless failed!.");
    vboxlog_msg("        Error: %s (%d)", strerror(err), err);
    result = ERR_FORK;
  } else {
    vm_pid = static_cast<int>(pid);
  }
  vbm_trace(program + " --startvm " + vm_name + " " + option, "", result);
  return result;
}

// ---- The VBoxManage runner ----

int VBOX_BASE::vbm_popen_raw(VBM_COMMAND& command, std::string& output,
                             const std::function<bool()>& should_abandon) {
  VBM_PROCESS_RESULT run =
      vbm_run_process(command.args, output, command.time_limit, should_abandon);
  if (run.result == ERR_FOPEN) {
    vboxlog_msg("vbm_popen popen failed! (%d).", run.error_number);
  }
  if (run.result == RUN_NEEDS_CLEANUP) {
    vboxlog_msg("Command ended early: the job is to stop.");
  }
  if (run.output_size > output.size()) {
    vboxlog_msg("VBoxManage printed %.0f bytes; only the first %.0f were kept.",
                static_cast<double>(run.output_size), static_cast<double>(output.size()));
  }
  return vbm_command_result(command, run, output);
}

int VBOX_BASE::vbm_popen(VBM_COMMAND& command, std::string& output, const char* item,
                         bool log_error, bool retry_failures, bool log_trace) {
  command.args.insert(command.args.begin(), {"VBoxManage", "-q"});
  command.text = "VBoxManage -q " + command.text;
  // A request to stop that is there before the command starts is being
  // acted on: the commands of that reaction run to their end.
  std::function<bool()> abandon;
  if (stop_requested && !stop_requested()) abandon = stop_requested;
  if (log_trace) ++commands_sent;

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
    sleep_function(delay);
    ++attempt;
    if (abandon && abandon()) {
      result = RUN_NEEDS_CLEANUP;
      break;
    }
  }

  if (log_error) {
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", result,
                command.text.c_str(), output.c_str());
  }
  return result;
}

int VBOX_BASE::vbm_essential(const std::string& text_template,
                             const std::vector<std::string>& values, const char* item) {
  std::string output;
  VBM_COMMAND cmd = vbm_command(text_template.c_str(), values);
  return vbm_popen(cmd, output, item, true, true, true);
}

int VBOX_BASE::vbm_optional(const std::string& text_template,
                            const std::vector<std::string>& values, const char* item) {
  std::string output;
  VBM_COMMAND cmd = vbm_command(text_template.c_str(), values);
  return vbm_popen(cmd, output, item, false, false, true);
}

void VBOX_BASE::vbm_trace(const std::string& command, const std::string& output, int result) {
  vbm_replay(command);

  FILE* f = fopen(kTraceFile, "a");
  if (!f) return;
  char stamp[255];
  time_t now = time(nullptr);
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

void VBOX_BASE::vbm_replay(const std::string& command) {
  FILE* f = fopen(kReplayFile, "a");
  if (!f) return;
  fprintf(f, "%s\n", command.c_str());
  fclose(f);
}

bool is_quarn_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
  if (aid.major_version != major) return aid.major_version > major;
  if (aid.minor_version != minor) return aid.minor_version > minor;
  return aid.release > release;
}
