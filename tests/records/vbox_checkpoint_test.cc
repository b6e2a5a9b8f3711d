// The checkpoint file and the two port files: exact layout, round trips,
// broken files, write-once port files and the replace-never-truncate write.
#include "records/vbox_checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/error_numbers.h"
#include "testkit/testkit.h"

namespace {

const char kExpected[] =
    "<vbox_checkpoint>\n"
    "    <elapsed_time>1234.500000</elapsed_time>\n"
    "    <cpu_time>987.250000</cpu_time>\n"
    "    <webapi_port>80</webapi_port>\n"
    "    <remote_desktop_port>0</remote_desktop_port>\n"
    "</vbox_checkpoint>\n";

TEST(VboxCheckpoint, MissingFileLeavesZeros) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  VBOX_CHECKPOINT cp;
  EXPECT_EQ(cp.parse(), ERR_FOPEN);
  EXPECT_EQ(cp.elapsed_time, 0);
  EXPECT_EQ(cp.cpu_time, 0);
  EXPECT_EQ(cp.webapi_port, 0);
  EXPECT_EQ(cp.remote_desktop_port, 0);
}

TEST(VboxCheckpoint, UpdateWritesTheLayoutAndPortFilesOnce) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  VBOX_CHECKPOINT cp;
  cp.webapi_port = 80;
  EXPECT_EQ(cp.update(1234.5, 987.25), 0);
  EXPECT_EQ(testkit::SlotDir::read("vbox_checkpoint.xml"), kExpected);
  EXPECT_EQ(testkit::SlotDir::read("vbox_webapi.xml"),
            "<webapi>\n  <host_port>80</host_port>\n</webapi>\n");
  const std::string rd0 = "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n";
  EXPECT_EQ(testkit::SlotDir::read("vbox_remote_desktop.xml"), rd0);

  cp.webapi_port = 8080;
  cp.remote_desktop_port = 5901;
  EXPECT_EQ(cp.update(2000, 1000), 0);
  EXPECT_NE(testkit::SlotDir::read("vbox_checkpoint.xml").find("<remote_desktop_port>5901<"),
            std::string::npos);
  EXPECT_EQ(testkit::SlotDir::read("vbox_remote_desktop.xml"), rd0);
  EXPECT_EQ(testkit::SlotDir::read("vbox_webapi.xml"),
            "<webapi>\n  <host_port>80</host_port>\n</webapi>\n");
  // Nothing but the three files is left behind.
  EXPECT_NE(access("vbox_checkpoint.xml.tmp", F_OK), 0);

  VBOX_CHECKPOINT back;
  ASSERT_EQ(back.parse(), 0);
  EXPECT_DOUBLE_EQ(back.elapsed_time, 2000);
  EXPECT_DOUBLE_EQ(back.cpu_time, 1000);
  EXPECT_EQ(back.webapi_port, 8080);
  EXPECT_EQ(back.remote_desktop_port, 5901);
}

TEST(VboxCheckpoint, ReadingBrokenOrExtendedFiles) {
  struct Case {
    const char* text;
    int result;
    double elapsed;
    const char* log;
  } cases[] = {
      {"<vbox_checkpoint><elapsed_time>5</elapsed_time><note>hi</note></vbox_checkpoint>", 0, 5,
       "VBOX_CHECKPOINT::parse(): unexpected text note"},
      {"<vbox_checkpoint><cpu_time>x</cpu_time><elapsed_time>6</elapsed_time></vbox_checkpoint>", 0,
       6, "VBOX_CHECKPOINT::parse(): unexpected text cpu_time"},
      {"<vbox_checkpoint><elapsed_time>7</elapsed_time>", ERR_XML_PARSE, 7, nullptr},
      {"<vbox_checkpoint><elapsed_time>7</elapsed_time><cpu_time>1", ERR_XML_PARSE, 7, nullptr},
      {"<checkpoint><elapsed_time>7</elapsed_time></checkpoint>", ERR_XML_PARSE, 0, nullptr},
      {"", ERR_XML_PARSE, 0, nullptr},
      // A damaged record must not carry "nan" into every later report.
      {"<vbox_checkpoint><elapsed_time>nan</elapsed_time><cpu_time>inf</cpu_time>"
       "</vbox_checkpoint>",
       0, 0,
       "VBOX_CHECKPOINT::parse(): times this program cannot have written (elapsed_time nan, "
       "cpu_time inf); going on with 0 and 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testkit::SlotDir slot;
    ASSERT_TRUE(slot.ok());
    testkit::SlotDir::write("vbox_checkpoint.xml", c.text);
    VBOX_CHECKPOINT cp;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cp.parse(), c.result);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(cp.elapsed_time, c.elapsed);
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_EQ(log.find('\n'), log.rfind('\n'));  // one line only
    }
  }
}

