// Reading the guest's files in "shared", and refusing names and links that
// would lead outside it.
#include "wrapper/guest_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "hypervisor/vboxmanage.h"
#include "runtime/runtime_state.h"  // the timer thread's reader of upload status files

namespace {

// Runs a test inside a fresh temporary slot directory holding "shared".
class GuestFilesTest : public ::testing::Test {
 protected:
  // The code under test uses paths relative to the slot, such as "shared/done", so the process
  // itself moves into the new directory. The old working directory is saved before that move,
  // because TearDown needs it to get back.
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/gk_guest_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it gets the string's own buffer and
    // pattern then holds the real name.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_EQ(mkdir("shared", 0700), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // The stream is a temporary that closes at the end of the statement, so the whole text is on
  // disk before the next call reads it. Earlier content is replaced.
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // lstat looks at the link itself and not at its target, so a planted link counts as existing
  // until it is removed.
  static bool exists(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
  }
  std::string dir_;
  std::string old_cwd_;
  vboxmanage::VBOX_VM vm_;
};

TEST(GuestFilePath, RefusesNamesThatLeaveShared) {
  // Only a whole ".." component is refused: "a/..b" and "..." pass, while "a/.." fails although it
  // would end in "shared" itself. The name of 1020 characters fails on length alone.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"done", true},
      {"out/progress.txt", true},
      {"a/..b", true},
      {"...", true},
      {"", false},
      {"/etc/passwd", false},
      {"../init_data.xml", false},
      {"a/../../x", false},
      {"a/..", false},
      {"..", false},
      {std::string(1020, 'x'), false},
  };
  for (const Case& c : cases) {
    // The old value shows that a refusal also empties the output, so a caller cannot go on with a
    // leftover path.
    std::string path = "stale";
    EXPECT_EQ(guest_file_path(c.name, path), c.ok) << c.name;
    EXPECT_EQ(path, c.ok ? "shared/" + c.name : "") << c.name;
  }
}

TEST_F(GuestFilesTest, ReadsTheLastNumberOfTheProgressFile) {
  std::ostringstream hundred;
  // Writes 0.001 up to 0.1, one per line, so only a reader that gets to the end of a longer file
  // returns 0.1.
  for (int i = 1; i <= 100; i++) hundred << i / 1000.0 << "\n";
  struct Case {
    std::string content;
    double expected;
  } cases[] = {
      {"0.1\n0.42\n", 0.42},          {"1.7\n", 1.0},        {"-0.1\n", 0.0}, {hundred.str(), 0.1},
      {"0.25\nnot a number\n", 0.25}, {"words only\n", 0.0}, {"nan\n", 0.0},  {"", 0.0},
  };
  vm_.fraction_done_filename = "progress";
  for (const Case& c : cases) {
    write("shared/progress", c.content);
    // A value outside 0 to 1 shows that the reader assigns a result each time: 1.7 is cut to 1,
    // -0.1 is raised to 0, and an empty file still succeeds with 0.
    double fraction = -5;
    EXPECT_TRUE(read_fraction_done(fraction, vm_)) << c.content;
    EXPECT_DOUBLE_EQ(fraction, c.expected) << c.content;
  }
  // A missing file differs from an empty one: the read fails and the caller's earlier fraction
  // stays.
  unlink("shared/progress");
  double fraction = 0.3;
  EXPECT_FALSE(read_fraction_done(fraction, vm_));
  EXPECT_DOUBLE_EQ(fraction, 0.3);
}

TEST_F(GuestFilesTest, ReadsCompletionAndTemporaryExitTriggers) {
  vm_.completion_trigger_file = "done";
  vm_.temporary_exit_trigger_file = "later";
  EXPECT_FALSE(completion_file_exists(vm_));
  EXPECT_FALSE(temporary_exit_file_exists(vm_));

  // The first line is a number, the second the notice flag, and the rest is the message with its
  // line breaks kept.
  struct Case {
    std::string content;
    int first;
    bool notice;
    std::string message;
  } cases[] = {
      {"3\n1\nall went wrong\n", 3, true, "all went wrong\n"},
      {"0\n0\nline one\nline two\n", 0, false, "line one\nline two\n"},
      {"", 0, true, ""},  // notice flag is left as it was
      {"-20\n", -20, true, ""},
      // Out of int's range: held at its ends, never wrapped round to 0.
      {"4294967296\n1\n", INT_MAX, true, ""},
      {"-99999999999999999999\n0\n", INT_MIN, false, ""},
  };
  for (const Case& c : cases) {
    write("shared/done", c.content);
    write("shared/later", c.content);
    ASSERT_TRUE(completion_file_exists(vm_));
    ASSERT_TRUE(temporary_exit_file_exists(vm_));

    unsigned long code = 99;
    bool notice = true;
    std::string message = "old";
    read_completion_file_info(code, notice, message, vm_);
    // The completion code is reduced to 0 or 1, so both 3 and -20 give 1, while the delay read
    // below keeps the number itself.
    EXPECT_EQ(code, c.first != 0 ? 1u : 0u) << c.content;
    EXPECT_EQ(notice, c.notice) << c.content;
    EXPECT_EQ(message, c.message) << c.content;

    int delay = 99;
    // Set again because the read above may have cleared it, and the cases without a second line
    // expect it to stay true.
    notice = true;
    read_temporary_exit_file_info(delay, notice, message, vm_);
    EXPECT_EQ(delay, c.first) << c.content;
    EXPECT_EQ(notice, c.notice) << c.content;
    EXPECT_EQ(message, c.message) << c.content;
  }
  delete_temporary_exit_trigger_file(vm_);
  EXPECT_FALSE(exists("shared/later"));
  EXPECT_TRUE(exists("shared/done"));
}

