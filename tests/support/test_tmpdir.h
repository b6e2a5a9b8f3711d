// A temporary directory for one test, removed with everything in it when the
// object goes out of scope.
#ifndef GK_TESTS_SUPPORT_TEST_TMPDIR_H
#define GK_TESTS_SUPPORT_TEST_TMPDIR_H

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class TestTmpDir {
 public:
  TestTmpDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/gk_support_XXXXXX";
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", tmpl.c_str());
    if (mkdtemp(buf)) path_ = buf;
  }
  ~TestTmpDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Restore write permission in case a test removed it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TestTmpDir(const TestTmpDir&) = delete;
  TestTmpDir& operator=(const TestTmpDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

#endif  // GK_TESTS_SUPPORT_TEST_TMPDIR_H
