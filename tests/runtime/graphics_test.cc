// The graphics status file and the graphics shared files.
#include "runtime/graphics.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>

#include "runtime/quarn_api.h"
#include "runtime_state_fixture.h"
#include "runtime_test_util.h"
#include "support/error_numbers.h"
#include "support/util.h"

namespace {

// Exercises two channels between an application and its graphics program, both made of files named
// relative to the current directory. The status file is written from the arguments and the global
// quarn_status, then parsed back into separate variables. The shared files are created at a given
// size and mapped, and a second mapping obtained by name must show the same bytes. Their names
// depend on the slot held in aid(), so the slot is set before each call that makes one.
class Graphics : public SlotStateTest {};

TEST_F(Graphics, StatusFileLayoutAndReadingBack) {
  quarn_status.suspended = 1;
  // Taken before the write, so that the updated_time read back can be compared with it; the 60
  // second tolerance absorbs a slow run.
  double before = dtime();
  ASSERT_EQ(0, quarn_write_graphics_status(12.5, 20, 0.25));
  std::string text = rt_test::read_file("graphics_status.xml");
  std::string expected_tail =
      "    <cpu_time>12.500000</cpu_time>\n"
      "    <elapsed_time>20.000000</elapsed_time>\n"
      "    <fraction_done>0.250000</fraction_done>\n"
      "    <quarn_status>\n"
      "        <no_heartbeat>0</no_heartbeat>\n"
      "        <suspended>1</suspended>\n"
      "        <quit_request>0</quit_request>\n"
      "        <abort_request>0</abort_request>\n"
      "        <network_suspended>0</network_suspended>\n"
      "    </quarn_status>\n"
      "</graphics_status>\n";
  // Must stop the test on failure: with a shorter text the unsigned subtraction below would wrap,
  // and substr would throw.
  ASSERT_GT(text.size(), expected_tail.size());
  EXPECT_EQ(0u, text.find("<graphics_status>\n    <updated_time>")) << text;
  EXPECT_EQ(expected_tail, text.substr(text.size() - expected_tail.size()));

  double updated = 0, cpu = 0, elapsed = 0, fraction = 0;
  QUARN_STATUS st;  // every flag set beforehand: parsing must reset them
  for (std::atomic<int>* flag : {&st.no_heartbeat, &st.suspended, &st.quit_request,
                                 &st.abort_request, &st.network_suspended}) {
    *flag = -1;
  }
  ASSERT_EQ(0, quarn_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &st));
  EXPECT_NEAR(before, updated, 60);
  // Exact comparison works because 12.5, 20 and 0.25 survive both binary storage and the six
  // decimals in the file.
  EXPECT_DOUBLE_EQ(12.5, cpu);
  EXPECT_DOUBLE_EQ(20, elapsed);
  EXPECT_DOUBLE_EQ(0.25, fraction);
  EXPECT_EQ(1, st.suspended);
  EXPECT_EQ(0, st.no_heartbeat + st.quit_request + st.abort_request + st.network_suspended);
  EXPECT_EQ(0, st.wss);  // fields not in the file are zeroed
}

TEST_F(Graphics, ReadingFailures) {
  // Both the outer and the nested element must be closed for a parse to succeed, while an XML
  // prolog and unknown elements are skipped.
  struct Case {
    const char* content;  // null: no file
    int result;
  } cases[] = {
      {nullptr, ERR_FOPEN},
      {"<other_status>\n</other_status>\n", ERR_XML_PARSE},
      {"<graphics_status>\n    <cpu_time>1.0</cpu_time>\n", ERR_XML_PARSE},
      {"<graphics_status>\n<quarn_status>\n<suspended>1</suspended>\n", ERR_XML_PARSE},
      {"<?xml version=\"1.0\"?>\n<graphics_status>\n<extra>x</extra>\n</graphics_status>\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    // Clears the previous case's file, so that a null content really means that no file exists.
    remove("graphics_status.xml");
    if (c.content) rt_test::write_file("graphics_status.xml", c.content);
    double u, cpu, e, f;
    QUARN_STATUS st;
    EXPECT_EQ(c.result, quarn_parse_graphics_status(&u, &cpu, &e, &f, &st));
  }
}

TEST_F(Graphics, SharedFilesAreNamedBySlot) {
  aid().slot = 3;
  // A size of zero creates no mapping, and a lookup fails while the file has not been made; this
  // has to run before the successful call below.
  EXPECT_EQ(nullptr, quarn_graphics_make_shmem("N", 0));
  EXPECT_EQ(nullptr, quarn_graphics_get_shmem("N"));

  char* made = static_cast<char*>(quarn_graphics_make_shmem("N", 100));
  ASSERT_NE(nullptr, made);
  // The file has its full size at once and reads as zeros.
  EXPECT_EQ(std::string(100, '\0'), rt_test::read_file("quarn_N_3"));
  // Written through one mapping and read through the other, which works only if both share the
  // file's pages.
  strcpy(made, "frame 1");
  char* seen = static_cast<char*>(quarn_graphics_get_shmem("N"));
  ASSERT_NE(nullptr, seen);
  EXPECT_STREQ("frame 1", seen);
  struct stat sb;
  ASSERT_EQ(0, stat("quarn_N_3", &sb));
  // The mask drops the file type bits. A umask of 022 would turn a creation mode of 0660 into
  // 0640, so group write must survive.
  EXPECT_EQ(0660, (int)(sb.st_mode & 0777));
  munmap(made, 100);
  munmap(seen, 100);

  // Slot 0 still gets its number in the name, quarn_N_0, rather than counting as no slot.
  aid().slot = 0;
  void* p = quarn_graphics_make_shmem("N", 10);
  EXPECT_NE(nullptr, p);
  EXPECT_TRUE(rt_test::file_exists("quarn_N_0"));
  if (p) munmap(p, 10);
}

}  // namespace
