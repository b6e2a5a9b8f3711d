// The floppy mailbox: image layout, both sides, synchronized waits, errors.
#include "floppy/floppyio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

using namespace FloppyIONS;

namespace {

// The image is two text areas followed by two control bytes: 2 * 14335 + 2 = 28672. The host's
// control byte therefore sits at 28670, right after the second area.
const int kImage = 28672;
const int kArea = 14335;
const int kHostSync = 28670;   // host-to-guest control byte
const int kGuestSync = 28671;  // guest-to-host control byte

// Gives each test its own directory and image path. The image itself does not exist until a
// channel or write_image() creates it, which the tests of creation rely on.
class FloppyTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs with an unusable path.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("floppy.img");
  }

  // Reads through a stream of its own, independent of any channel. A file that cannot be opened
  // gives an empty vector, so check the size before indexing into the result.
  std::vector<unsigned char> read_image() {
    std::ifstream f(path_, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f),
                                      std::istreambuf_iterator<char>());
  }
  // Truncating first makes the file exactly bytes.size() long, whatever was there before. The
  // stream closes on return, so a channel opened next sees all the bytes.
  void write_image(const std::vector<unsigned char>& bytes) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // An image filled with a marker byte, so that untouched regions show.
  std::vector<unsigned char> marked_image() { return std::vector<unsigned char>(kImage, 0xAA); }

  testkit::TempDir dir_{"floppy"};
  std::string path_;
};

TEST_F(FloppyTest, NewChannelCreatesZeroedImage) {
  FloppyIO channel(path_.c_str(), 0);
  EXPECT_TRUE(channel.ready());
  EXPECT_EQ(channel.error_code, 0);
  std::vector<unsigned char> image = read_image();
  ASSERT_EQ(image.size(), static_cast<size_t>(kImage));
  // ASSERT rather than EXPECT: the first wrong byte ends the test instead of reporting up to
  // 28,672 failures.
  for (unsigned char b : image) ASSERT_EQ(b, 0);
}

