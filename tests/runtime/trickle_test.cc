// Trickle-up files, upload requests and the client's upload status files.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/quarn_api.h"
#include "runtime_state_fixture.h"
#include "runtime_test_util.h"
#include "support/error_numbers.h"

namespace {

using namespace quarn_rt;

class Trickle : public SlotStateTest {};

TEST_F(Trickle, TrickleUpFileAndNotice) {
  struct Case {
    const char* text;
    const char* file;
  } cases[] = {
      {"", "<variety>progress</variety>\n"},
      {"<done>12</done>", "<variety>progress</variety>\n<done>12</done>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(0, quarn_send_trickle_up("progress", c.text));
    EXPECT_EQ(c.file, rt_test::read_file("trickle_up.xml"));
    EXPECT_EQ(1, quarn_trickle_up_pending());
    ticks(10);
    EXPECT_EQ(1, quarn_trickle_up_pending());  // announced, not yet taken
    EXPECT_EQ("<have_new_trickle_up/>\n", take(mem.trickle_up));
    EXPECT_EQ(0, quarn_trickle_up_pending());
  }
}

// "trickle_up.xml" holds one trickle until the client has been told of it
// and has taken the notice (or taken the file away): until then a new one
// is refused, not written over it.
TEST_F(Trickle, ATrickleTheClientWasNotToldOfIsNeverReplaced) {
  const std::string first = "<variety>a</variety>\none";
  ASSERT_EQ(0, quarn_send_trickle_up("a", "one"));
  EXPECT_EQ(ERR_RETRY, quarn_send_trickle_up("b", "two"));  // not yet announced
  ticks(1);                                                  // announced at the next tick
  EXPECT_TRUE(mem.trickle_up.has_msg());
  EXPECT_EQ(ERR_RETRY, quarn_send_trickle_up("b", "two"));  // notice not yet taken
  EXPECT_EQ(first, rt_test::read_file("trickle_up.xml"));
  EXPECT_EQ("<have_new_trickle_up/>\n", take(mem.trickle_up));
  ASSERT_EQ(0, quarn_send_trickle_up("b", "two"));
  EXPECT_EQ("<variety>b</variety>\ntwo", rt_test::read_file("trickle_up.xml"));
  EXPECT_FALSE(rt_test::file_exists("trickle_up.xml.tmp"));

  // The client took the file away before its notice was cleared: nothing waits.
  ASSERT_EQ(0, remove("trickle_up.xml"));
  EXPECT_EQ(0, quarn_trickle_up_pending());
  // Written but not yet given to the announcement: pending, and not announced.
  ASSERT_EQ(0, quarn_write_trickle_up("c", "three"));
  state.have_new_trickle_up = false;  // the flag of "b", never sent
  EXPECT_EQ(1, quarn_trickle_up_pending());
  EXPECT_EQ(ERR_RETRY, quarn_write_trickle_up("d", "four"));
  ticks(10);
  EXPECT_EQ("", take(mem.trickle_up));
  quarn_announce_trickle_up();
  ticks(1);
  EXPECT_EQ("<have_new_trickle_up/>\n", take(mem.trickle_up));
  EXPECT_EQ("<variety>c</variety>\nthree", rt_test::read_file("trickle_up.xml"));
}

// A "trickle_up.xml" an earlier run left (it may have ended before the
// client was told) is announced at start, before any new trickle is written.
TEST_F(Trickle, ALeftOverTrickleIsAnnouncedFirst) {
  const std::string left = "<variety>old</variety>\nleft behind";
  for (bool standalone : {false, true}) {
    SCOPED_TRACE(standalone ? "standalone" : "with a client");
    reset();
    state.app_client_shm = &shm;
    state.standalone = standalone;
    rt_test::write_file("trickle_up.xml", left);
    take_over_left_trickle_up();
    std::string text;
    EXPECT_EQ(!standalone, quarn_trickle_up_left_over(text));
    EXPECT_EQ(standalone ? "" : left, text);
    if (standalone) continue;  // nobody to tell
    EXPECT_EQ(ERR_RETRY, quarn_send_trickle_up("new", "x"));
    ticks(1);
    EXPECT_EQ("<have_new_trickle_up/>\n", take(mem.trickle_up));
    EXPECT_EQ(left, rt_test::read_file("trickle_up.xml"));
    EXPECT_EQ(0, quarn_send_trickle_up("new", "x"));
  }
  // None left: nothing is announced.
  reset();
  state.app_client_shm = &shm;
  remove("trickle_up.xml");
  take_over_left_trickle_up();
  ticks(1);
  EXPECT_EQ("", take(mem.trickle_up));
}

TEST_F(Trickle, UploadRequestAndStatus) {
  std::string name = "result_1.dat";
  EXPECT_EQ(0, quarn_upload_file(name));
  EXPECT_TRUE(rt_test::file_exists("quarn_ufr_result_1.dat"));
  EXPECT_EQ("", rt_test::read_file("quarn_ufr_result_1.dat"));
  ticks(10);
  EXPECT_EQ("<have_new_upload_file/>\n", take(mem.trickle_up));
  EXPECT_EQ(ERR_NOT_FOUND, quarn_upload_status(name));

  rt_test::write_file("quarn_ufs_result_1.dat", "<status>-120</status>\n");
  ticks(1);
  EXPECT_EQ(ERR_NOT_FOUND, quarn_upload_status(name));  // no notice yet
  mem.trickle_down.send_msg("<upload_file_status/>");
  ticks(1);
  EXPECT_EQ(-120, quarn_upload_status(name));

  // Status files are read again at every notice; the first entry answers.
  rt_test::write_file("quarn_ufs_result_1.dat", "<status>0</status>\n");
  mem.trickle_down.send_msg("<upload_file_status/>");
  ticks(1);
  EXPECT_EQ(-120, quarn_upload_status(name));

  // A new upload of the name: the earlier answer is not its own.
  take(mem.trickle_up);
  EXPECT_EQ(0, quarn_upload_file(name));
  EXPECT_FALSE(rt_test::file_exists("quarn_ufs_result_1.dat"));
  EXPECT_EQ(ERR_NOT_FOUND, quarn_upload_status(name));
  mem.trickle_down.send_msg("<upload_file_status/>");
  ticks(1);
  EXPECT_EQ(ERR_NOT_FOUND, quarn_upload_status(name));
  rt_test::write_file("quarn_ufs_result_1.dat", "<status>0</status>\n");
  mem.trickle_down.send_msg("<upload_file_status/>");
  ticks(1);
  EXPECT_EQ(0, quarn_upload_status(name));
}

// The timer thread appends to the status list while the main thread
// searches it.
TEST_F(Trickle, StatusListIsSafeToReadWhileItGrows) {
  // Many files per notice make the list grow (and move) often while the
  // reader walks all of it looking for a name that is not there.
  for (int i = 0; i < 100; i++) {
    rt_test::write_file("quarn_ufs_busy" + std::to_string(i), "<status>7</status>\n");
  }
  std::atomic<bool> done(false);
  std::thread timer([&] {
    for (int i = 0; i < 100; i++) handle_upload_file_status();
    done = true;
  });
  // The reader stops after a bounded number of searches even when the
  // appending side has not finished: each search walks the whole list under
  // its lock, and an unbounded run of them can starve the appender on a
  // loaded machine under a sanitizer.
  int answers = 0;
  while (!done && answers < 20000) {
    ASSERT_EQ(ERR_NOT_FOUND, quarn_upload_status("other"));
    int r = quarn_upload_status("busy99");
    ASSERT_TRUE(r == 7 || r == ERR_NOT_FOUND) << r;
    answers++;
    std::this_thread::yield();  // lets the appending side take the lock too
  }
  timer.join();
  EXPECT_EQ(7, quarn_upload_status("busy0"));
  EXPECT_GT(answers, 0);
}

TEST_F(Trickle, UploadNamesMustStayInTheSlot) {
  for (const char* bad : {"", "../escape", "sub/file", "/abs"}) {
    EXPECT_EQ(ERR_BAD_FILENAME, quarn_upload_file(bad)) << bad;
  }
  EXPECT_FALSE(state.have_new_upload_file.load());
}

TEST_F(Trickle, StatusFileLines) {
  struct Case {
    const char* name;
    const char* content;
    int status;  // ERR_NOT_FOUND: not recorded
  } cases[] = {
      {"zero", "<status>0</status>\n", 0},
      {"negative", "<status>-120</status>\n", -120},
      {"hex", "<file_xfer><status>0x10</status>", 16},
      {"octal", "<status>010</status>", 8},
      {"no_status", "<result>0</result>\n<status>1</status>\n", ERR_NOT_FOUND},
      {"not_a_number", "<status>ok</status>", ERR_NOT_FOUND},
      {"too_big", "<status>99999999999999999999</status>", ERR_NOT_FOUND},
      {"empty", "", ERR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    rt_test::write_file(std::string("quarn_ufs_") + c.name, c.content);
  }
  state.handle_trickle_downs = true;
  mem.trickle_down.send_msg("<upload_file_status/>");
  ticks(1);
  for (const Case& c : cases) EXPECT_EQ(c.status, quarn_upload_status(c.name)) << c.name;
}

TEST_F(Trickle, TrickleDownsNeedTheApplicationsInterest) {
  rt_test::write_file("quarn_ufs_early", "<status>0</status>\n");
  mem.trickle_down.send_msg("<upload_file_status/>");
  ticks(1);
  EXPECT_TRUE(mem.trickle_down.has_msg());  // not watched yet
  EXPECT_EQ(ERR_NOT_FOUND, quarn_upload_status("early"));

  char buf[8];
  EXPECT_EQ(0, quarn_receive_trickle_down(buf, sizeof(buf)));  // starts the watch
  ticks(1);
  EXPECT_EQ(0, quarn_upload_status("early"));

  rt_test::write_file("trickle_down_message_1", "x");
  mem.trickle_down.send_msg("<have_trickle_down/>");
  ticks(1);
  memset(buf, 'z', sizeof(buf));
  EXPECT_EQ(1, quarn_receive_trickle_down(buf, sizeof(buf)));
  EXPECT_STREQ("trickle", buf);  // cut to the buffer, and terminated
}

}  // namespace
