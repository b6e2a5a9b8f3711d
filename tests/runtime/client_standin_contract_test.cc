// The client stand-in speaks the client's side with code of its own: these
// tests hold the runtime's reader and channels against it, so that a
// misnamed element or a wrong hand-over on either side fails here and not
// only as a puzzling end-to-end run.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "init_data/app_init_data.h"
#include "runtime/shmem.h"
#include "testkit/testkit.h"
#include "tools/standin_client/client_block.h"
#include "tools/standin_client/init_data.h"

namespace {

using standin::Channel;
using standin::ClientBlock;
using standin::InitDataDocument;

// Reads `doc` with the program's own init-data reader.
APP_INIT_DATA read_back(const InitDataDocument& doc, const std::string& dir) {
  // Writes the document out as a file and parses that file, so the tests see what a reading
  // program would see, not the document's own state in memory.
  std::string path = dir + "/init_data.xml";
  FILE* f = fopen(path.c_str(), "w");
  fputs(doc.text().c_str(), f);
  // The stream has to be closed before the path is opened again: fputs only fills a buffer, and
  // the reader could otherwise meet an empty or partial file.
  fclose(f);
  APP_INIT_DATA aid;
  f = fopen(path.c_str(), "r");
  // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  EXPECT_EQ(0, parse_init_data_file(f, aid));
  fclose(f);
  return aid;
}

// No two entries in the list carry the same value, so a value that lands in another entry's field
// fails a comparison below. When adding a field, give it a value not used yet and add its check.
TEST(ClientStandinInitData, EveryFieldItSetsReadsBackUnderItsName) {
  testkit::TempDir tmp("gk_standin_");
  InitDataDocument doc;
  const char* const assignments[] = {
      "client_pid=4242",        "slot=3",
      "userid=11",              "teamid=12",
      "hostid=13",              "app_version=714",
      "checkpoint_period=61.5", "wu_cpu_time=7.25",
      "starting_elapsed_time=9", "fraction_done_start=0.25",
      "fraction_done_end=0.75", "ncpus=2",
      "rsc_fpops_est=1e12",     "rsc_memory_bound=2e9",
      "computation_deadline=1.5e9", "user_total_credit=100.5",
      "host_total_credit=200.25", "vbox_window=1",
      "app_name=vboxapp",       "user_name=Ann & Bob",
      "team_name=<team>",       "project_dir=/p/dir",
      "quarn_dir=/q/dir",       "wu_name=wu_1",
      "result_name=wu_1_0",     "authenticator=k3y",
  };
  for (const char* a : assignments) ASSERT_TRUE(doc.set_field(a)) << a;
  // shm_key goes in through set_raw, apart from the name=value assignments above, and the reader
  // must still give it back as the number -1.
  doc.set_raw("shm_key", "-1");
  APP_INIT_DATA aid = read_back(doc, tmp.path());

  EXPECT_EQ(-1, aid.shm_key);
  EXPECT_EQ(4242, aid.client_pid);
  EXPECT_EQ(3, aid.slot);
  EXPECT_EQ(11, aid.userid);
  EXPECT_EQ(12, aid.teamid);
  EXPECT_EQ(13, aid.hostid);
  EXPECT_EQ(714, aid.app_version);
  EXPECT_DOUBLE_EQ(61.5, aid.checkpoint_period);
  EXPECT_DOUBLE_EQ(7.25, aid.wu_cpu_time);
  EXPECT_DOUBLE_EQ(9, aid.starting_elapsed_time);
  EXPECT_DOUBLE_EQ(0.25, aid.fraction_done_start);
  EXPECT_DOUBLE_EQ(0.75, aid.fraction_done_end);
  EXPECT_DOUBLE_EQ(2, aid.ncpus);
  EXPECT_DOUBLE_EQ(1e12, aid.rsc_fpops_est);
  EXPECT_DOUBLE_EQ(2e9, aid.rsc_memory_bound);
  EXPECT_DOUBLE_EQ(1.5e9, aid.computation_deadline);
  EXPECT_DOUBLE_EQ(100.5, aid.user_total_credit);
  EXPECT_DOUBLE_EQ(200.25, aid.host_total_credit);
  EXPECT_TRUE(aid.vbox_window);
  EXPECT_STREQ("vboxapp", aid.app_name);
  // This name and the team name below hold characters that are markup in XML. They must come back
  // exactly as assigned, so whatever escaping the writer does, the reader has to undo.
  EXPECT_STREQ("Ann & Bob", aid.user_name);
  EXPECT_STREQ("<team>", aid.team_name);
  EXPECT_STREQ("/p/dir", aid.project_dir);
  EXPECT_STREQ("/q/dir", aid.quarn_dir);
  EXPECT_STREQ("wu_1", aid.wu_name);
  EXPECT_STREQ("wu_1_0", aid.result_name);
  EXPECT_STREQ("k3y", aid.authenticator);
}

// Merges a whole file first and then sets one field on top of it, checking the text as well as the
// values read back, since the reader alone would not show a leftover duplicate.
TEST(ClientStandinInitData, AGivenFileReplacesSameNamedElementsAndAddsTheRest) {
  testkit::TempDir tmp("gk_standin_");
  InitDataDocument doc;
  std::string error;
  ASSERT_TRUE(doc.merge(
      "<?xml version=\"1.0\"?>\n<app_init_data>\n<!-- a client's file -->\n"
      "<slot>5</slot>\n<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
      "</global_preferences>\n<app_file>a</app_file>\n<app_file>b</app_file>\n"
      "</app_init_data>\n",
      error));
  // The merged file already brought slot 5, so this assignment must replace that element and not
  // add a second one.
  ASSERT_TRUE(doc.set_field("slot=6"));
  std::string text = doc.text();
  EXPECT_NE(std::string::npos, text.find("<slot>6</slot>"));
  EXPECT_EQ(std::string::npos, text.find("<slot>5</slot>"));
  // The first and the last match being at the same position means there is exactly one slot
  // element.
  EXPECT_EQ(text.find("<slot>"), text.rfind("<slot>"));
  // The given file holds two app_file elements. The second one surviving shows that repeated names
  // within a merged file are not folded into one.
  EXPECT_NE(std::string::npos, text.find("<app_file>b</app_file>"));
  APP_INIT_DATA aid = read_back(doc, tmp.path());
  EXPECT_EQ(6, aid.slot);
  EXPECT_DOUBLE_EQ(50, aid.global_preferences.cpu_usage_limit);

  InitDataDocument other;
  // Three refusals: a root element other than app_init_data, a field name that is not known, and a
  // word where slot needs a number.
  EXPECT_FALSE(other.merge("<init/>", error));
  EXPECT_FALSE(other.set_field("no_such_field=1"));
  EXPECT_FALSE(other.set_field("slot=three"));
}

// The block as both sides map it: the stand-in's file, attached by the
// runtime as the program attaches it.
class ClientStandinBlock : public ::testing::Test {
 protected:
  // The client must create the file before the runtime can attach to it by path.
  void SetUp() override {
    path_ = tmp_.path() + "/quarn_mmap_file";
    ASSERT_TRUE(client_.create(path_, false));
    void* p = nullptr;
    size_t size = 0;
    ASSERT_EQ(0, attach_shmem_mmap(path_.c_str(), &p, &size));
    ASSERT_EQ(static_cast<size_t>(SHM_BLOCK_SIZE), size);
    program_ = static_cast<SHARED_MEM*>(p);
  }
  // Unmaps with the same size SetUp checked. It runs before the members are destroyed, so the
  // program's side is detached while client_ still exists.
  void TearDown() override { detach_shmem_mmap(program_, SHM_BLOCK_SIZE); }