TEST_F(GuestFilesTest, NeverFollowsALinkTheGuestPlanted) {
  // A secret outside "shared", reached through a link to the file and
  // through a linked folder.
  write("secret", "1\n1\nsecret text\n");
  ASSERT_EQ(mkdir("outside", 0700), 0);
  write("outside/done", "1\n");
  // A link's target is resolved from the folder holding the link, so "../secret" means the slot's
  // own "secret".
  ASSERT_EQ(symlink("../secret", "shared/done"), 0);
  ASSERT_EQ(symlink("../outside", "shared/sub"), 0);

  struct Case {
    std::string trigger;
    std::string link;
  } cases[] = {{"done", "shared/done"}, {"sub/done", "shared/sub"}};
  // In the second case the link is a folder in the middle of the path; the check must remove
  // "shared/sub" itself and leave the file behind it alone.
  for (const Case& c : cases) {
    vm_.completion_trigger_file = c.trigger;
    vm_.temporary_exit_trigger_file = c.trigger;
    EXPECT_FALSE(completion_file_exists(vm_)) << c.trigger;
    EXPECT_FALSE(exists(c.link)) << "the link is removed: " << c.link;

    unsigned long code = 7;
    bool notice = false;
    std::string message;
    read_completion_file_info(code, notice, message, vm_);
    EXPECT_EQ(message, "");
    delete_temporary_exit_trigger_file(vm_);
  }
  EXPECT_TRUE(exists("secret"));
  EXPECT_TRUE(exists("outside/done"));

  // Here no existence check comes first, so the read itself must refuse the link. Following it
  // would succeed, since "secret" holds lines that read as the number 1.
  ASSERT_EQ(symlink("../secret", "shared/progress"), 0);
  vm_.fraction_done_filename = "progress";
  double fraction = 0.5;
  EXPECT_FALSE(read_fraction_done(fraction, vm_));
}

TEST_F(GuestFilesTest, DropsUnsafeNamesFromTheJob) {
  vm_.fraction_done_filename = "../progress";
  vm_.completion_trigger_file = "/tmp/done";
  vm_.temporary_exit_trigger_file = "later";
  vm_.copy_to_shared = {"input.dat", "../../etc/hosts", "/etc/passwd", "sub/ok"};
  vm_.trickle_trigger_files = {"..", "trickle", std::string(300, 't')};
  VBOX_INTERMEDIATE_UPLOAD good, bad;
  good.file = "result.dat";
  bad.file = "../result.dat";
  // The bad entry comes first, so removing it must not skip or lose the one after it. Single names
  // are blanked instead, and lists keep the order of what remains.
  vm_.intermediate_upload_files = {bad, good};

  reject_unsafe_guest_names(vm_);
  EXPECT_EQ(vm_.fraction_done_filename, "");
  EXPECT_EQ(vm_.completion_trigger_file, "");
  EXPECT_EQ(vm_.temporary_exit_trigger_file, "later");
  EXPECT_EQ(vm_.copy_to_shared, (std::vector<std::string>{"input.dat", "sub/ok"}));
  EXPECT_EQ(vm_.trickle_trigger_files, (std::vector<std::string>{"trickle"}));
  ASSERT_EQ(vm_.intermediate_upload_files.size(), 1u);
  EXPECT_EQ(vm_.intermediate_upload_files[0].file, "result.dat");
}

}  // namespace

namespace {

// An upload entry is requested once its file exists, then asked for its
// status until the client reports it done; a request that fails is never
// tried again.
TEST_F(GuestFilesTest, IntermediateUploadsMoveThroughTheirStates) {
  ASSERT_EQ(mkdir("shared/sub", 0700), 0);
  const char* const names[] = {"later", "ok", "sub/refused"};
  for (const char* name : names) {
    VBOX_INTERMEDIATE_UPLOAD u;
    u.file = name;
    vm_.intermediate_upload_files.push_back(u);
  }
  struct Expect {
    bool reported, ignore;
  };
  // Compares all three entries on every call, so a step that changes one also shows that the
  // others stayed as they were.
  auto states = [this, &names](Expect a, Expect b, Expect c) {
    const Expect want[] = {a, b, c};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(vm_.intermediate_upload_files[i].reported, want[i].reported) << names[i];
      EXPECT_EQ(vm_.intermediate_upload_files[i].ignore, want[i].ignore) << names[i];
    }
  };

  write("shared/ok", "partial\n");
  write("shared/sub/refused", "x\n");  // the runtime takes plain names only
  // "later" has no file yet and stays untouched, "ok" is requested, and the refused name gets
  // ignore without ever being reported.
  check_intermediate_uploads(vm_);
  states({false, false}, {true, false}, {false, true});
  EXPECT_TRUE(exists("quarn_ufr_ok"));

  // No status from the client yet: asked again. The refused one stays refused.
  check_intermediate_uploads(vm_);
  states({false, false}, {true, false}, {false, true});

  write("quarn_ufs_ok", "<status>0</status>\n");
  // Called directly here to take in the status file just written, so that the next check can learn
  // that the upload of "ok" is done.
  quarn_rt::handle_upload_file_status();
  write("shared/later", "y\n");
  check_intermediate_uploads(vm_);
  // One pass moves two entries: "later" is requested now that its file exists, and "ok" gets
  // ignore because it is finished. That flag therefore marks both finished and refused entries,
  // and reported tells them apart.
  states({true, false}, {true, true}, {false, true});
  EXPECT_TRUE(exists("shared/ok"));  // uploads are never deleted by the driver
}

}  // namespace
