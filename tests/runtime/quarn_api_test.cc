// The log-line prefix and reading the init data.
#include "runtime/quarn_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "forked_child.h"
#include "runtime_state_fixture.h"
#include "runtime_test_util.h"
#include "support/error_numbers.h"

namespace {

TEST(MsgPrefix, TimeAndProcessCutToTheBuffer) {
  char buf[64];
  EXPECT_EQ(buf, quarn_msg_prefix(buf, sizeof(buf)));
  std::string full = buf;
  std::regex shape("[0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + std::to_string(getpid()) + "\\):");
  EXPECT_TRUE(std::regex_match(full, shape)) << full;

  char small[5];
  quarn_msg_prefix(small, sizeof(small));
  EXPECT_EQ(4u, strlen(small));
  EXPECT_EQ(full.substr(0, 2), std::string(small).substr(0, 2));
  EXPECT_EQ(':', small[2]);
}

class InitData : public RuntimeStateTest {};

TEST_F(InitData, ReadingTheFile) {
  struct Case {
    const char* content;  // null: no file
    int result;
    double checkpoint_period;
    int countdown;
  } cases[] = {
      {nullptr, ERR_FOPEN, 300, 300},
      {"<app_init_data>\n<checkpoint_period>0.5</checkpoint_period>\n</app_init_data>\n", 0, 0.5,
       300},
      {"<app_init_data>\n<checkpoint_period>90</checkpoint_period>\n</app_init_data>\n", 0, 90, 90},
      {"<app_init_data>\n</app_init_data>\n", 0, 0, 300},
      {"<app_init_data>\n<checkpoint_period>90</checkpoint_period>\n", ERR_XML_PARSE, 90, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    reset();  // each case is a first reading
    rt_test::TempDir dir;
    rt_test::ScopedChdir cd(dir.path());
    if (c.content) rt_test::write_file("init_data.xml", c.content);
    EXPECT_EQ(c.result, quarn_parse_init_data_file());
    APP_INIT_DATA copy;
    EXPECT_EQ(0, quarn_get_init_data(copy));
    EXPECT_DOUBLE_EQ(c.checkpoint_period, copy.checkpoint_period);
    EXPECT_EQ(c.countdown, quarn_rt::checkpoint_countdown_start());
  }
}

// Once a record was read whole, a re-read that fails (the client is
// rewriting the file, or left it empty or cut) keeps it and says so: the
// user's CPU limit and the client's identity stay, and the job does not
// read as standalone.
TEST_F(InitData, AFailedReReadKeepsTheRecordReadBefore) {
  const std::string good =
      "<app_init_data>\n<result_name>job_1_0</result_name>\n<client_pid>4321</client_pid>\n"
      "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n</global_preferences>\n"
      "</app_init_data>\n";
  // Empty, cut, without its end, and gone (null).
  const std::string cut = good.substr(0, good.size() / 2);
  for (const char* bad :
       {"", cut.c_str(), "<app_init_data>\n", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(bad ? bad : "(gone)");
    reset();
    rt_test::TempDir dir;
    rt_test::ScopedChdir cd(dir.path());
    rt_test::write_file("init_data.xml", good);
    ASSERT_EQ(0, quarn_parse_init_data_file());
    if (bad) {
      rt_test::write_file("init_data.xml", bad);
    } else {
      unlink("init_data.xml");
    }
    testing::internal::CaptureStderr();
    EXPECT_NE(0, quarn_parse_init_data_file());
    const std::string log = testing::internal::GetCapturedStderr();
    APP_INIT_DATA copy;
    quarn_get_init_data(copy);
    EXPECT_STREQ(copy.result_name, "job_1_0");
    EXPECT_EQ(copy.client_pid, 4321);
    EXPECT_DOUBLE_EQ(copy.global_preferences.cpu_usage_limit, 50);
    EXPECT_EQ(quarn_rt::client_pid(), 4321);
    EXPECT_NE(log.find("Can't re-read init data file"), std::string::npos) << log;
    EXPECT_EQ(log.find("standalone"), std::string::npos) << log;
    // A good file read again replaces it.
    rt_test::write_file("init_data.xml", "<app_init_data>\n</app_init_data>\n");
    EXPECT_EQ(0, quarn_parse_init_data_file());
    quarn_get_init_data(copy);
    EXPECT_STREQ(copy.result_name, "");
  }
}

// The interval timer exists for the runtime to act on the main thread; with
// act_on_control off (the driver's choice) no signal is armed, so nothing
// wakes the main thread ten times a second.
TEST(InitOptions, IntervalTimerOnlyWhenTheRuntimeActsOnControl) {
  for (int act : {0, 1}) {
    SCOPED_TRACE(act);
    forked_child::TempDir dir;
    int status = forked_child::run_in_child(dir.path(), [act] {
      QUARN_OPTIONS opt = {};
      opt.slot_owner = 1;
      opt.watch_client = 1;
      opt.accept_control_messages = 1;
      opt.act_on_control = act;
      if (quarn_init_options(&opt) != 0) return 2;
      struct itimerval t;
      if (getitimer(ITIMER_REAL, &t) != 0) return 3;
      long interval = t.it_interval.tv_sec * 1000000L + t.it_interval.tv_usec;
      return interval == (act ? 100000L : 0L) ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << forked_child::read_file(dir.file("console_err.txt"));
  }
}

// A small file system, mounted in a temporary directory and filled up; it
// goes again with the object. Empty path() where mounting is not allowed.
class FullFileSystem {
 public:
  FullFileSystem() {
    std::string mount_point = dir_.file("full");
    if (mkdir(mount_point.c_str(), 0700) != 0) return;
    if (rt_test::run({"/bin/mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount_point}, "") !=
        0) {
      return;
    }
    path_ = mount_point;
    FILE* f = fopen((path_ + "/filler").c_str(), "w");
    if (!f) return;
    setvbuf(f, nullptr, _IONBF, 0);
    std::string block(4096, 'x');
    while (fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    fclose(f);
  }
  ~FullFileSystem() {
    if (!path_.empty()) rt_test::run({"/bin/umount", "-l", path_}, "");
  }
  const std::string& path() const { return path_; }

 private:
  rt_test::TempDir dir_;
  std::string path_;
};

// On a full disk neither exit record may be left empty or half written, and
// a temporary exit that cannot be recorded says so to its caller (which then
// ends the job with that error) instead of ending the process with 0.
TEST(ExitRecords, FullDiskLeavesNoHalfRecordAndFailsTheTemporaryExit) {
  FullFileSystem fs;
  if (fs.path().empty()) GTEST_SKIP() << "mounting a small file system is not permitted here";
  struct Case {
    const char* what;
    int (*exit)();
    int status;  // 42: quarn_temporary_exit returned -108
  } cases[] = {
      {"temporary exit",
       [] {
         return quarn_temporary_exit(86400, "VM job unmanageable, restarting later.", false) ==
                        ERR_FOPEN
                    ? 42
                    : 43;
       },
       42},
      {"finish",
       [] {
         quarn_finish_message(3, "out of disk", true);
         return 44;
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = forked_child::run_in_child(fs.path(), [&c] {
      quarn_rt::state.options.slot_owner = 1;
      return c.exit();
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(c.status, WEXITSTATUS(status));
    for (const char* name : {"quarn_temporary_exit", "quarn_finish_called",
                             "quarn_temporary_exit.tmp", "quarn_finish_called.tmp"}) {
      EXPECT_FALSE(rt_test::file_exists(fs.path() + "/" + name)) << name;
    }
  }
}

}  // namespace
