// Shared-memory channels: the one-message hand-over and attaching the block.
#include "runtime/shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/shm.h>

#include <functional>
#include <string>

#include "runtime_test_util.h"
#include "support/error_numbers.h"

namespace {

// Checks the channels as mailboxes for one message, and which files and segments can be attached
// as the shared block. The channel tests work on a zeroed local block. The mapping tests change
// into a temporary directory first, because "quarn_mmap_file" is a relative name.
// `attach_client_shm` takes that file when given the key -1 and a System V segment when given a
// real key, and each kind has its own detach function.
TEST(MsgChannel, HandsOverOneMessageAtATime) {
  SHARED_MEM mem;
  memset(&mem, 0, sizeof(mem));
  MSG_CHANNEL& ch = mem.app_status;
  char buf[MSG_CHANNEL_SIZE];
  // A known text in the buffer shows that reading an empty channel leaves the caller's buffer
  // alone.
  strcpy(buf, "untouched");

  EXPECT_FALSE(ch.get_msg(buf));
  EXPECT_STREQ("untouched", buf);

  EXPECT_TRUE(ch.send_msg("<first/>"));
  // A refused send must not touch the waiting message, which the next read confirms.
  EXPECT_FALSE(ch.send_msg("<second/>"));
  EXPECT_TRUE(ch.get_msg(buf));
  EXPECT_STREQ("<first/>", buf);
  EXPECT_FALSE(ch.get_msg(buf));

  EXPECT_TRUE(ch.send_msg("<waiting/>"));
  // Unlike `send_msg`, this replaces a message that nobody has taken yet.
  ch.send_msg_overwrite("<replacement/>");
  EXPECT_TRUE(ch.get_msg(buf));
  EXPECT_STREQ("<replacement/>", buf);
}

TEST(MsgChannel, TextsStayInsideTheirChannel) {
  SHARED_MEM mem;
  memset(&mem, 0, sizeof(mem));
  char buf[MSG_CHANNEL_SIZE];

  // Channel 3 lies just before channel 4: a long text must not reach it.
  std::string long_text(2000, 'x');
  EXPECT_TRUE(mem.graphics_reply.send_msg(long_text.c_str()));
  // If the 2000 characters ran on past their channel, the neighbour would appear to hold a
  // message.
  EXPECT_FALSE(mem.heartbeat.has_msg());
  EXPECT_TRUE(mem.graphics_reply.get_msg(buf));
  EXPECT_EQ(std::string(MSG_CHANNEL_TEXT_MAX, 'x'), buf);

  // A text left without its NUL by another sender is read as 1022 characters.
  memset(mem.trickle_down.buf, 'y', MSG_CHANNEL_SIZE);
  EXPECT_TRUE(mem.trickle_down.get_msg(buf));
  EXPECT_EQ(std::string(MSG_CHANNEL_TEXT_MAX, 'y'), buf);

  APP_CLIENT_SHM shm;
  EXPECT_EQ(nullptr, shm.block);
  shm.block = &mem;
  mem.heartbeat.send_msg("<heartbeat/>");
  mem.process_control_request.send_msg("<quit/>");
  shm.reset_msgs();
  // The reset must clear the texts as well as the marks, so each byte of the block is checked,
  // including those left by the long messages above.
  for (const char& c : std::string(reinterpret_cast<char*>(&mem), sizeof(mem))) ASSERT_EQ(0, c);
}

// The tick's look names the client's channels that hold a message and takes
// none of them; the channels the program writes are not among them.
TEST(MsgChannel, LookNamesTheWaitingRequestsAndTakesNothing) {
  SHARED_MEM mem;
  memset(&mem, 0, sizeof(mem));
  EXPECT_EQ(0u, waiting_requests(mem));
  mem.app_status.send_msg("<status/>");
  mem.trickle_up.send_msg("<have_new_trickle_up/>");
  mem.graphics_reply.send_msg("<web_graphics_url/>");
  EXPECT_EQ(0u, waiting_requests(mem));

  mem.heartbeat.send_msg("<heartbeat/>");
  EXPECT_EQ(unsigned{kHeartbeatWaiting}, waiting_requests(mem));
  mem.trickle_down.send_msg("<have_trickle_down/>");
  mem.process_control_request.send_msg("<quit/>");
  const unsigned all = kHeartbeatWaiting | kTrickleDownWaiting | kProcessControlWaiting;
  EXPECT_EQ(all, waiting_requests(mem));
  EXPECT_EQ(all, waiting_requests(mem));

  char buf[MSG_CHANNEL_SIZE];
  EXPECT_TRUE(mem.process_control_request.get_msg(buf));
  EXPECT_STREQ("<quit/>", buf);
  EXPECT_EQ(unsigned{kHeartbeatWaiting | kTrickleDownWaiting}, waiting_requests(mem));
}

// Sizes of the file "quarn_mmap_file": what the block attach makes of them.
TEST(AttachShmem, MappedFileBySize) {
  // The raw attach maps any file that is not empty, while the client attach also demands a full
  // block: 100 bytes pass the first and fail the second, and so does one byte less than
  // SHM_BLOCK_SIZE. A larger file is accepted.
  struct Case {
    long size;          // -1: no file
    int raw_result;     // attach_shmem_mmap
    int client_result;  // attach_client_shm: the block must hold all channels
  } cases[] = {
      {-1, ERR_SHMGET, ERR_SHMGET},        {0, ERR_SHMGET, ERR_SHMGET}, {100, 0, ERR_SHMGET},
      {SHM_BLOCK_SIZE - 1, 0, ERR_SHMGET}, {SHM_BLOCK_SIZE, 0, 0},      {SHM_BLOCK_SIZE * 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    rt_test::TempDir dir;
    rt_test::ScopedChdir cd(dir.path());
    ASSERT_TRUE(cd.ok());
    if (c.size >= 0) rt_test::write_file("quarn_mmap_file", std::string(c.size, '\0'));

    // Starting from values that are neither null nor a real size shows that a failed attach sets
    // the pointer to null and a successful one reports the file's size.
    void* p = reinterpret_cast<void*>(1);
    size_t size = 1;
    EXPECT_EQ(c.raw_result, attach_shmem_mmap("quarn_mmap_file", &p, &size));
    if (c.raw_result == 0) {
      EXPECT_EQ((size_t)c.size, size);
      detach_shmem_mmap(p, size);
    } else {
      EXPECT_EQ(nullptr, p);
    }

    APP_CLIENT_SHM shm;
    EXPECT_EQ(c.client_result, attach_client_shm(shm, -1));
    EXPECT_EQ(c.client_result == 0, shm.block != nullptr);
    // `size` still holds the file's length from the raw attach, which succeeded in each row where
    // the client attach does.
    if (shm.block) detach_shmem_mmap(shm.block, size);
  }
}

// What else may stand at "quarn_mmap_file": only a regular file is mapped,
// also through a link (the client may link it), and nothing blocks.
TEST(AttachShmem, MappedFileByKind) {
  struct Case {
    const char* what;
    // Creates the object by its relative name, so it may run only after the change of directory; 0
    // means success.
    std::function<int()> plant;
    int result;
  } cases[] = {
      {"FIFO", [] { return mkfifo("quarn_mmap_file", 0600); }, ERR_SHMGET},
      {"directory", [] { return mkdir("quarn_mmap_file", 0700); }, ERR_SHMGET},
      {"link to /dev/zero", [] { return symlink("/dev/zero", "quarn_mmap_file"); }, ERR_SHMGET},
      {"link to a regular file",
       [] {
         rt_test::write_file("block", std::string(SHM_BLOCK_SIZE, '\0'));
         return symlink("block", "quarn_mmap_file");
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rt_test::TempDir dir;
    rt_test::ScopedChdir cd(dir.path());
    ASSERT_TRUE(cd.ok());
    // Opening a FIFO for reading can wait for a writer, and there is none here, so an attach that
    // blocks would hang the test at the call below.
    ASSERT_EQ(0, c.plant());
    void* p = nullptr;
    size_t size = 0;
    EXPECT_EQ(c.result, attach_shmem_mmap("quarn_mmap_file", &p, &size));
    if (p) detach_shmem_mmap(p, size);
  }
}

TEST(AttachShmem, MappedFileIsSharedBetweenMappings) {
  rt_test::TempDir dir;
  rt_test::ScopedChdir cd(dir.path());
  rt_test::write_file("quarn_mmap_file", std::string(SHM_BLOCK_SIZE, '\0'));
  APP_CLIENT_SHM app;
  ASSERT_EQ(0, attach_client_shm(app, -1));
  void* other = nullptr;
  size_t size = 0;
  // A second mapping of the same file plays the client's side within this process.
  ASSERT_EQ(0, attach_shmem_mmap("quarn_mmap_file", &other, &size));
  SHARED_MEM* client = static_cast<SHARED_MEM*>(other);

  char buf[MSG_CHANNEL_SIZE];
  EXPECT_TRUE(client->process_control_request.send_msg("<suspend/>"));
  // The message arrives only if both mappings are shared; with a private one, the write would stay
  // on its own side.
  EXPECT_TRUE(app.block->process_control_request.get_msg(buf));
  EXPECT_STREQ("<suspend/>", buf);
  // Taking the message clears it for the sender too, which is how the sender learns that the
  // channel is free again.
  EXPECT_FALSE(client->process_control_request.has_msg());

  detach_shmem_mmap(other, size);
  detach_shmem_mmap(app.block, SHM_BLOCK_SIZE);
}

// System V segments: an existing one of full size attaches; a missing or
// short one does not.
TEST(AttachShmem, SystemVSegmentBySize) {
  rt_test::TempDir dir;
  struct Case {
    // Gives each case its own key from the same directory, so no case finds the segment of
    // another.
    int proj;
    size_t size;  // 0: no segment
    int result;
  } cases[] = {{1, 0, ERR_SHMGET}, {2, 100, ERR_SHMGET}, {3, SHM_BLOCK_SIZE, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    key_t key = ftok(dir.path().c_str(), c.proj);
    // -1 is `ftok`'s failure value, and passing it on would select the mapped file instead of a
    // segment.
    ASSERT_NE((key_t)-1, key);
    int id = -1;
    if (c.size) {
      // IPC_EXCL refuses a segment that already exists, so the size under test is the one asked
      // for here.
      id = shmget(key, c.size, IPC_CREAT | IPC_EXCL | 0600);
      if (id < 0) GTEST_SKIP() << "no System V shared memory here";
    }
    APP_CLIENT_SHM shm;
    EXPECT_EQ(c.result, attach_client_shm(shm, (int)key));
    if (shm.block) {
      // Writing through the block shows that the segment was attached for writing, not just for
      // reading.
      shm.block->app_status.send_msg("<x/>");
      EXPECT_TRUE(shm.block->app_status.has_msg());
      detach_shmem(shm.block);
    }
    // A System V segment outlives the process that made it, so it has to be removed explicitly,
    // also in the case where attaching was refused.
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
}

}  // namespace
