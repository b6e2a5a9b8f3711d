// Reading the guest's files in "shared", and refusing names and links that
// would lead outside it.
#include "driver/guest_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"  // the timer thread's reader of upload status files
#include "scripted_vm.h"
#include "support/md5.h"
#include "testkit/testkit.h"

namespace {

// Runs a test inside a fresh temporary slot directory holding "shared".
class GuestFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    ASSERT_EQ(mkdir("shared", 0700), 0);
  }
  static void write(const std::string& path, const std::string& text) {
    testkit::write_file(path, text);
  }
  static std::string read_file(const std::string& path) { return testkit::read_file(path); }
  static bool exists(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
  }
  testkit::SlotDir slot_{"gk_guest_"};
  APP_INIT_DATA aid_;
  ScriptedVm vm_{aid_};
  GUEST_FILES gf_;
};

TEST(GuestFilePath, RefusesNamesThatLeaveShared) {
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
    std::string path = "stale";
    EXPECT_EQ(guest_file_path(c.name, path), c.ok) << c.name;
    EXPECT_EQ(path, c.ok ? "shared/" + c.name : "") << c.name;
  }
}

TEST_F(GuestFilesTest, ReadsTheLastNumberOfTheProgressFile) {
  std::ostringstream hundred;
  for (int i = 1; i <= 100; i++) hundred << i / 1000.0 << "\n";
  struct Case {
    std::string content;
    double expected;
  } cases[] = {
      {"0.1\n0.42\n", 0.42},          {"1.7\n", 1.0},        {"-0.1\n", 0.0}, {hundred.str(), 0.1},
      {"0.25\nnot a number\n", 0.25}, {"words only\n", 0.0}, {"nan\n", 0.0},  {"", 0.0},
  };
  vm_.job.fraction_done_filename = "progress";
  for (const Case& c : cases) {
    write("shared/progress", c.content);
    double fraction = -5;
    // A last line without its line feed counts once read the same twice.
    EXPECT_TRUE(read_fraction_done(gf_, fraction, vm_)) << c.content;
    EXPECT_TRUE(read_fraction_done(gf_, fraction, vm_)) << c.content;
    EXPECT_DOUBLE_EQ(fraction, c.expected) << c.content;
  }
  unlink("shared/progress");
  double fraction = 0.3;
  EXPECT_FALSE(read_fraction_done(gf_, fraction, vm_));
  EXPECT_DOUBLE_EQ(fraction, 0.3);
}

// Both kinds of trigger, each with its file and how it takes line 1: the
// completion as an exit code 0 or 1, the temporary exit as the delay.
const struct TRIGGER_CASE_KIND {
  TRIGGER_KIND kind;
  const char* file;
  int (*first)(int line_one);
} kTriggerKinds[] = {
    {TRIGGER_KIND::completion, "done", [](int v) { return v != 0 ? 1 : 0; }},
    {TRIGGER_KIND::temporary_exit, "later", [](int v) { return v; }},
};

