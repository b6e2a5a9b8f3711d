// The trickle hand-over record: its layout (digest, " written" once the
// trickle is in "trickle_up.xml", newline, name), the digest of a body, and a
// record that is missing or has no newline reading as none.
#include "records/trickle_hand_over.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/filenames.h"
#include "support/md5.h"
#include "testkit/testkit.h"

namespace {

TEST(TrickleHandOverRecord, WrittenAsDigestAndNameAndReadBack) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  const std::string body = std::string("result\0seven\n", 13);
  const std::string digest = trickle_digest(body);
  EXPECT_EQ(digest, md5_string(body) + "13");
  EXPECT_NE(digest, trickle_digest("result"));

  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "written" : "not yet written");
    ASSERT_TRUE(write_trickle_hand_over("beat", digest, written));
    EXPECT_EQ(testkit::SlotDir::read(kTrickleSentFile),
              digest + (written ? " written" : "") + "\nbeat");
    std::string name, read_digest;
    bool read_written = !written;
    ASSERT_TRUE(read_trickle_hand_over(name, read_digest, read_written));
    EXPECT_EQ(name, "beat");
    EXPECT_EQ(read_digest, digest);
    EXPECT_EQ(read_written, written);
  }
  // " written" alone is a digest, not the mark.
  testkit::SlotDir::write(kTrickleSentFile, " written\nbeat");
  std::string name, read_digest;
  bool written = true;
  ASSERT_TRUE(read_trickle_hand_over(name, read_digest, written));
  EXPECT_EQ(read_digest, " written");
  EXPECT_FALSE(written);

  remove_trickle_hand_over();
  EXPECT_FALSE(testkit::file_exists(kTrickleSentFile));
}

TEST(TrickleHandOverRecord, MissingOrWithoutNewlineReadsAsNone) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  for (const char* text : {static_cast<const char*>(nullptr), "", "0123beat"}) {
    SCOPED_TRACE(text ? text : "(no record)");
    if (text) testkit::SlotDir::write(kTrickleSentFile, text);
    std::string name = "kept", digest = "kept";
    bool written = true;
    EXPECT_FALSE(read_trickle_hand_over(name, digest, written));
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(digest, "kept");
    EXPECT_TRUE(written);
  }
}

}  // namespace
