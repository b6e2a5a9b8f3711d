// A slot directory with the VBoxManage stand-in first on PATH, a private
// VirtualBox home, the client's init data and one VM handle whose waits
// cost no real time. Shared by the VM lifecycle tests.
#ifndef GK_TESTS_HYPERVISOR_VM_LIFECYCLE_FIXTURE_H
#define GK_TESTS_HYPERVISOR_VM_LIFECYCLE_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hypervisor/command_runner.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/quarn_api.h"
#include "support/util.h"
#include "testkit/manual_env.h"
#include "testkit/open_handle.h"
#include "testkit/testkit.h"

class VmLifecycleTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"gk_hv2_"};  // the test's temporary directory
  testkit::ScopedEnv env_;           // PATH, HOME, ... for the stand-in
  std::string root_;                 // dir_'s path
  std::string slot_;                 // the slot directory (current directory)
  std::string vbox_home_;
  std::string old_cwd_;
  std::string captured_;
  testkit::ScopedManualEnv clock_;  // the Env in use: advanced only by sleeps
  APP_INIT_DATA aid_;               // the init data handed to the handle
  OpenVm vm_{aid_};

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    slot_ = root_ + "/slot";
    vbox_home_ = root_ + "/home/.VirtualBox";
    mkdir(slot_.c_str(), 0700);
    mkdir((root_ + "/home").c_str(), 0700);
    mkdir(vbox_home_.c_str(), 0700);

    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(slot_.c_str()), 0);

    const char* path = getenv("PATH");
    env_.set("PATH", std::string(GK_TOOLS_BIN_DIR) + ":" + (path ? path : ""));
    env_.set("HOME", root_ + "/home");
    env_.set("VBOX_USER_HOME", vbox_home_);
    env_.set("VBOXSTANDIN_CONF", vbox_home_ + "/standin.conf");
    // A VM process left behind ends with this test process.
    env_.set("VBOXSTANDIN_WATCH_PID", std::to_string(getpid()));

    write_init_data("vmx sse2", 7, 4, 0, false);
    write_file("disk.vdi", "disk image");

    vm_.set_vm_master_name("gk_test_vm");
    vm_.set_vm_master_description("job_result_0");
    vm_.set_vm_name(vm_.vm_master_name());
    vm_.set_vm_cpu_count("2");
    vm_.job.os_name = "Linux26";
    vm_.job.memory_size_mb = 512;
    vm_.set_image_filename("disk.vdi");
    vm_.virtualbox_version_raw_ = "6.1.50";
    ::testing::internal::CaptureStderr();
  }

  void TearDown() override {
    captured_ += ::testing::internal::GetCapturedStderr();
    if (HasFailure()) fprintf(stderr, "Log of the handle:\n%s", captured_.c_str());
    // Stop every VM process this test made before its home goes away.
    std::string out;
    vbm("list runningvms", out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      std::string::size_type a = line.find('"');
      std::string::size_type b = line.rfind('"');
      if (a == std::string::npos || b <= a) continue;
      std::string ignored;
      std::vector<std::string> argv = {"VBoxManage", "-q", "controlvm",
                                       line.substr(a + 1, b - a - 1), "poweroff"};
      vbm_run_process(argv, ignored, 45);
    }
    if (vm_.vm_pid() > 0) kill_program(vm_.vm_pid());
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);  // dir_ then removes the tree
  }

  static void write_file(const std::string& path, const std::string& text) {
    testkit::write_file(path, text);
  }
  static std::string read_file(const std::string& path) { return testkit::read_file(path); }
  static bool exists(const std::string& path) { return testkit::file_exists(path); }

  // The client's init data, read into the runtime's record.
  void write_init_data(const char* features, int major, int minor, int release,
                       bool extensions_disabled) {
    std::ostringstream s;
    s << "<app_init_data>\n<major_version>" << major << "</major_version>\n<minor_version>" << minor
      << "</minor_version>\n<release>" << release
      << "</release>\n<slot>7</slot>\n<vm_extensions_disabled>" << (extensions_disabled ? 1 : 0)
      << "</vm_extensions_disabled>\n<host_info>\n<p_features>" << features
      << "</p_features>\n</host_info>\n</app_init_data>\n";
    write_file("init_data.xml", s.str());
    ASSERT_EQ(quarn_parse_init_data_file(), 0);
    quarn_get_init_data(aid_);
  }

  // Replaces the stand-in's configuration.
  void conf(const std::string& lines) { write_file(vbox_home_ + "/standin.conf", lines); }

  // Runs the stand-in directly (words split at blanks); its code.
  int vbm(const std::string& words, std::string& out) {
    std::vector<std::string> argv = {"VBoxManage", "-q"};
    std::istringstream s(words);
    std::string w;
    while (s >> w) argv.push_back(w);
    int rc = vbm_run_process(argv, out, 45).result;
    return rc ? rc : vbm_result_code(out);
  }

  // Everything the handle logged so far.
  const std::string& log() {
    captured_ += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return captured_;
  }
  // Drops what was logged so far.
  void forget_log() {
    log();
    captured_.clear();
  }
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }

  // The commands run so far, one per line of "vbox_replay.txt".
  std::vector<std::string> replay() {
    return testkit::lines_of(read_file(slot_ + "/vbox_replay.txt"));
  }
  int replay_count(const std::string& text) {
    int n = 0;
    for (const std::string& line : replay()) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  bool replayed(const std::string& line) {
    for (const std::string& l : replay()) {
      if (l == line) return true;
    }
    return false;
  }

  // "VBoxManage -q " followed by `text`, with every "@" replaced by the
  // VM's name and every "%" by the slot directory.
  std::string cmdline(const std::string& text) const {
    std::string out = "VBoxManage -q ";
    for (char c : text) {
      if (c == '@') {
        out += vm_.vm_master_name();
      } else if (c == '%') {
        out += slot_;
      } else {
        out += c;
      }
    }
    return out;
  }

  // The state VirtualBox reports for the VM.
  std::string vm_state(const std::string& vm) {
    std::string out;
    vbm("showvminfo " + vm + " --machinereadable", out);
    std::string::size_type a = out.find("VMState=\"");
    if (a == std::string::npos) return "";
    a += 9;
    return out.substr(a, out.find('"', a) - a);
  }
};

#endif  // GK_TESTS_HYPERVISOR_VM_LIFECYCLE_FIXTURE_H