// The two rows mirror each other: what one side uses for output, offset and control byte alike,
// the other uses for input. If they disagreed, each side would wait on a byte its peer never
// writes.
TEST_F(FloppyTest, LayoutOfEachSide) {
  struct Case {
    int flags;
    int input_offset, output_offset, input_sync, output_sync;
  } cases[] = {
      {0, kArea, 0, kGuestSync, kHostSync},
      {F_GUEST_SIDE, 0, kArea, kHostSync, kGuestSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    FloppyIO channel(path_.c_str(), c.flags);
    EXPECT_EQ(channel.input_offset, c.input_offset);
    EXPECT_EQ(channel.output_offset, c.output_offset);
    EXPECT_EQ(channel.input_sync_offset, c.input_sync);
    EXPECT_EQ(channel.output_sync_offset, c.output_sync);
    EXPECT_EQ(channel.input_size, kArea);
    EXPECT_EQ(channel.output_size, kArea);
    EXPECT_EQ(channel.image_size, kImage);
    // No timeout argument is passed above, so this is the default.
    EXPECT_EQ(channel.sync_timeout, 5);
    EXPECT_FALSE(channel.sync_mode);
  }
}

// send writes its own area and control byte only, NUL-padding the area and
// cutting a long text at 14,334 bytes.
TEST_F(FloppyTest, SendWritesOwnAreaAndRaisesControlByte) {
  // `expected` is both the return value of send and the number of text bytes in the file. The rows
  // cover a short text, one far too long and one of exactly 14,335 bytes, which still loses its
  // last byte because one NUL must fit.
  struct Case {
    int side;
    size_t length;
    int expected;
    int area, sync, other_area, other_sync;
  } cases[] = {
      {0, 3, 3, 0, kHostSync, kArea, kGuestSync},
      {0, 20000, kArea - 1, 0, kHostSync, kArea, kGuestSync},
      {F_GUEST_SIDE, 3, 3, kArea, kGuestSync, 0, kHostSync},
      {F_GUEST_SIDE, kArea, kArea - 1, kArea, kGuestSync, 0, kHostSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "side " << c.side << " length " << c.length);
    // Restored for each case, since the previous one left text and a raised control byte behind.
    write_image(marked_image());
    std::string data(c.length, 'x');
    // Distinct letters show that the order of the bytes is kept, which a run of 'x' could not.
    if (c.length == 3) data = "abc";
    {
      // Both flags are needed to keep the 0xAA filling: F_NOCREATE alone zeroes the image and
      // F_KEEP_CONTENTS alone truncates it. The enclosing block destroys the channel before the
      // file is read back, so nothing can still sit in its buffer.
      FloppyIO channel(path_.c_str(), c.side | F_NOCREATE | F_KEEP_CONTENTS);
      ASSERT_TRUE(channel.ready());
      EXPECT_EQ(channel.send(data), c.expected);
    }
    std::vector<unsigned char> image = read_image();
    ASSERT_EQ(image.size(), static_cast<size_t>(kImage));
    EXPECT_EQ(std::string(image.begin() + c.area, image.begin() + c.area + c.expected),
              data.substr(0, c.expected));
    // For "abc" from the host this covers bytes 3 to 14334; for a cut text it is the single byte
    // 14334.
    for (int i = c.area + c.expected; i < c.area + kArea; i++) ASSERT_EQ(image[i], 0) << i;
    EXPECT_EQ(image[c.sync], 1);
    for (int i = c.other_area; i < c.other_area + kArea; i++) ASSERT_EQ(image[i], 0xAA) << i;
    EXPECT_EQ(image[c.other_sync], 0xAA);
  }
}

TEST_F(FloppyTest, ReceiveReadsPeerAreaAndLowersControlByte) {
  struct Case {
    int side;
    int area, sync;
    // Such an area has no terminator, so receive must stop at the area's end and return 14,335
    // bytes, one more than send ever stores.
    bool fill_area;  // no NUL in the whole area
  } cases[] = {
      {0, kArea, kGuestSync, false},
      {F_GUEST_SIDE, 0, kHostSync, false},
      {0, kArea, kGuestSync, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "side " << c.side << " full " << c.fill_area);
    std::vector<unsigned char> image(kImage, 0);
    if (c.fill_area) {
      std::fill(image.begin() + c.area, image.begin() + c.area + kArea, 'q');
    } else {
      image[c.area] = 'x';
      image[c.area + 1] = 'y';
      image[c.area + 2] = 'z';
    }
    // Raised beforehand, so that the 0 found at the end proves that receive lowered it.
    image[c.sync] = 1;
    write_image(image);
    std::string text;
    {
      FloppyIO channel(path_.c_str(), c.side | F_NOCREATE | F_KEEP_CONTENTS);
      int n = channel.receive(&text);
      if (c.fill_area) {
        EXPECT_EQ(n, kArea);
        EXPECT_EQ(text, std::string(kArea, 'q'));
      } else {
        EXPECT_EQ(n, 3);
        EXPECT_EQ(text, "xyz");
      }
    }
    EXPECT_EQ(read_image()[c.sync], 0);
  }
}

TEST_F(FloppyTest, HostAndGuestExchangeMessages) {
  FloppyIO host(path_.c_str(), 0);
  // The host must be constructed first: it creates the zeroed image that the guest then opens and
  // keeps. Neither side uses F_SYNC, so one thread can play both in turn.
  FloppyIO guest(path_.c_str(), F_GUEST_SIDE | F_NOCREATE | F_KEEP_CONTENTS);
  ASSERT_TRUE(host.ready());
  ASSERT_TRUE(guest.ready());

  EXPECT_EQ(host.send("context for the guest"), 21);
  EXPECT_EQ(guest.receive(), "context for the guest");
  EXPECT_EQ(guest.send("reply"), 5);
  std::string reply;
  EXPECT_EQ(host.receive(&reply), 5);
  EXPECT_EQ(reply, "reply");
  // A shorter second message is not mixed with the tail of the first.
  EXPECT_EQ(host.send("short"), 5);
  // The NUL padding after byte 5 ends the text. Without it the guest would read "shortxt for the
  // guest".
  EXPECT_EQ(guest.receive(), "short");
}

TEST_F(FloppyTest, SynchronizedSendAndReceiveMeet) {
  // Constructed before the thread starts, so the image exists when the guest opens it.
  FloppyIO host(path_.c_str(), F_SYNC, 30);
  std::string got;
  int received = 0;
  // A synchronized send returns once the peer has taken the message, so the guest needs a thread
  // of its own. In a single thread, send would wait until it timed out.
  std::thread guest_side([&] {
    FloppyIO guest(path_.c_str(), F_GUEST_SIDE | F_NOCREATE | F_KEEP_CONTENTS | F_SYNC, 30);
    received = guest.receive(&got);
  });
  int sent = host.send("hello guest");
  // The thread writes `received` and `got`; joining first makes it valid to read them here.
  guest_side.join();
  EXPECT_EQ(sent, 11);
  EXPECT_EQ(received, 11);
  EXPECT_EQ(got, "hello guest");
  EXPECT_EQ(read_image()[kHostSync], 0);
}

// A peer that never takes the message: a time-out, after which the channel
// refuses work until cleared, with the errors nested newest first.
TEST_F(FloppyTest, SynchronizedTimeoutThenNotReady) {
  // No guest is opened, so nothing lowers the control byte and the wait runs to its limit of 1.
  FloppyIO host(path_.c_str(), F_SYNC, 1);
  EXPECT_EQ(host.send("abc"), FLOPPY_ERR_TIMEOUT);
  EXPECT_EQ(host.error_text, "Timed-out while waiting for sync!");
  EXPECT_FALSE(host.ready());
  EXPECT_EQ(host.send("abc"), FLOPPY_ERR_NOT_READY);
  EXPECT_EQ(host.error_text, "Stream is not ready! (Timed-out while waiting for sync!)");
  std::string out = "unchanged";
  EXPECT_EQ(host.receive(&out), FLOPPY_ERR_NOT_READY);
  // A refused receive leaves the caller's string alone.
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(host.error_text,
            "Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))");

  host.clear();
  EXPECT_TRUE(host.ready());
  EXPECT_EQ(host.error_text, "");
  // Without this the next send would wait for the absent guest again and time out.
  host.sync_mode = false;
  EXPECT_EQ(host.send("abc"), 3);
}

TEST_F(FloppyTest, ThrowingChannelThrowsWithCodeInText) {
  FloppyIO host(path_.c_str(), F_SYNC | F_THROW, 1);
  try {
    std::string out;
    host.receive(&out);  // waits for the guest's byte, which never comes
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.error_code, FLOPPY_ERR_TIMEOUT);
    EXPECT_EQ(e.message, "Timed-out while waiting for sync!");
    // The text is the message, then ". Error code = " and the number; a default exception has an
    // empty message and code 0, hence the odd-looking text checked last.
    EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
  }
  // Throwing does not replace the recorded error: the channel keeps the code as well.
  EXPECT_EQ(host.error_code, FLOPPY_ERR_TIMEOUT);
  EXPECT_STREQ(FloppyIOException().what(), ". Error code = 0");
}

