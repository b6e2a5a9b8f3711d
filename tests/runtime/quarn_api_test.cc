// The log-line prefix and reading the init data.
#include "runtime/quarn_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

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

}  // namespace