TEST_F(GuestFilesTest, ReadsCompletionAndTemporaryExitTriggers) {
  vm_.job.completion_trigger_file = "done";
  vm_.job.temporary_exit_trigger_file = "later";
  for (const auto& k : kTriggerKinds) EXPECT_FALSE(trigger_file_exists(gf_, k.kind, vm_));

  struct Case {
    std::string content;
    int first;
    bool notice;
    std::string message;
  } cases[] = {
      // The line feed that ends the file's last line is not the message's.
      {"3\n1\nall went wrong\n", 3, true, "all went wrong"},
      {"0\n0\nline one\nline two\n", 0, false, "line one\nline two"},
      {"0\n0\nno line feed", 0, false, "no line feed"},
      {"0\n0\nan empty line after\n\n", 0, false, "an empty line after\n"},
      {"", 0, true, ""},  // notice flag is left as it was
      {"-20\n", -20, true, ""},
      // Out of int's range: held at its ends, never wrapped round to 0.
      {"4294967296\n1\n", INT_MAX, true, ""},
      {"-99999999999999999999\n0\n", INT_MIN, false, ""},
  };
  for (const Case& c : cases) {
    for (const auto& k : kTriggerKinds) {
      SCOPED_TRACE(k.file);
      write(std::string("shared/") + k.file, c.content);
      // A trigger counts at the second check that reads the same bytes.
      trigger_file_exists(gf_, k.kind, vm_);
      ASSERT_TRUE(trigger_file_exists(gf_, k.kind, vm_));

      int first = 99;
      bool notice = true;
      std::string message = "old";
      read_trigger_file_info(gf_, k.kind, first, notice, message, vm_);
      EXPECT_EQ(first, k.first(c.first)) << c.content;
      EXPECT_EQ(notice, c.notice) << c.content;
      EXPECT_EQ(message, c.message) << c.content;
    }
  }
  delete_temporary_exit_trigger_file(gf_, vm_);
  EXPECT_FALSE(exists("shared/later"));
  EXPECT_TRUE(exists("shared/done"));
}

// A trigger that is not there is looked for again only once "shared" shows
// a new entry; one made at any moment after a look is found at the next,
// also where the folder's time cannot show it (a file system that keeps
// times to the second, the entry made within the second of the last look).
TEST_F(GuestFilesTest, TriggerMadeAfterALookIsFoundAtTheNext) {
  vm_.job.completion_trigger_file = "done";
  const struct {
    const char* what;
    time_t folder_age;   // seconds between the folder's last change and the looks
    bool keep_its_time;  // the file made without the folder's time moving
  } cases[] = {
      {"folder changed long ago", 60, false},
      {"folder changed a moment ago", 0, false},
      {"made within the second the folder's time keeps", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink("shared/done");
    const struct timespec then[2] = {{0, UTIME_OMIT}, {time(nullptr) - c.folder_age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "shared", then, 0), 0);
    for (int look = 0; look < 3; look++) {
      EXPECT_FALSE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));
    }
    write("shared/done", "0\n");
    if (c.keep_its_time) {
      ASSERT_EQ(utimensat(AT_FDCWD, "shared", then, 0), 0);
    }
    EXPECT_FALSE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));  // seen, once
    EXPECT_TRUE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));
  }
}

TEST_F(GuestFilesTest, NeverFollowsALinkTheGuestPlanted) {
  // A secret outside "shared", reached through a link to the file and
  // through a linked folder.
  write("secret", "1\n1\nsecret text\n");
  ASSERT_EQ(mkdir("outside", 0700), 0);
  write("outside/done", "1\n");
  ASSERT_EQ(symlink("../secret", "shared/done"), 0);
  ASSERT_EQ(symlink("../outside", "shared/sub"), 0);

  struct Case {
    std::string trigger;
    std::string link;
  } cases[] = {{"done", "shared/done"}, {"sub/done", "shared/sub"}};
  for (const Case& c : cases) {
    vm_.job.completion_trigger_file = c.trigger;
    vm_.job.temporary_exit_trigger_file = c.trigger;
    EXPECT_FALSE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_)) << c.trigger;
    EXPECT_FALSE(exists(c.link)) << "the link is removed: " << c.link;

    int code = 7;
    bool notice = false;
    std::string message;
    read_trigger_file_info(gf_, TRIGGER_KIND::completion, code, notice, message, vm_);
    EXPECT_EQ(message, "");
    delete_temporary_exit_trigger_file(gf_, vm_);
  }
  EXPECT_TRUE(exists("secret"));
  EXPECT_TRUE(exists("outside/done"));

  ASSERT_EQ(symlink("../secret", "shared/progress"), 0);
  vm_.job.fraction_done_filename = "progress";
  double fraction = 0.5;
  EXPECT_FALSE(read_fraction_done(gf_, fraction, vm_));
}

