/*
 * Takes a run from process start to the point where its VM can be brought up. The steps share one
 * RUN_STATE and depend on their order: the runtime start fills the init data, hypervisor detection
 * builds the VM handle from it, and the later steps use that handle without testing it.
 * Command-line values are stored before the job set-up, which lets them override the job's own
 * sizes. Steps that can end the run hand back an EXIT_DECISION and leave carrying it out to the
 * caller.
 */
#include "driver/startup.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/guest_files.h"
#include "driver/version.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/diagnostics.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/confined_file.h"
#include "support/env.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/md5.h"
#include "support/repeat_log.h"
#include "support/signal_defaults.h"
#include "support/util.h"
#include "support/vboxlog.h"

namespace {

const int kDiagnosticsFlags = 0x227;

// Logs why a folder cannot be used, or creates it when it does not exist.
void prepare_folder(const char* path, const char* not_dir_msg, const char* create_msg) {
  // Neither failure stops the set-up: a wrong file type or a failed creation is only logged, and
  // the caller goes on.
  if (quarn_file_exists(path)) {
    if (!is_dir(path)) vboxlog_msg("%s", not_dir_msg);
    return;
  }
  int r = quarn_mkdir(path);
  // create_msg is itself the format string, so it needs exactly one %s for the error text.
  if (r) vboxlog_msg(create_msg, quarnerror(r));
}

// Copies the slot file `name` (often the client's link into the project's
// folder) into the new file `target`: 0, or -1. Only a regular file is
// copied, and only as much as it held when opened, so a file that keeps
// growing cannot hold the start-up.
int copy_into(const std::string& name, CONFINED_FILE& target) {
  FOREIGN_FILE src;
  if (src.open(name.c_str(), 0) != FOREIGN_REGULAR) return -1;
  // The size is taken once and bounds the loop: 150000 bytes are copied as 65536, 65536 and 18928.
  // An empty file skips the loop and counts as copied.
  const off_t size = src.size();
  std::string chunk;
  for (off_t done = 0; done < size; done += static_cast<off_t>(chunk.size())) {
    size_t want = size - done < 65536 ? static_cast<size_t>(size - done) : 65536;
    // A short read is fine because done advances by what was read, but an empty one means the file
    // has shrunk; without this test the loop would never advance.
    if (src.read(chunk, want, done) != 0 || chunk.empty()) return -1;
    if (target.write(chunk.data(), chunk.size()) != 0) return -1;
  }
  return 0;
}

// Reads the job's enable flags, so it runs after the job file is parsed. A standalone run gets the
// fixed name "quarn_standalone" and image index 0, whatever --vmimage said.
void name_vm_and_files(RUN_STATE& st) {
  VBOX_BASE& vm = *st.vm;
  bool standalone = quarn_is_standalone() != 0;
  vm.set_vm_master_name("quarn_");
  vm.set_image_filename(disk_image_file(standalone ? 0 : st.vmimage_index));
  if (standalone) {
    vm.set_vm_master_name(vm.vm_master_name() + "standalone");
    vm.set_vm_master_description("standalone");
  } else {
    const char* result = st.aid.result_name;
    // The name is "quarn_" plus the first 16 characters of the result name's MD5, so each start of
    // the same result arrives at the same VM name. The full result name goes into the description.
    std::string digest = md5_string(reinterpret_cast<const unsigned char*>(result),
                                    static_cast<int>(strlen(result)));
    vm.set_vm_master_name(vm.vm_master_name() + digest.substr(0, 16));
    vm.set_vm_master_description(result);
  }
  if (vm.job.enable_floppyio) {
    vm.set_floppy_image_filename(floppy_image_file(standalone, st.aid.slot));
  }
  if (vm.job.enable_cache_disk) vm.set_cache_disk_filename(kCacheDiskFile);
  if (vm.job.enable_isocontextualization) vm.set_iso_image_filename(kIsoImageFile);
}

}  // namespace

void copy_files_to_shared(VBOX_BASE& vm) {
  REPEAT_LOG log;  // one line per file for the first few, the rest counted
  for (const std::string& name : vm.job.copy_to_shared) {
    std::string target_path;
    // Only the verdict matters here, as create takes the folder and name itself. A refused name is
    // passed over without a log line.
    if (!guest_file_path(name, target_path)) continue;
    CONFINED_FILE target;
    int r = target.create(kSharedDir, name);
    if (r == 1) continue;
    if (r == 0 && copy_into(name, target) == 0) {
      log.msg("Successfully copied '%s' to the shared directory.", name.c_str());
    } else {
      // A copy that broke off is removed, so the guest does not find a truncated file under the
      // expected name.
      if (r == 0) target.remove();
      log.msg("Failed to copy '%s' to the shared directory.", name.c_str());
    }
  }
}

