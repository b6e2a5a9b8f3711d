// The finished-uploads record: what is written reads back, a name that would
// not read back is left out, and lines that do not read are skipped.
#include "records/uploads_done.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runtime/filenames.h"
#include "testkit/testkit.h"

namespace {

// At 32 characters this matches the other digest that reads back below, while the four of "0123"
// are refused.
const char kDigest[] = "0123456789abcdef0123456789abcdef";

TEST(UploadsDoneRecord, WrittenMarksReadBackByName) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  std::map<std::string, UPLOAD_MARK> none;
  read_uploads_done(none);
  EXPECT_TRUE(none.empty());

  std::map<std::string, UPLOAD_MARK> done;
  // Size and time both need more than 32 bits, so a narrower integer in the writer or reader would
  // show.
  done["out 1.dat"] = {1234567890123LL, 1700000000123456789LL, kDigest};
  done["empty"] = {0, -5, std::string(32, 'f')};
  // The newline would split this entry over two lines; the write still succeeds, with two of the
  // three marks.
  done["two\nlines"] = {1, 1, kDigest};
  ASSERT_TRUE(write_uploads_done(done));
  // Lines follow the map's key order, so "empty" comes first, and the name stands last, where its
  // space does no harm.
  EXPECT_EQ(testkit::SlotDir::read(kUploadsDoneFile),
            "0 -5 " + std::string(32, 'f') + " empty\n1234567890123 1700000000123456789 " +
                kDigest + " out 1.dat\n");
  std::map<std::string, UPLOAD_MARK> read;
  read_uploads_done(read);
  // Checked before the lookups, because operator[] would add a missing name.
  ASSERT_EQ(read.size(), 2u);
  for (const char* name : {"out 1.dat", "empty"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read[name].size, done[name].size);
    EXPECT_EQ(read[name].modified_ns, done[name].modified_ns);
    EXPECT_EQ(read[name].digest, done[name].digest);
  }
}

TEST(UploadsDoneRecord, LinesThatDoNotReadAreSkipped) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  const std::string good = std::string("5 6 ") + kDigest + " kept\n";
  // The good line follows three bad ones, so reading must go on past them; " cut" has every field
  // but no closing newline.
  testkit::SlotDir::write(kUploadsDoneFile, std::string("5 6 0123 short\n") +  // digest too short
                                                "x 6 " + kDigest + " bad_size\n" + "5 6 " +
                                                kDigest + " \n" +  // no name
                                                good + "5 6 " + kDigest + " cut");
  std::map<std::string, UPLOAD_MARK> read;
  read_uploads_done(read);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read["kept"].size, 5);
  EXPECT_EQ(read["kept"].modified_ns, 6);
}

}  // namespace