// Times the program cannot have written are refused, each on its own, with
// one log line: a refused time keeps the value the record held before the
// read (0 in a fresh one), the other is taken.
TEST(VboxCheckpoint, TimesThatCannotHaveBeenWrittenAreRefused) {
  const struct {
    const char* elapsed;
    const char* cpu;
    double before;  // both times of the record before the read
    double elapsed_read, cpu_read;
    bool refused;
  } cases[] = {
      {"-1000000000", "120", 0, 0, 120, true},  // a 6 s job would run for 31 years
      {"60", "-1e300", 0, 60, 0, true},         // reported to the client as it stands
      {"1e300", "1e300", 0, 0, 0, true},
      {"315360000.5", "20", 7, 7, 20, true},  // just past ten years: the last good value
      {"315360000", "322928640000", 0, kMaxRecordedElapsedTime, kMaxRecordedCpuTime, false},
      {"-0", "0", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.elapsed) + " " + c.cpu);
    testkit::SlotDir slot;
    ASSERT_TRUE(slot.ok());
    testkit::SlotDir::write("vbox_checkpoint.xml", std::string("<vbox_checkpoint><elapsed_time>") +
                                                       c.elapsed + "</elapsed_time><cpu_time>" +
                                                       c.cpu + "</cpu_time></vbox_checkpoint>");
    VBOX_CHECKPOINT cp;
    cp.elapsed_time = cp.cpu_time = c.before;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cp.parse(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cp.elapsed_time, c.elapsed_read);
    EXPECT_EQ(cp.cpu_time, c.cpu_read);
    if (c.refused) {
      EXPECT_NE(log.find("VBOX_CHECKPOINT::parse(): times this program cannot have written ("),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST(VboxCheckpoint, WriteReplacesTheFileAndNeverTruncatesIt) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  VBOX_CHECKPOINT cp;
  cp.webapi_port = 80;
  ASSERT_EQ(cp.update(1234.5, 987.25), 0);

  // A second name for the old file: a write in place would change what it
  // shows; a replacement leaves it holding the old record.
  ASSERT_EQ(link("vbox_checkpoint.xml", "old_name"), 0);
  // A leftover from a write that was cut off does not get in the way.
  testkit::SlotDir::write("vbox_checkpoint.xml.tmp", "<vbox_checkp");
  ASSERT_EQ(cp.update(99, 9), 0);
  EXPECT_EQ(testkit::SlotDir::read("old_name"), kExpected);
  EXPECT_NE(testkit::SlotDir::read("vbox_checkpoint.xml").find("<elapsed_time>99.000000<"),
            std::string::npos);
  EXPECT_NE(access("vbox_checkpoint.xml.tmp", F_OK), 0);

  // When the new record cannot be written, the previous one stays whole.
  const std::string before = testkit::SlotDir::read("vbox_checkpoint.xml");
  // The failure is reported: a checkpoint that is not recorded is not one.
  ASSERT_EQ(mkdir("vbox_checkpoint.xml.tmp", 0755), 0);
  EXPECT_EQ(cp.update(5, 5), ERR_WRITE);
  EXPECT_EQ(testkit::SlotDir::read("vbox_checkpoint.xml"), before);
  EXPECT_EQ(cp.elapsed_time, 99);  // the record's times stay the file's
  EXPECT_EQ(cp.cpu_time, 9);
}

}  // namespace