TEST_F(FloppyTest, OpenAndCreateErrors) {
  // The parent directory is missing, so opening and creating both fail, whatever the flags.
  std::string missing_dir = dir_.file("no/such/dir/floppy.img");
  struct Case {
    int flags;
    const char* text;
  } cases[] = {
      {0, "Error while creating floppy I/O file!"},
      {F_NOCREATE,
       "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
       "specified!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    FloppyIO channel(missing_dir.c_str(), c.flags);
    EXPECT_FALSE(channel.ready());
    EXPECT_EQ(channel.error_code, FLOPPY_ERR_CREATE);
    EXPECT_EQ(channel.error_text, c.text);
    EXPECT_EQ(channel.send("x"), FLOPPY_ERR_NOT_READY);

    bool thrown = false;
    try {
      // Here the constructor itself throws, so no channel is left to query and the exception must
      // carry the code and text.
      FloppyIO throwing(missing_dir.c_str(), c.flags | F_THROW);
    } catch (const FloppyIOException& e) {
      thrown = true;
      EXPECT_EQ(e.error_code, FLOPPY_ERR_CREATE);
      EXPECT_EQ(e.message, c.text);
    }
    EXPECT_TRUE(thrown);
  }
}

TEST_F(FloppyTest, ExistingContentsKeptOrZeroed) {
  enum Result { KEPT, ZEROED, EMPTY };
  struct Case {
    bool exists;
    int flags;
    Result result;
  } cases[] = {
      {true, F_NOCREATE | F_KEEP_CONTENTS, KEPT},
      {true, F_NOCREATE, ZEROED},
      {true, F_KEEP_CONTENTS, EMPTY},                 // opened truncated and not zeroed
      {false, F_NOCREATE | F_KEEP_CONTENTS, ZEROED},  // created anew, so zeroed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exists << " " << c.flags);
    // Gives each case a fresh start; the result is ignored because the file may not exist yet.
    unlink(path_.c_str());
    if (c.exists) write_image(marked_image());
    {
      FloppyIO channel(path_.c_str(), c.flags);
      EXPECT_TRUE(channel.ready());
    }
    std::vector<unsigned char> image = read_image();
    if (c.result == ZEROED) {
      ASSERT_EQ(image.size(), static_cast<size_t>(kImage));
      for (unsigned char b : image) ASSERT_EQ(b, 0);
    } else if (c.result == KEPT) {
      EXPECT_EQ(image, marked_image());
    } else {
      EXPECT_TRUE(image.empty());
    }
  }
}

// An image cut short by someone else: the failed read is an error, not an
// empty or stale message.
TEST_F(FloppyTest, ShortImageFailsToReceive) {
  // The host's input area starts at byte 14335, far past these 100 bytes. Opening does not check
  // the length, so the channel is ready and the fault appears at the first read.
  write_image(std::vector<unsigned char>(100, 0));
  FloppyIO host(path_.c_str(), F_NOCREATE | F_KEEP_CONTENTS);
  ASSERT_TRUE(host.ready());
  std::string out;
  EXPECT_EQ(host.receive(&out), FLOPPY_ERR_IO);
  EXPECT_EQ(host.error_text, "I/O Stream reported no-good state while receiving!");

  // A new channel, because the first is now in its error state. With F_SYNC the failure comes
  // earlier, while reading the control byte, and is returned as an I/O error rather than a
  // time-out.
  FloppyIO waiting(path_.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_SYNC, 30);
  EXPECT_EQ(waiting.receive(&out), FLOPPY_ERR_IO);
  EXPECT_EQ(waiting.error_text, "I/O Stream reported no-good state while waiting for sync!");
}

TEST_F(FloppyTest, ReceiveWithoutResultKeepsLastGoodText) {
  std::vector<unsigned char> image(kImage, 0);
  image[kArea] = 'o';
  image[kArea + 1] = 'k';
  image[kGuestSync] = 1;
  write_image(image);
  FloppyIO host(path_.c_str(), F_NOCREATE | F_KEEP_CONTENTS);
  EXPECT_EQ(host.receive(), "ok");
  // Puts the channel into an error state without any real failure. The form of receive that
  // returns a string has no room for a code, so it repeats "ok"; error_code or ready() tells old
  // text from new.
  host.setError(FLOPPY_ERR_IO, "forced");
  EXPECT_EQ(host.receive(), "ok");
}

}  // namespace
