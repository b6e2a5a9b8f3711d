// links: gk_hypervisor
// VBoxManage's answers as the VM handle reads them: version, host info,
// extension packs, system properties, bridged interfaces, machine state,
// registration, disk info, snapshot list and statistics. The first input byte
// picks the operation, the rest is what "VBoxManage" prints. The handle runs
// a stand-in "VBoxManage" script from bin/ in the working directory, found
// on PATH, that prints this process's answer file; for operations that run
// several commands only the first one gets the answer, the rest an empty one.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_files.h"
#include "fuzz/quiet_log.h"
#include "hypervisor/vboxmanage.h"
#include "support/env.h"

namespace {

std::string work_dir() {
  char buf[1024];
  if (!getcwd(buf, sizeof(buf))) abort();
  return buf;
}

// The answer file of this process (parallel workers share the directory).
std::string answer_path;

void install_stand_in() {
  if (!answer_path.empty()) return;
  const std::string dir = work_dir();
  answer_path = dir + "/answer." + std::to_string(getpid()) + ".txt";
  if (setenv("GK_FUZZ_ANSWER", answer_path.c_str(), 1) != 0) abort();
  if (mkdir((dir + "/bin").c_str(), 0755) != 0 && !fuzz_file_is_dir(dir + "/bin")) abort();
  // Written under a name of its own and renamed into place, so that a worker
  // running the script meanwhile is not disturbed.
  const std::string script = dir + "/bin/VBoxManage";
  const std::string temp = script + "." + std::to_string(getpid());
  fuzz_write_file(temp,
                  "#!/bin/sh\n"
                  "cat \"$GK_FUZZ_ANSWER\"\n"
                  "[ -e \"$GK_FUZZ_ANSWER.sticky\" ] || : > \"$GK_FUZZ_ANSWER\"\n");
  if (chmod(temp.c_str(), 0755) != 0 || rename(temp.c_str(), script.c_str()) != 0) abort();
  const std::string path = dir + "/bin:/usr/bin:/bin";
  if (setenv("PATH", path.c_str(), 1) != 0) abort();
}

// Waits cost nothing and every reading of the clock is 100 s later than
// the last, so that the handle's retry pauses and start and stop waits end
// at once.
class FastEnv : public Env {
 public:
  double now() override { return now_ += 100.0; }
  double wall_time() override { return 1.0e9 + now_; }
  void sleep(double) override {}

 private:
  double now_ = 1.0e9;
};

FastEnv fast_env;

}  // namespace

// The VBoxManage handle with the state the target sets itself.
class FuzzVm : public vboxmanage::VBOX_VM {
 public:
  using VBOX_VM::VBOX_VM;
  using VBOX_VM::virtualbox_version_raw_;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  install_stand_in();
  const int op = data[0] % 12;
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz_write_file(answer_path, answer);
  // Single-command operations see the same answer on every retry.
  const bool multi = op == 8 || op == 9 || op == 10;
  const std::string sticky = answer_path + ".sticky";
  if (multi) {
    unlink(sticky.c_str());
  } else {
    fuzz_write_file(sticky, "");
  }

  install_env(&fast_env);
  APP_INIT_DATA aid;
  FuzzVm vm(aid);
  vm.set_vm_master_name("quarn_fuzz");
  vm.set_vm_name("quarn_fuzz");
  vm.set_image_filename("vm_image.vdi");
  vm.virtualbox_version_raw_ = "7.0.12";

  std::string a, b;
  double bytes = 0;
  switch (op) {
    case 0:
      vm.get_version_information(a, b);
      break;
    case 1:
      vm.is_system_ready(a);
      break;
    case 2:
      vm.is_extpack_installed();
      break;
    case 3:
      vm.get_guest_additions(a);
      break;
    case 4:
      vm.get_default_network_interface(a);
      break;
    case 5:
      vm.poll(true);
      break;
    case 6:
      vm.is_registered();
      break;
    case 7:
      vm.is_disk_image_registered();
      break;
    case 8:
      vm.deregister_stale_vm();
      break;
    case 9:
      vm.cleanup_snapshots(false);
      break;
    case 10:
      vm.cleanup_snapshots(true);
      break;
    default:
      vm.get_vm_network_bytes_sent(bytes);
      break;
  }
  // The command trace grows with every command; start each input afresh.
  unlink("vbox_trace.txt");
  unlink("vbox_replay.txt");
  return 0;
}
