// The test kit's temporary directory under its older name and interface.
#ifndef GK_TESTS_SUPPORT_TEST_TMPDIR_H
#define GK_TESTS_SUPPORT_TEST_TMPDIR_H

#include <string>

#include "testkit/testkit.h"

class TestTmpDir : public testkit::TempDir {
 public:
  TestTmpDir() : TempDir("gk_support_") {}
  static std::string slurp(const std::string& path) { return testkit::read_file(path); }
};

#endif  // GK_TESTS_SUPPORT_TEST_TMPDIR_H