void start_runtime(RUN_STATE& st) {
  // Before any command runs or the runtime's thread starts: a client that
  // ignored SIGCHLD would otherwise make every command's result unreadable.
  reset_inherited_signals();
  quarn_init_diagnostics(kDiagnosticsFlags);
  QUARN_OPTIONS options;
  // Options not set below stay zero.
  memset(&options, 0, sizeof(options));
  options.slot_owner = 1;
  options.watch_client = 1;
  options.accept_control_messages = 1;
  quarn_init_options(&options);
  vboxlog_msg("guestkeeper (%s): starting", kGuestkeeperVersion);
  quarn_parse_init_data_file();
  quarn_get_init_data(st.aid);
}

EXIT_DECISION detect_hypervisor(RUN_STATE& st) {
  st.vm.reset(new vboxmanage::VBOX_VM(st.aid));
  // Every file of the VM is named by its slot path: without the slot
  // directory's path no command may run (an empty one names the root folder).
  std::string slot;
  // A missing slot path ends the job for good, whereas a hypervisor that fails to initialize only
  // postpones it.
  if (!st.vm->get_slot_directory(slot)) return finish_job(ERR_NOT_FOUND);
  if (st.vm->initialize()) {
    vboxlog_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
    st.vm->dump_hypervisor_logs(true);
    return leave_for_later(kTemporaryExitDelay, "Detection of VM Hypervisor failed.", false, false);
  }
  return go_on();
}

// An option that needs a value is ignored when it is the last argument, and unknown arguments are
// skipped. Text that is not a number reads as 0, which the fields take as off or not given.
void parse_command_line(int argc, char** argv, RUN_STATE& st) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    bool has_value = i + 1 < argc;
    if (!strcmp(arg, "--register_only")) {
      st.register_only = true;
    } else if (!has_value) {
      continue;
    } else if (!strcmp(arg, "--trickle")) {
      st.trickle_period = atof(argv[++i]);
    } else if (!strcmp(arg, "--nthreads")) {
      st.nthreads = atof(argv[++i]);
    } else if (!strcmp(arg, "--memory_size_mb")) {
      st.memory_size_override = atof(argv[++i]);
    } else if (!strcmp(arg, "--vmimage")) {
      st.vmimage_index = atoi(argv[++i]);
    }
  }
}

int random_checkpoint_offset(time_t now, bool have_mtime, time_t image_mtime) {
  uint32_t seed = static_cast<uint32_t>(now);
  // The product is taken in 32 unsigned bits, where overflow simply wraps.
  if (have_mtime) seed = static_cast<uint32_t>(now) * static_cast<uint32_t>(image_mtime);
  srand(seed);
  double r = rand();
  // Gives 0 to 599 seconds. For example, a draw of 1073741823 scales to 49999, and 49999 % 600 is
  // 199.
  return static_cast<int>((r / 2147483647.0) * 100000.0) % 600;
}

void read_command_line(RUN_STATE& st, int argc, char** argv) {
  parse_command_line(argc, argv, st);
  struct stat sb;
  bool have_mtime = stat(kDiskImageFile, &sb) == 0;
  // sb is filled only when stat succeeded, hence the 0 otherwise.
  int offset = random_checkpoint_offset(static_cast<time_t>(env().wall_time()), have_mtime,
                                        have_mtime ? sb.st_mtime : 0);
  st.random_checkpoint_offset = offset;
  vboxlog_msg("Feature: Checkpoint interval offset (%d seconds)", offset);
  if (st.trickle_period > 0) {
    vboxlog_msg("Feature: Enabling trickle-ups (Interval: %f)", st.trickle_period);
  }
  st.vm->set_register_only(st.register_only);
}

bool is_incompatible_virtualbox_version(const std::string& version) {
  static const char* const bad[] = {"4.2.6", "4.2.18", "4.3.0"};
  for (const char* v : bad) {
    // Matches anywhere in the string, so a build suffix does not hide a version: "4.3.0r1" is
    // caught, "4.3.10" is not.
    if (version.find(v) != std::string::npos) return true;
  }
  return false;
}

