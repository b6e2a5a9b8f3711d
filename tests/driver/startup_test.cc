// The command line and the job set-up computations of guestkeeper's start-up.
#include "driver/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/run_state.h"
#include "support/error_numbers.h"
#include "testkit/testkit.h"

namespace {

// Reads `args` as the command line into `st`.
void scan(std::vector<std::string> args, RUN_STATE& st) {
  args.insert(args.begin(), "guestkeeper");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  parse_command_line(static_cast<int>(argv.size()), argv.data(), st);
}

TEST(CommandLine, ReadsTheFiveOptions) {
  struct Case {
    std::vector<std::string> args;
    double trickle, nthreads, memory;
    int vmimage;
    bool register_only;
  } cases[] = {
      {{}, 0, 0, 0, 0, false},
      {{"--trickle", "3600"}, 3600, 0, 0, 0, false},
      {{"--nthreads", "0.5", "--memory_size_mb", "1024.2"}, 0, 0.5, 1024.2, 0, false},
      {{"--vmimage", "3", "--register_only"}, 0, 0, 0, 3, true},
      {{"--vmimage", "three"}, 0, 0, 0, 0, false},
      {{"--trickle", "10", "--trickle", "-5"}, -5, 0, 0, 0, false},  // later one wins
      {{"stray", "--nthreads", "2", "extra"}, 0, 2, 0, 0, false},
      {{"--nthreads", "--register_only"}, 0, 0, 0, 0, false},  // value taken as a number
      {{"--memory_size_mb"}, 0, 0, 0, 0, false},               // missing value: ignored
  };
  for (const Case& c : cases) {
    RUN_STATE st;
    scan(c.args, st);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(st.trickle_period, c.trickle) << label;
    EXPECT_EQ(st.nthreads, c.nthreads) << label;
    EXPECT_EQ(st.memory_size_override, c.memory) << label;
    EXPECT_EQ(st.vmimage_index, c.vmimage) << label;
    EXPECT_EQ(st.register_only, c.register_only) << label;
  }
}

TEST(JobSetUp, ProcessorsAndMemory) {
  struct CpuCase {
    double ncpus, nthreads;
    const char* expected;
  } cpus[] = {{4, 0, "4"}, {1.5, 0, "2"},          {1, 0, "1"}, {4, 0.5, "1"}, {0, 3, "3"},
              {0, 0, "1"}, {0, 1e20, "2147483647"}};  // held to int's range, not overflowed
  for (const CpuCase& c : cpus) {
    EXPECT_EQ(vm_cpu_count_for(c.ncpus, c.nthreads), c.expected) << c.ncpus << " " << c.nthreads;
  }
  struct MemCase {
    double job, override_mb, expected;
  } mems[] = {{2048, 1024.2, 1025}, {2048, 0, 2048}, {511.5, 0, 512}, {0, 0, 0}, {0.5, 0, 0.5}};
  for (const MemCase& c : mems) {
    EXPECT_EQ(vm_memory_for(c.job, c.override_mb), c.expected) << c.job << " " << c.override_mb;
  }
}

TEST(JobSetUp, RefusesKnownBadVirtualBoxVersions) {
  struct Case {
    const char* version;
    bool refused;
  } cases[] = {{"4.2.6", true},   {"4.2.18", true},  {"4.3.0", true},
               {"4.2.60", true},  {"14.3.0", true},  {"4.3.2", false},
               {"4.2.16", false}, {"7.0.14", false}, {"Unknown", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_incompatible_virtualbox_version(c.version), c.refused) << c.version;
  }
}

TEST(JobSetUp, CheckpointOffsetIsASeededWholeNumberBelow600) {
  for (time_t now : {(time_t)0, (time_t)1766400000, (time_t)2147483647}) {
    int plain = random_checkpoint_offset(now, false, 0);
    EXPECT_GE(plain, 0);
    EXPECT_LT(plain, 600);
    // The same seed gives the same offset; the image's time takes part in it.
    EXPECT_EQ(random_checkpoint_offset(now, false, 0), plain);
    EXPECT_EQ(random_checkpoint_offset(now, true, 1), plain);
    int with_image = random_checkpoint_offset(now, true, 1700000000);
    EXPECT_GE(with_image, 0);
    EXPECT_LT(with_image, 600);
    EXPECT_EQ(random_checkpoint_offset(0, true, 1700000000), random_checkpoint_offset(5, true, 0));
  }
}

// A working directory whose path cannot be read (here: removed while the
// process stands in it) ends the job before any VirtualBox command runs: an
// empty slot path would name the root folder in every command.
TEST(JobSetUp, ASlotDirectoryWhosePathCannotBeReadEndsTheJobFirst) {
  testkit::TempDir dir;
  int status = testkit::run_in_child(dir.path(), [] {
    if (mkdir("slot", 0700) != 0 || chdir("slot") != 0 || rmdir("../slot") != 0) return 10;
    RUN_STATE st;
    EXIT_DECISION d = detect_hypervisor(st);
    return d.kind == EXIT_DECISION::kFinal && d.code == ERR_NOT_FOUND ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = testkit::read_file(dir.file("console_err.txt"));
  EXPECT_NE(log.find("ERROR: Cannot read the slot directory's path: "), std::string::npos) << log;
  EXPECT_EQ(log.find("VBoxManage"), std::string::npos) << log;
}

}  // namespace
