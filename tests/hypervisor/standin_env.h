// A slot directory for one test with the VBoxManage stand-in first on PATH
// and HOME / VBOX_USER_HOME inside a temporary directory. The test runs in
// the slot directory; everything is removed and the environment and working
// directory are restored afterwards.
#ifndef GK_TESTS_HYPERVISOR_STANDIN_ENV_H
#define GK_TESTS_HYPERVISOR_STANDIN_ENV_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class StandinEnv {
 public:
  StandinEnv() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/gk_hv_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) root_ = buf.data();
    slot_ = root_ + "/slot";
    vbox_home_ = root_ + "/home/.VirtualBox";
    std::filesystem::create_directories(slot_);
    std::filesystem::create_directories(vbox_home_);

    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
    save("PATH");
    save("HOME");
    save("VBOX_USER_HOME");
    save("VBOXSTANDIN_CONF");
    const char* path = getenv("PATH");
    setenv("PATH", (std::string(GK_TOOLS_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(),
           1);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("VBOX_USER_HOME", vbox_home_.c_str(), 1);
    unsetenv("VBOXSTANDIN_CONF");
    if (chdir(slot_.c_str()) != 0) slot_.clear();
  }

  ~StandinEnv() {
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
    }
    for (const auto& v : saved_) {
      if (v.set)
        setenv(v.name.c_str(), v.value.c_str(), 1);
      else
        unsetenv(v.name.c_str());
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  StandinEnv(const StandinEnv&) = delete;
  StandinEnv& operator=(const StandinEnv&) = delete;

  const std::string& root() const { return root_; }
  const std::string& slot() const { return slot_; }
  const std::string& vbox_home() const { return vbox_home_; }

  // Writes the stand-in's configuration (directives, one per line).
  void configure(const std::string& directives) const {
    write(vbox_home_ + "/standin.conf", directives);
  }
  static std::string write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The commands recorded in the slot's replay file, in order.
  std::vector<std::string> replay() const { return lines(slot_ + "/vbox_replay.txt"); }
  // The argument lists the stand-in received, one line per invocation.
  std::vector<std::string> calls() const { return lines(vbox_home_ + "/standin_calls.log"); }

 private:
  struct Saved {
    std::string name;
    bool set;
    std::string value;
  };
  void save(const char* name) {
    const char* v = getenv(name);
    saved_.push_back({name, v != nullptr, v ? v : ""});
  }

  std::string root_, slot_, vbox_home_, old_cwd_;
  std::vector<Saved> saved_;
};

#endif  // GK_TESTS_HYPERVISOR_STANDIN_ENV_H