EXIT_DECISION check_configuration(RUN_STATE& st) {
  VBOX_BASE& vm = *st.vm;
  if (!vm.virtualbox_version_display().empty()) {
    vboxlog_msg("Detected: %s", vm.virtualbox_version_display().c_str());
  }
  std::string app_info = std::string(st.aid.project_dir) + "/app_info.xml";
  if (quarn_file_exists(app_info.c_str())) vboxlog_msg("Detected: Anonymous Platform Enabled");
  if (st.aid.using_sandbox) vboxlog_msg("Detected: Sandbox Configuration Enabled");
  if (st.aid.vbox_window || quarn_is_standalone()) {
    vboxlog_msg("Detected: Headless Mode Disabled");
    vm.set_headless(false);
  }
  // Tests the window preference alone, so a standalone run in a sandbox is not turned away here.
  if (st.aid.using_sandbox && st.aid.vbox_window) {
    vboxlog_msg("Invalid configuration detected.");
    vboxlog_msg(
        "NOTE: QUARN cannot be installed as a service and run VirtualBox in headfull "
        "mode at the same time.");
    return leave_for_later(kTemporaryExitDelay, "Incompatible configuration detected.", false,
                           false);
  }
  if (is_incompatible_virtualbox_version(vm.virtualbox_version_raw())) {
    vboxlog_msg(
        "Incompatible version of VirtualBox detected. Please upgrade to a later "
        "version.");
    return leave_for_later(kTemporaryExitDelay,
                           "Incompatible version of VirtualBox detected; please upgrade.", true,
                           false);
  }
  // On failure the call leaves its reason in st.message, which becomes the text of the temporary
  // exit.
  if (!vm.is_system_ready(st.message)) {
    vboxlog_msg(
        "Could not communicate with VM Hypervisor. Rescheduling execution for a later "
        "date.");
    return leave_for_later(kTemporaryExitDelay, st.message.c_str(), false, false);
  }
  return go_on();
}

// A non-zero nthreads wins even when it is the smaller: ncpus 4 with nthreads 2 gives "2". When
// neither exceeds 1 the answer is "1".
std::string vm_cpu_count_for(double ncpus, double nthreads) {
  if (ncpus > 1 || nthreads > 1) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%d", whole_int(round_up(nthreads != 0 ? nthreads : ncpus)));
    return buf;
  }
  return "1";
}

// Works like the CPU count: 2048 with an override of 1024 gives 1024. When neither value exceeds
// 1, the job's value is returned unrounded.
double vm_memory_for(double memory_size_mb, double memory_size_override) {
  if (memory_size_mb > 1 || memory_size_override > 1) {
    return round_up(memory_size_override != 0 ? memory_size_override : memory_size_mb);
  }
  return memory_size_mb;
}

EXIT_DECISION set_up_job(RUN_STATE& st) {
  VBOX_BASE& vm = *st.vm;
  int r = vm.job.parse();
  if (r) {
    vboxlog_msg("ERROR: Cannot parse job file: %d", r);
    return finish_job(r);
  }
  // Must come before the copying below, which takes its names from this list.
  reject_unsafe_guest_names(vm.job);
  vboxlog_msg("Detected: Minimum checkpoint interval (%f seconds)",
              vm.job.minimum_checkpoint_interval);

  if (vm.job.enable_shared_directory) {
    vm.get_scratch_directory(st.scratch_dir);
    prepare_folder(kSharedDir, "ERROR: 'shared' exists but is not a directory.",
                   "ERROR: couldn't create shared directory: %s.");
    prepare_folder(st.scratch_dir.c_str(), "ERROR: 'scratch' exists but is not a directory.",
                   "ERROR: couldn't create scratch directory: %s.");
    copy_files_to_shared(vm);
  }

  name_vm_and_files(st);
  vm.set_vm_cpu_count(vm_cpu_count_for(st.aid.ncpus, st.nthreads));
  // Overwrites the job's own value, so later readers of the job see the size in effect.
  vm.job.memory_size_mb = vm_memory_for(vm.job.memory_size_mb, st.memory_size_override);

  st.checkpoint.parse();
  // Restoring the time of earlier runs is what makes job_time_used_up count the whole job and not
  // just this start.
  st.elapsed_time = st.checkpoint.elapsed_time;
  st.starting_cpu_time = st.checkpoint.cpu_time;
  vm.job.pf_host_port = st.checkpoint.webapi_port;
  vm.set_rd_host_port(st.checkpoint.remote_desktop_port);
  return go_on();
}

// Valid only after set_up_job has filled both values. A duration of 0 means no limit, and the
// comparison is strict: with a limit of 3600, exactly 3600 seconds still runs and 3600.5 does not.
bool job_time_used_up(const RUN_STATE& st) {
  return st.vm->job.job_duration != 0 && st.elapsed_time > st.vm->job.job_duration;
}