TEST_F(GuestFilesTest, DropsUnsafeNamesFromTheJob) {
  vm_.job.fraction_done_filename = "../progress";
  vm_.job.completion_trigger_file = "/tmp/done";
  vm_.job.temporary_exit_trigger_file = "later";
  vm_.job.copy_to_shared = {"input.dat", "../../etc/hosts", "/etc/passwd", "sub/ok"};
  vm_.job.trickle_trigger_files = {"..", "trickle", std::string(300, 't')};
  VBOX_INTERMEDIATE_UPLOAD good, bad;
  good.file = "result.dat";
  bad.file = "../result.dat";
  vm_.job.intermediate_upload_files = {bad, good};

  reject_unsafe_guest_names(vm_.job);
  EXPECT_EQ(vm_.job.fraction_done_filename, "");
  EXPECT_EQ(vm_.job.completion_trigger_file, "");
  EXPECT_EQ(vm_.job.temporary_exit_trigger_file, "later");
  EXPECT_EQ(vm_.job.copy_to_shared, (std::vector<std::string>{"input.dat", "sub/ok"}));
  EXPECT_EQ(vm_.job.trickle_trigger_files, (std::vector<std::string>{"trickle"}));
  ASSERT_EQ(vm_.job.intermediate_upload_files.size(), 1u);
  EXPECT_EQ(vm_.job.intermediate_upload_files[0].file, "result.dat");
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
    vm_.job.intermediate_upload_files.push_back(u);
  }
  struct Expect {
    bool reported, ignore;
  };
  auto states = [this, &names](Expect a, Expect b, Expect c) {
    const Expect want[] = {a, b, c};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(vm_.job.intermediate_upload_files[i].reported, want[i].reported) << names[i];
      EXPECT_EQ(vm_.job.intermediate_upload_files[i].ignore, want[i].ignore) << names[i];
    }
  };

  write("shared/ok", "partial\n");
  write("shared/sub/refused", "x\n");  // the runtime takes plain names only
  check_intermediate_uploads(gf_, vm_);
  states({false, false}, {true, false}, {false, true});
  EXPECT_TRUE(exists("quarn_ufr_ok"));

  // No status from the client yet: asked again. The refused one stays refused.
  check_intermediate_uploads(gf_, vm_);
  states({false, false}, {true, false}, {false, true});

  write("quarn_ufs_ok", "<status>0</status>\n");
  quarn_rt::handle_upload_file_status();
  write("shared/later", "y\n");
  check_intermediate_uploads(gf_, vm_);
  states({true, false}, {true, true}, {false, true});
  EXPECT_TRUE(exists("shared/ok"));  // uploads are never deleted by the driver
}

// A guest file of another kind at each guest name: a FIFO, a socket and a
// directory. None blocks, none is taken as a trigger, progress or trickle,
// none is deleted, and each is logged once however often it is looked at.
TEST_F(GuestFilesTest, FilesThatAreNotRegularAreRefusedOnce) {
  ASSERT_EQ(mkfifo("shared/done", 0600), 0);
  ASSERT_EQ(mkdir("shared/later", 0700), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "shared/progress");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
  ASSERT_EQ(mkfifo("shared/trickle", 0600), 0);
  ASSERT_EQ(mkfifo("shared/upload", 0600), 0);
  vm_.job.completion_trigger_file = "done";
  vm_.job.temporary_exit_trigger_file = "later";
  vm_.job.fraction_done_filename = "progress";
  vm_.job.trickle_trigger_files.push_back("trickle");
  VBOX_INTERMEDIATE_UPLOAD u;
  u.file = "upload";
  vm_.job.intermediate_upload_files.push_back(u);

  testing::internal::CaptureStderr();
  for (int look = 0; look < 3; look++) {
    EXPECT_FALSE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));
    EXPECT_FALSE(trigger_file_exists(gf_, TRIGGER_KIND::temporary_exit, vm_));
    double fraction = 0.5;
    EXPECT_FALSE(read_fraction_done(gf_, fraction, vm_));
    EXPECT_DOUBLE_EQ(fraction, 0.5);
    check_trickle_triggers(gf_, vm_);
    check_intermediate_uploads(gf_, vm_);
  }
  delete_temporary_exit_trigger_file(gf_, vm_);
  std::string log = testing::internal::GetCapturedStderr();
  for (const char* name : {"done", "later", "progress", "trickle", "upload"}) {
    SCOPED_TRACE(name);
    std::string line = std::string("'shared/") + name + "' is not a regular file";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
    EXPECT_TRUE(exists(std::string("shared/") + name));
  }
  EXPECT_FALSE(exists("trickle_up.xml"));
  EXPECT_FALSE(exists("quarn_ufr_upload"));
  EXPECT_FALSE(vm_.job.intermediate_upload_files[0].ignore);
}

