// The final result recorded before the end-of-job clean-up: what is written
// reads back whole, and a record that is cut or foreign counts as none.
#include "wrapper/final_result.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/filenames.h"
#include "slot_dir.h"

namespace {

TEST(FinalResult, RecordReadsBackAndABrokenOneCountsAsNone) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  FINAL_RESULT none;
  EXPECT_FALSE(read_final_result(none));

  FINAL_RESULT written;
  written.code = -2135228412;
  written.as_notice = true;
  written.message = "line <one> & \"two\"\nline three\n";
  ASSERT_TRUE(write_final_result(written));
  EXPECT_FALSE(SlotDir::read(std::string(kFinalResultFile) + ".tmp").size());
  FINAL_RESULT read;
  ASSERT_TRUE(read_final_result(read));
  EXPECT_EQ(read.code, written.code);
  EXPECT_TRUE(read.as_notice);
  EXPECT_EQ(read.message, written.message);

  const std::string whole = SlotDir::read(kFinalResultFile);
  for (const std::string& broken :
       {whole.substr(0, whole.size() / 2), std::string(""),
        std::string("<other><exit_code>3</exit_code></other>"),
        std::string("<vbox_final_result><as_notice>1</as_notice></vbox_final_result>")}) {
    SCOPED_TRACE(broken);
    SlotDir::write(kFinalResultFile, broken);
    FINAL_RESULT r;
    r.code = 77;
    EXPECT_FALSE(read_final_result(r));
    EXPECT_EQ(r.code, 77);
  }
}

}  // namespace
