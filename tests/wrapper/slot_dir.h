// A temporary slot directory that is the working directory for the
// duration of one test: the job and checkpoint records read and write their
// files by plain names there. The previous working directory is restored
// and the directory removed with everything in it afterwards.
#ifndef GK_TESTS_WRAPPER_SLOT_DIR_H
#define GK_TESTS_WRAPPER_SLOT_DIR_H

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class SlotDir {
 public:
  SlotDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/gk_slot_XXXXXX";
    char buf[PATH_MAX];
    snprintf(buf, sizeof(buf), "%s", tmpl.c_str());
    if (getcwd(old_cwd_, sizeof(old_cwd_)) && mkdtemp(buf) && chdir(buf) == 0) path_ = buf;
  }
  ~SlotDir() {
    if (path_.empty()) return;
    if (chdir(old_cwd_) != 0 && chdir("/") != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SlotDir(const SlotDir&) = delete;
  SlotDir& operator=(const SlotDir&) = delete;

  bool ok() const { return !path_.empty(); }
  static void write(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  char old_cwd_[PATH_MAX] = "";
  std::string path_;
};

#endif  // GK_TESTS_WRAPPER_SLOT_DIR_H
