// The files the guest writes into the shared folder, as the driver reads
// them: the progress file, the completion and temporary-exit triggers and a
// trickle trigger, plus a guest-file name checked the way the job's names
// are. Input: the four file contents and the name, separated by "\n--\n"
// lines; missing parts leave that file absent.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "driver/guest_files.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/quiet_log.h"
#include "hypervisor/vboxmanage.h"

namespace {

const char* const kFiles[] = {"shared/progress", "shared/done", "shared/later", "shared/trickle_x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool made = false;
  if (!made) {
    mkdir("shared", 0755);
    if (!fuzz_file_is_dir("shared")) abort();
    made = true;
  }
  std::string rest(reinterpret_cast<const char*>(data), size);
  std::string part;
  for (const char* file : kFiles) {
    fuzz_split(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), "\n--\n", part, rest);
    fuzz_write_file(file, part);
    if (rest.empty()) break;
  }

  // The name through the job's name check, in every list it can stand in.
  {
    APP_INIT_DATA aid;
    vboxmanage::VBOX_VM names(aid);
    names.job.fraction_done_filename = rest;
    names.job.completion_trigger_file = rest;
    names.job.temporary_exit_trigger_file = rest;
    names.job.copy_to_shared.push_back(rest);
    names.job.trickle_trigger_files.push_back(rest);
    VBOX_INTERMEDIATE_UPLOAD upload;
    upload.file = rest;
    names.job.intermediate_upload_files.push_back(upload);
    reject_unsafe_guest_names(names.job);
    std::string path;
    guest_file_path(rest, path);
  }

  APP_INIT_DATA aid;

  vboxmanage::VBOX_VM vm(aid);
  vm.job.fraction_done_filename = "progress";
  vm.job.completion_trigger_file = "done";
  vm.job.temporary_exit_trigger_file = "later";
  vm.job.trickle_trigger_files.push_back("trickle_x");
  GUEST_FILES gf;

  double fraction_done = 0;
  read_fraction_done(gf, fraction_done, vm);
  if (!(fraction_done >= 0 && fraction_done <= 1)) abort();

  int exit_code = 0;
  bool is_notice = false;
  std::string message;
  // A trigger counts at the second of two looks that agree.
  if (trigger_file_exists(gf, TRIGGER_KIND::completion, vm) ||
      trigger_file_exists(gf, TRIGGER_KIND::completion, vm)) {
    read_trigger_file_info(gf, TRIGGER_KIND::completion, exit_code, is_notice, message, vm);
  }
  int delay = 0;
  if (trigger_file_exists(gf, TRIGGER_KIND::temporary_exit, vm) ||
      trigger_file_exists(gf, TRIGGER_KIND::temporary_exit, vm)) {
    read_trigger_file_info(gf, TRIGGER_KIND::temporary_exit, delay, is_notice, message, vm);
    delete_temporary_exit_trigger_file(gf, vm);
  }
  check_trickle_triggers(gf, vm);
  check_trickle_triggers(gf, vm);

  for (const char* file : kFiles) unlink(file);
  unlink("trickle_up.xml");
  return 0;
}
