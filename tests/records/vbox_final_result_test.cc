// The final-result record: what is written reads back whole, and a record
// that is cut or foreign counts as none.
#include "records/vbox_final_result.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/filenames.h"
#include "testkit/testkit.h"

namespace {

TEST(FinalResultRecord, ReadsBackAndABrokenOneCountsAsNone) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  FINAL_RESULT none;
  EXPECT_FALSE(read_final_result(none));

  FINAL_RESULT written;
  written.code = -2135228412;
  written.as_notice = true;
  written.message = "line <one> & \"two\"\nline three\n";
  written.result_name = "job_<7>_&_0";
  written.vm_exists = true;
  ASSERT_TRUE(write_final_result(written));
  EXPECT_FALSE(testkit::SlotDir::read(std::string(kFinalResultFile) + ".tmp").size());
  FINAL_RESULT read;
  ASSERT_TRUE(read_final_result(read));
  EXPECT_EQ(read.code, written.code);
  EXPECT_TRUE(read.as_notice);
  EXPECT_EQ(read.message, written.message);
  EXPECT_EQ(read.result_name, written.result_name);
  EXPECT_TRUE(read.vm_exists);
  EXPECT_TRUE(read.identified);

  const std::string whole = testkit::SlotDir::read(kFinalResultFile);
  for (const std::string& broken :
       {whole.substr(0, whole.size() / 2), std::string(""),
        std::string("<other><exit_code>3</exit_code></other>"),
        std::string("<vbox_final_result><as_notice>1</as_notice></vbox_final_result>")}) {
    SCOPED_TRACE(broken);
    testkit::SlotDir::write(kFinalResultFile, broken);
    FINAL_RESULT r;
    r.code = 77;
    EXPECT_FALSE(read_final_result(r));
    EXPECT_EQ(r.code, 77);
  }
}

// Every record the writer can produce reads back: the worst case escapes
// each byte to six ("&#255;") and would outgrow the reader's 64 KiB, so the
// message is kept up to its cap (before a UTF-8 character the cap would
// split); a message that fills its escaping buffer keeps its last byte.
TEST(FinalResult, TheLargestRecordTheWriterCanProduceReadsBack) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  const std::string e_acute = "\xc3\xa9";
  const struct {
    const char* what;
    std::string message;
    std::string kept;
  } cases[] = {
      {"every byte escaped, far beyond the cap", std::string(200000, '\xff'),
       std::string(kFinalMessageCap, '\xff')},
      {"every byte escaped, within the cap", std::string(1000, '\xff'), std::string(1000, '\xff')},
      {"a character across the cap", std::string(kFinalMessageCap - 1, 'a') + e_acute + "b",
       std::string(kFinalMessageCap - 1, 'a')},
      {"a character just before the cap", std::string(kFinalMessageCap - 2, 'a') + e_acute + "b",
       std::string(kFinalMessageCap - 2, 'a') + e_acute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FINAL_RESULT written;
    written.code = -2147483647 - 1;
    written.as_notice = true;
    written.message = c.message;
    written.result_name = std::string(kFinalResultNameCap, '\xff');
    written.vm_exists = true;
    ASSERT_TRUE(write_final_result(written));
    FINAL_RESULT read;
    ASSERT_TRUE(read_final_result(read)) << testkit::SlotDir::read(kFinalResultFile).size() << " bytes";
    EXPECT_EQ(read.code, written.code);
    // Compared whole, shown by their sizes.
    EXPECT_TRUE(read.message == c.kept) << read.message.size() << " bytes, not " << c.kept.size();
    EXPECT_TRUE(read.result_name == written.result_name) << read.result_name.size() << " bytes";
  }
}

}  // namespace