// A guest that writes its trigger or progress file in place is seen
// part-way; only a read that the next check repeats counts (a progress line
// ended by its line feed counts at once).
TEST_F(GuestFilesTest, FilesWrittenInPlaceCountOnceTwoReadsAgree) {
  vm_.job.completion_trigger_file = "done";
  vm_.job.fraction_done_filename = "progress";
  struct Step {
    const char* done;      // completion trigger content, or null for none
    bool counts;           // trigger_file_exists (completion)
    const char* progress;  // progress file content
    double fraction;       // what read_fraction_done leaves
  } steps[] = {
      {"", false, "", 0.2},
      {"1", false, "0.4", 0.2},
      {"1\n1\nhalf", false, "0.4", 0.4},
      {"1\n1\nhalf a message\n", false, "0.45\n", 0.45},
      {"1\n1\nhalf a message\n", true, "", 0.45},
      {nullptr, false, "", 0.0},
  };
  double fraction = 0.2;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.done ? step.done : "(none)");
    if (step.done) {
      write("shared/done", step.done);
    } else {
      unlink("shared/done");
    }
    write("shared/progress", step.progress);
    EXPECT_EQ(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_), step.counts);
    EXPECT_TRUE(read_fraction_done(gf_, fraction, vm_));
    EXPECT_DOUBLE_EQ(fraction, step.fraction);
    if (step.counts) {
      // What the check confirmed is what is read, even if the file changes.
      write("shared/done", "0\n0\n");
      int code = 0;
      bool notice = false;
      std::string message;
      read_trigger_file_info(gf_, TRIGGER_KIND::completion, code, notice, message, vm_);
      EXPECT_EQ(code, 1);
      EXPECT_TRUE(notice);
      EXPECT_EQ(message, "half a message");
    }
  }
  // The same for the temporary-exit trigger: an empty file counts once it
  // stays empty.
  vm_.job.temporary_exit_trigger_file = "later";
  write("shared/later", "");
  EXPECT_FALSE(trigger_file_exists(gf_, TRIGGER_KIND::temporary_exit, vm_));
  EXPECT_TRUE(trigger_file_exists(gf_, TRIGGER_KIND::temporary_exit, vm_));
}

