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
  written.result_name = "job_<7>_&_0";
  written.vm_exists = true;
  ASSERT_TRUE(write_final_result(written));
  EXPECT_FALSE(SlotDir::read(std::string(kFinalResultFile) + ".tmp").size());
  FINAL_RESULT read;
  ASSERT_TRUE(read_final_result(read));
  EXPECT_EQ(read.code, written.code);
  EXPECT_TRUE(read.as_notice);
  EXPECT_EQ(read.message, written.message);
  EXPECT_EQ(read.result_name, written.result_name);
  EXPECT_TRUE(read.vm_exists);
  EXPECT_TRUE(read.identified);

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

// Only a record naming this job is acted on, and only one that says a VM
// existed leads to a clean-up (which deletes the job's media). A record of
// the older layout, without identity, counts as another job's.
TEST(FinalResult, OnlyARecordNamingThisJobEndsItAndOnlyWithAVmIsItCleanedUp) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  struct Case {
    const char* record;
    RECORDED_RESULT_USE use;
  } cases[] = {
      {"<result_name>job_1_0</result_name><vm_exists>1</vm_exists>",
       RECORDED_RESULT_USE::clean_up},
      {"<result_name>job_1_0</result_name><vm_exists>0</vm_exists>", RECORDED_RESULT_USE::finish},
      {"<result_name>job_1_0</result_name>", RECORDED_RESULT_USE::finish},
      {"<result_name>job_2_0</result_name><vm_exists>1</vm_exists>",
       RECORDED_RESULT_USE::foreign},
      {"<result_name>job_1_00</result_name><vm_exists>1</vm_exists>",
       RECORDED_RESULT_USE::foreign},
      {"<result_name></result_name><vm_exists>1</vm_exists>", RECORDED_RESULT_USE::foreign},
      {"<vm_exists>1</vm_exists>", RECORDED_RESULT_USE::foreign},
      {"", RECORDED_RESULT_USE::foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    SlotDir::write(kFinalResultFile, std::string("<vbox_final_result><exit_code>3</exit_code>") +
                                         c.record + "</vbox_final_result>\n");
    FINAL_RESULT r;
    ASSERT_TRUE(read_final_result(r));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(recorded_result_use(r, "job_1_0"), c.use);
  }
}

}  // namespace