  // Declared first and therefore destroyed last, which keeps the directory in place until client_
  // is gone.
  testkit::TempDir tmp_{"gk_standin_"};
  std::string path_;
  ClientBlock client_;
  SHARED_MEM* program_ = nullptr;
};

TEST_F(ClientStandinBlock, MessagesCrossEveryChannelInItsDirection) {
  struct ToProgram {
    Channel channel;
    MSG_CHANNEL SHARED_MEM::*member;
  };
  const ToProgram to_program[] = {
      {Channel::kProcessControl, &SHARED_MEM::process_control_request},
      {Channel::kHeartbeat, &SHARED_MEM::heartbeat},
      {Channel::kTrickleDown, &SHARED_MEM::trickle_down},
  };
  for (const ToProgram& c : to_program) {
    MSG_CHANNEL& ch = program_->*c.member;
    ASSERT_TRUE(client_.put(c.channel, "<quit/>"));
    EXPECT_FALSE(client_.put(c.channel, "<abort/>")) << "a waiting message is never replaced";
    char msg[MSG_CHANNEL_SIZE] = {};
    ASSERT_TRUE(ch.get_msg(msg));
    EXPECT_STREQ("<quit/>", msg);
    EXPECT_FALSE(client_.waiting(c.channel)) << "the program's take empties the channel";
    EXPECT_TRUE(client_.put(c.channel, "<resume/>"));
    // The resume message is still waiting here, so the suspend message read next proves that this
    // call replaces where put refuses.
    client_.put_overwrite(c.channel, "<suspend/>");
    ASSERT_TRUE(ch.get_msg(msg));
    EXPECT_STREQ("<suspend/>", msg);
  }
  const MSG_CHANNEL SHARED_MEM::*from_program[] = {
      &SHARED_MEM::graphics_reply, &SHARED_MEM::app_status, &SHARED_MEM::trickle_up};
  // Matched by index with from_program above; both arrays must keep the same order and length.
  const Channel client_side[] = {Channel::kGraphics, Channel::kStatus, Channel::kTrickleUp};
  for (int i = 0; i < 3; i++) {
    // The cast only drops the const that the array's pointer type adds; the block itself is not
    // const, so sending through the reference is allowed.
    MSG_CHANNEL& ch = const_cast<MSG_CHANNEL&>(program_->*from_program[i]);
    std::string text;
    // Each test gets a new fixture and so a new block, which is why the channel must still be
    // empty here.
    EXPECT_FALSE(client_.take(client_side[i], text));
    ASSERT_TRUE(ch.send_msg("<current_cpu_time>1.0</current_cpu_time>"));
    EXPECT_FALSE(ch.send_msg("<second/>"));
    ASSERT_TRUE(client_.take(client_side[i], text));
    EXPECT_EQ("<current_cpu_time>1.0</current_cpu_time>", text);
    EXPECT_FALSE(ch.has_msg()) << "the client's take empties the channel";
    EXPECT_TRUE(ch.send_msg("<second/>"));
  }
}

// A message of 1022 characters passes whole. One of 2000 is accepted too, not refused, and arrives
// as its first 1022 characters, whichever side wrote it.
TEST_F(ClientStandinBlock, TextsAreCutAtTheChannelsCapacityOnBothSides) {
  const std::string longest(1022, 'x'), too_long(2000, 'y');
  char msg[MSG_CHANNEL_SIZE] = {};
  ASSERT_TRUE(client_.put(Channel::kProcessControl, longest));
  ASSERT_TRUE(program_->process_control_request.get_msg(msg));
  EXPECT_EQ(longest, msg);
  ASSERT_TRUE(client_.put(Channel::kProcessControl, too_long));
  ASSERT_TRUE(program_->process_control_request.get_msg(msg));
  EXPECT_EQ(too_long.substr(0, 1022), msg);

  ASSERT_TRUE(program_->app_status.send_msg(too_long.c_str()));
  std::string text;
  ASSERT_TRUE(client_.take(Channel::kStatus, text));
  EXPECT_EQ(too_long.substr(0, 1022), text);
}

}  // namespace