// A guest held in a pause (or while its state is saved or restored) may
// have created its trigger and not yet written it: looks taken then do not
// count, and after it runs again two looks must agree anew.
TEST_F(GuestFilesTest, TriggerLooksCountOnlyWhileTheGuestRuns) {
  vm_.job.completion_trigger_file = "done";
  vm_.job.temporary_exit_trigger_file = "later";
  vm_.online_ = true;
  enum Held { RUNS, PAUSED, SAVING, RESTORING };
  struct Step {
    const char* text;  // both triggers' content
    Held held;
    bool counts;
  } steps[] = {
      {"", RUNS, false},  // created, not yet written: a first look
      {"", PAUSED, false},
      {"", PAUSED, false},
      {"", SAVING, false},
      {"", RESTORING, false},
      {"", RUNS, false},  // running again: a first look again
      {"1\n0\nfailed\n", RUNS, false},
      {"1\n0\nfailed\n", RUNS, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(&step - steps);
    write("shared/done", step.text);
    write("shared/later", step.text);
    vm_.suspended_ = step.held == PAUSED;
    vm_.saving_ = step.held == SAVING;
    vm_.restoring_ = step.held == RESTORING;
    EXPECT_EQ(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_), step.counts);
    EXPECT_EQ(trigger_file_exists(gf_, TRIGGER_KIND::temporary_exit, vm_), step.counts);
  }
  int code = 0;
  bool notice = false;
  std::string message;
  read_trigger_file_info(gf_, TRIGGER_KIND::completion, code, notice, message, vm_);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(message, "failed");
  // A VM that is off writes nothing more: its looks count.
  vm_.online_ = false;
  vm_.suspended_ = true;
  write("shared/done", "");
  EXPECT_FALSE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));
  EXPECT_TRUE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));
}

// Trickle bodies: sent once two scans read the same body; one larger than
// 64 KiB (here a sparse file of 1 GiB) is not read, not sent, deleted, and
// logged; a trigger's message is cut at 16 KiB.
TEST_F(GuestFilesTest, GuestFilesAreReadUpToTheirCaps) {
  const std::string largest(65536, 't');
  write("shared/largest", largest);
  write("shared/huge", "");
  ASSERT_EQ(truncate("shared/huge", 1L << 30), 0);
  vm_.job.trickle_trigger_files = {"huge", "largest"};
  testing::internal::CaptureStderr();
  check_trickle_triggers(gf_, vm_);
  EXPECT_FALSE(exists("shared/huge"));
  EXPECT_TRUE(exists("shared/largest"));
  EXPECT_FALSE(exists("trickle_up.xml"));
  check_trickle_triggers(gf_, vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trickle trigger file huge holds more than 65536 bytes; it is not sent."),
            std::string::npos)
      << log;
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>largest</variety>\n" + largest);
  EXPECT_FALSE(exists("shared/largest"));
  quarn_rt::state.have_new_trickle_up = false;

  vm_.job.completion_trigger_file = "done";
  write("shared/done", "0\n1\n" + std::string(100000, 'm'));
  testing::internal::CaptureStderr();
  trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_);
  ASSERT_TRUE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("'shared/done' is longer than 16384 bytes"), std::string::npos) << log;
  int code = 5;
  bool notice = false;
  std::string message;
  read_trigger_file_info(gf_, TRIGGER_KIND::completion, code, notice, message, vm_);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(message.size(), 16384u - 4);
}

// A trickle that cannot be handed over to the client ("trickle_up.xml"
// cannot be created) keeps its file, and the next scan sends it.
TEST_F(GuestFilesTest, ATrickleThatCannotBeHandedOverIsKeptForTheNextScan) {
  vm_.job.trickle_trigger_files = {"beat"};
  write("shared/beat", "one");
  ASSERT_EQ(mkdir("trickle_up.xml", 0700), 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(check_trickle_triggers(gf_, vm_));
  EXPECT_TRUE(check_trickle_triggers(gf_, vm_));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("quarn_send_trickle_up() failed"), std::string::npos) << log;
  EXPECT_EQ(read_file("shared/beat"), "one");
  EXPECT_FALSE(quarn_rt::state.have_new_trickle_up);

  ASSERT_EQ(rmdir("trickle_up.xml"), 0);
  testing::internal::CaptureStderr();
  check_trickle_triggers(gf_, vm_);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>beat</variety>\none");
  EXPECT_FALSE(exists("shared/beat"));
  EXPECT_FALSE(exists(kTrickleSentFile));
  EXPECT_TRUE(quarn_rt::state.have_new_trickle_up);
  quarn_rt::state.have_new_trickle_up = false;
}

