// scripts/demo.sh on a machine where every package is missing: what it would install. The
// package tools and CMake are stand-ins on the PATH that record their calls; CMake fails, so
// the demo stops after installing and builds nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testkit/testkit.h"

namespace {

void write_tool(const testkit::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.write("bin/" + name, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

TEST(DemoScript, InstallsOnlyWhatTheDemoUses) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0700), 0);
  std::string calls = dir.file("calls.txt");
  write_tool(dir, "dpkg-query", "exit 1\n");  // nothing is installed
  write_tool(dir, "id", "echo 0\n");          // as root: no sudo
  write_tool(dir, "apt-get", "echo \"apt-get $*\" >>'" + calls + "'\n");
  write_tool(dir, "cmake", "echo \"cmake $*\" >>'" + calls + "'\nexit 1\n");
  std::string cmd = "PATH='" + dir.file("bin") + "':/usr/bin:/bin bash '" + GK_SOURCE_DIR +
                    "/scripts/demo.sh' >/dev/null 2>&1";
  EXPECT_NE(system(cmd.c_str()), 0);
  EXPECT_EQ(testkit::read_file(calls),
            "apt-get update -qq\n"
            "apt-get install -y -qq cmake ninja-build g++\n"
            "cmake --preset demo\n");
}

}  // namespace
