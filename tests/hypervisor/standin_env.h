// A slot directory for one test with the VBoxManage stand-in first on PATH
// and HOME / VBOX_USER_HOME inside a temporary directory. The test runs in
// the slot directory; everything is removed and the environment and working
// directory are restored afterwards.
#ifndef GK_TESTS_HYPERVISOR_STANDIN_ENV_H
#define GK_TESTS_HYPERVISOR_STANDIN_ENV_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/testkit.h"

class StandinEnv {
 public:
  StandinEnv()
      : dir_("gk_hv_"),
        slot_(dir_.file("slot")),
        vbox_home_(dir_.file("home/.VirtualBox")),
        made_(std::filesystem::create_directories(slot_) &&
              std::filesystem::create_directories(vbox_home_)),
        cd_(slot_) {
    const char* path = getenv("PATH");
    env_.set("PATH", std::string(GK_TOOLS_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("HOME", dir_.file("home"));
    env_.set("VBOX_USER_HOME", vbox_home_);
    env_.unset("VBOXSTANDIN_CONF");
    if (!made_ || !cd_.ok()) slot_.clear();
  }
  StandinEnv(const StandinEnv&) = delete;
  StandinEnv& operator=(const StandinEnv&) = delete;

  const std::string& root() const { return dir_.path(); }
  const std::string& slot() const { return slot_; }
  const std::string& vbox_home() const { return vbox_home_; }

  // Writes the stand-in's configuration (directives, one per line).
  void configure(const std::string& directives) const {
    write(vbox_home_ + "/standin.conf", directives);
  }
  static std::string write(const std::string& path, const std::string& text) {
    testkit::write_file(path, text);
    return path;
  }
  static std::string read(const std::string& path) { return testkit::read_file(path); }
  static std::vector<std::string> lines(const std::string& path) {
    return testkit::lines_of(testkit::read_file(path));
  }
  // The commands recorded in the slot's replay file, in order.
  std::vector<std::string> replay() const { return lines(slot_ + "/vbox_replay.txt"); }
  // The argument lists the stand-in received, one line per invocation.
  std::vector<std::string> calls() const { return lines(vbox_home_ + "/standin_calls.log"); }

 private:
  // Members in the order of their making; they go in reverse: the
  // environment and the working directory are given back, then the tree
  // is removed.
  testkit::TempDir dir_;
  std::string slot_, vbox_home_;
  bool made_;
  testkit::ScopedChdir cd_;
  testkit::ScopedEnv env_;
};

#endif  // GK_TESTS_HYPERVISOR_STANDIN_ENV_H