// What a kill leaves between the hand-over of a trickle and the deletion of
// its file, and what the next run makes of it: a trickle handed over is not
// sent again, one that was not yet handed over is sent.
TEST_F(GuestFilesTest, ATrickleIsHandedOverOnceAcrossAKill) {
  const std::string body = "result 7\n";
  const std::string sent = "<variety>beat</variety>\n" + body;
  const std::string record = md5_string(body) + std::to_string(body.size()) + "\nbeat";
  struct Case {
    const char* what;
    const char* record;      // the hand-over record left, or null
    const char* trickle_up;  // "trickle_up.xml" left, or null
    bool already_sent;       // by the run that was killed
  } cases[] = {
      {"killed after the hand-over", record.c_str(), sent.c_str(), true},
      {"killed before the hand-over", record.c_str(), "<variety>beat</variety>\nolder\n", false},
      {"killed before the hand-over of a repeat", record.c_str(), nullptr, false},
      {"a repeat of the last trickle", nullptr, sent.c_str(), false},
      {"recorded for another trickle", "0123\nbeat", sent.c_str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GUEST_FILES fresh;  // the next run's
    vm_.job.trickle_trigger_files = {"beat"};
    write("shared/beat", body);
    unlink(kTrickleSentFile);
    unlink("trickle_up.xml");
    if (c.record) write(kTrickleSentFile, c.record);
    if (c.trickle_up) write("trickle_up.xml", c.trickle_up);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(check_trickle_triggers(fresh, vm_));  // its first look
    check_trickle_triggers(fresh, vm_);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(exists("shared/beat"));
    EXPECT_FALSE(exists(kTrickleSentFile));
    EXPECT_EQ(read_file("trickle_up.xml"), sent);
    EXPECT_EQ(quarn_rt::state.have_new_trickle_up.load(), !c.already_sent) << log;
    EXPECT_EQ(log.find("Trickle already sent before a restart") != std::string::npos,
              c.already_sent)
        << log;
    quarn_rt::state.have_new_trickle_up = false;
  }
}

}  // namespace

namespace {

// The client's side, for the trickle tests: takes the announced trickle as a
// client does (its file read and taken away). Empty when none is announced.
std::string client_takes_trickle() {
  if (!quarn_rt::state.have_new_trickle_up) return "";
  std::string text = testkit::read_file("trickle_up.xml");
  unlink("trickle_up.xml");
  quarn_rt::state.have_new_trickle_up = false;
  return text;
}

int guest_files_left(const std::vector<std::string>& names) {
  int n = 0;
  for (const std::string& name : names) n += access(("shared/" + name).c_str(), F_OK) == 0;
  return n;
}

// Trickles written at once go out one per look, in list order, each once,
// as fast as the client takes them: never two in one look, never one
// written over another the client has not taken.
TEST_F(GuestFilesTest, ABacklogGoesOutInListOrderAtTheClientsPace) {
  const std::vector<std::string> names = {"t0", "t1", "t2", "t3", "t4"};
  struct Pace {
    const char* what;
    int every;  // the client takes a notice at every n-th look
    int busy;   // and none before this look
  } paces[] = {{"at once", 1, 0}, {"every third look", 3, 0}, {"busy for 8 looks", 1, 8}};
  for (const Pace& pace : paces) {
    SCOPED_TRACE(pace.what);
    GUEST_FILES gf;
    vm_.job.trickle_trigger_files = names;
    std::vector<std::string> expected, taken;
    for (const std::string& name : names) {
      write("shared/" + name, "body of " + name);
      expected.push_back("<variety>" + name + "</variety>\nbody of " + name);
    }
    testing::internal::CaptureStderr();
    bool waiting = true;
    int look = 1;
    for (; look < 60 && waiting; look++) {
      const int before = guest_files_left(names);
      waiting = check_trickle_triggers(gf, vm_);
      EXPECT_EQ(guest_output_waiting(gf), waiting);
      EXPECT_LE(before - guest_files_left(names), 1) << "look " << look;
      if (look == pace.busy) {
        EXPECT_EQ(guest_files_left(names), 4);  // one handed over, the others wait
      }
      if (look > pace.busy && look % pace.every == 0) {
        std::string t = client_takes_trickle();
        if (!t.empty()) taken.push_back(t);
      }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, expected);
    EXPECT_FALSE(waiting);
    EXPECT_EQ(guest_files_left(names), 0);
    EXPECT_FALSE(exists(kTrickleSentFile));
  }
}

// A guest that rewrites its status trickle every three passes, once the
// loop looks one pass apart: each body reaches the client, in order; when
// the guest stops, the looks go back to every tenth pass.
TEST_F(GuestFilesTest, ARewrittenTrickleIsDeliveredBodyByBody) {
  vm_.job.trickle_trigger_files = {"status"};
  std::vector<std::string> written, taken;
  std::vector<int> looks;
  testing::internal::CaptureStderr();
  for (int pass = 1; pass < 80; pass++) {
    if (pass >= 10 && pass <= 49 && (pass - 10) % 3 == 0) {
      const std::string body = "status at pass " + std::to_string(pass) + "\n";
      write("shared/status", body);
      written.push_back("<variety>status</variety>\n" + body);
    }
    if (pass % 10 == 0 || guest_output_look_due(gf_)) {
      check_guest_output(gf_, vm_);
      looks.push_back(pass);
    }
    std::string t = client_takes_trickle();
    if (!t.empty()) taken.push_back(t);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(taken, written);
  // Nothing looked at before the guest wrote, nor after it stopped, but
  // the tenth passes.
  EXPECT_EQ(looks.front(), 10);
  EXPECT_EQ(std::vector<int>(looks.end() - 2, looks.end()), (std::vector<int>{60, 70}));
}

// A "trickle_up.xml" an earlier run left is announced first (the runtime
// does at its start), and no trickle is written over it until the client
// took it; the hand-over record of a trickle written before the kill never
// makes it twice, even when the client took it away before the first look.
TEST_F(GuestFilesTest, ATrickleLeftInTheSlotIsTakenBeforeTheNext) {
  const std::string body = "result 7\n";
  const std::string left = "<variety>beat</variety>\n" + body;
  const std::string digest = md5_string(body) + std::to_string(body.size());
  struct Case {
    const char* what;
    std::string record;     // the hand-over record the earlier run left
    std::string guest;      // what shared/beat holds
    bool taken_before;      // the client took the left trickle before the first look
    std::vector<std::string> reaches;  // the trickles the client gets after the left one
  } cases[] = {
      {"another trickle waits", "", "new one\n", false,
       {"<variety>beat</variety>\nnew one\n"}},
      {"killed after writing it, before recording that", digest + "\nbeat", body, true, {}},
      {"killed after recording it written", digest + " written\nbeat", body, true, {}},
      {"killed after recording it written, not yet taken", digest + " written\nbeat", body,
       false, {}},
      {"recorded before writing a repeat of it", digest + "\nbeat", body + "again\n", false,
       {"<variety>beat</variety>\n" + body + "again\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quarn_rt::reset_runtime_state();
    GUEST_FILES fresh;  // the next run's
    vm_.job.trickle_trigger_files = {"beat"};
    write("shared/beat", c.guest);
    unlink(kTrickleSentFile);
    if (!c.record.empty()) write(kTrickleSentFile, c.record);
    write("trickle_up.xml", left);
    quarn_rt::take_over_left_trickle_up();
    std::vector<std::string> reached;
    testing::internal::CaptureStderr();
    if (!c.taken_before) {
      for (int look = 0; look < 3; look++) {
        // Not a word over the left one while the client has not taken it.
        EXPECT_TRUE(check_trickle_triggers(fresh, vm_));
        EXPECT_EQ(read_file("trickle_up.xml"), left);
        EXPECT_TRUE(exists("shared/beat"));
      }
    }
    EXPECT_EQ(client_takes_trickle(), left);
    for (int look = 0; look < 6; look++) {
      check_trickle_triggers(fresh, vm_);
      std::string t = client_takes_trickle();
      if (!t.empty()) reached.push_back(t);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reached, c.reaches) << log;
    EXPECT_FALSE(exists("shared/beat"));
    EXPECT_FALSE(exists(kTrickleSentFile));
    EXPECT_FALSE(check_trickle_triggers(fresh, vm_));
  }
  quarn_rt::reset_runtime_state();
}

// A finished upload is recorded in the slot: the next run does not request
// it again, unless the guest has rewritten its file since; in the same run
// a rewritten file is uploaded again. A damaged record only costs an upload.
TEST_F(GuestFilesTest, AnUploadIsDoneOnceAcrossARestartAndAgainWhenRewritten) {
  std::unique_ptr<GUEST_FILES> run;
  auto new_run = [this, &run]() -> GUEST_FILES& {
    run.reset(new GUEST_FILES);
    quarn_rt::reset_runtime_state();
    vm_.job.intermediate_upload_files.assign(1, VBOX_INTERMEDIATE_UPLOAD());
    vm_.job.intermediate_upload_files[0].file = "result.dat";
    return *run;
  };
  // The client's answer to the request, and its notice.
  auto client_uploads = [] {
    EXPECT_TRUE(exists("quarn_ufr_result.dat"));
    unlink("quarn_ufr_result.dat");
    testkit::write_file("quarn_ufs_result.dat", "<status>0</status>\n");
    quarn_rt::handle_upload_file_status();
  };
  auto requested = [this](GUEST_FILES& gf) {
    unlink("quarn_ufr_result.dat");
    bool waiting = check_intermediate_uploads(gf, vm_);
    EXPECT_EQ(waiting, guest_output_waiting(gf));
    return exists("quarn_ufr_result.dat") && waiting;
  };
  testing::internal::CaptureStderr();
  GUEST_FILES* gf = &new_run();
  write("shared/result.dat", "first version\n");
  EXPECT_TRUE(requested(*gf));
  client_uploads();
  EXPECT_FALSE(check_intermediate_uploads(*gf, vm_));  // done
  EXPECT_FALSE(requested(*gf));
  const std::string record = read_file(kUploadsDoneFile);
  EXPECT_NE(record.find(" result.dat\n"), std::string::npos) << record;

  gf = &new_run();  // a restart: done already
  EXPECT_FALSE(requested(*gf));
  EXPECT_FALSE(check_intermediate_uploads(*gf, vm_));

  // Rewritten, same size, later: a new upload, whose status is its own.
  write("shared/result.dat", "second versio\n");
  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "shared/result.dat", later, 0), 0);
  EXPECT_TRUE(requested(*gf));
  EXPECT_TRUE(check_intermediate_uploads(*gf, vm_));  // the old status was forgotten
  client_uploads();
  EXPECT_FALSE(check_intermediate_uploads(*gf, vm_));

  // Records that do not read, in part or at all: the upload is made again.
  const std::string good = read_file(kUploadsDoneFile);
  const std::string damaged[] = {
      "",
      "garbage\n",
      good.substr(0, good.size() - 1),  // its last line cut short
      "12 34 not-a-digest result.dat\n",
      std::string(good).replace(good.find(' ') + 1, 1, "9"),  // another time
  };
  for (const std::string& r : damaged) {
    SCOPED_TRACE(r);
    write(kUploadsDoneFile, r);
    gf = &new_run();
    EXPECT_TRUE(requested(*gf));
  }
  // Rewritten while the program was not running: uploaded again.
  write(kUploadsDoneFile, good);
  gf = &new_run();
  write("shared/result.dat", "third version, longer\n");
  EXPECT_TRUE(requested(*gf));
  testing::internal::GetCapturedStderr();
  quarn_rt::reset_runtime_state();
}

}  // namespace
