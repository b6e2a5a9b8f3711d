// Every message that a loop over a list, the elements of a file or the
// passes of the run can repeat is counted, not repeated: each place below
// is driven many thousand times, and the log it leaves stays a few dozen
// lines (the first lines, then counts). The failing VBoxManage command of
// every pass is the runner's own case, in tests/hypervisor/vbm_popen_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "driver/guest_files.h"
#include "driver/startup.h"
#include "init_data/app_init_data.h"
#include "records/vbox_checkpoint.h"
#include "records/vbox_job.h"
#include "runtime/filenames.h"
#include "runtime/runtime_state.h"
#include "scripted_vm.h"
#include "testkit/testkit.h"

namespace {

const int kMany = 20000;
// The first distinct lines (32, or 256 for the guest's files, one per file),
// their counts and the overflow line, with room for a few fixed lines.
const size_t kMaxLines = 300;

std::string repeated(const std::string& pattern, int n, bool numbered) {
  std::string s;
  for (int i = 0; i < n; i++) {
    std::string p = pattern;
    if (numbered) {
      size_t at = p.find('#');
      while (at != std::string::npos) {
        p.replace(at, 1, std::to_string(i));
        at = p.find('#');
      }
    }
    s += p;
  }
  return s;
}

void parse_init_data() {
  FILE* f = fopen("init_data.xml", "r");
  APP_INIT_DATA aid;
  parse_init_data_file(f, aid);
  fclose(f);
}

struct PLACE {
  const char* what;
  std::function<void()> drive;  // runs the place kMany times or over kMany entries
};

std::vector<PLACE> places() {
  return {
      {"refused guest-file names of the job (one list)",
       [] {
         VBOX_JOB job;
         for (int i = 0; i < kMany; i++) {
           job.trickle_trigger_files.push_back("../outside" + std::to_string(i));
         }
         reject_unsafe_guest_names(job);
       }},
      {"files to copy into the shared folder (one list)",
       [] {
         mkdir("shared", 0700);
         APP_INIT_DATA aid;
         ScriptedVm vm(aid);
         for (int i = 0; i < kMany; i++) vm.job.copy_to_shared.push_back("missing" + std::to_string(i));
         copy_files_to_shared(vm);
       }},
      {"unknown elements of the job file",
       [] {
         testkit::write_file("vbox_job.xml", "<vbox_job>\n" +
                                                 repeated("<colour#>blue</colour#>\n", kMany, true) +
                                                 "</vbox_job>\n");
         VBOX_JOB job;
         job.parse();
       }},
      {"unknown elements of the checkpoint",
       [] {
         testkit::write_file("vbox_checkpoint.xml",
                             "<vbox_checkpoint>\n" + repeated("<x#>1</x#>\n", kMany, true) +
                                 "</vbox_checkpoint>\n");
         VBOX_CHECKPOINT c;
         c.parse();
       }},
      {"text in the init data",
       [] {
         testkit::write_file("init_data.xml", "<app_init_data>\n" +
                                                  repeated("text# <x/>\n", kMany, true) +
                                                  "</app_init_data>\n");
         parse_init_data();
       }},
      {"unknown elements of the preferences' days",
       [] {
         testkit::write_file(
             "init_data.xml",
             "<app_init_data>\n<global_preferences>\n<day_prefs>\n" +
                 repeated("<odd#>1</odd#>\n", kMany, true) +
                 "</day_prefs>\n</global_preferences>\n</app_init_data>\n");
         parse_init_data();
       }},
      {"coprocessors of the host record",
       [] {
         testkit::write_file("init_data.xml",
                             "<app_init_data>\n<host_info>\n<coprocs>\n" +
                                 repeated("<coproc>\n<count>1</count>\n</coproc>\n", kMany, false) +
                                 "</coprocs>\n</host_info>\n</app_init_data>\n");
         parse_init_data();
       }},
      {"upload status files of the slot",
       [] {
         for (int i = 0; i < 2000; i++) {
           testkit::write_file(std::string(kUploadStatusPrefix) + "f" + std::to_string(i), "x\n");
         }
         for (int i = 0; i < 10; i++) quarn_rt::handle_upload_file_status();
       }},
      {"a FIFO as a trigger, at every pass",
       [] {
         mkdir("shared", 0700);
         mkfifo("shared/done", 0600);
         APP_INIT_DATA aid;
         ScriptedVm vm(aid);
         vm.job.completion_trigger_file = "done";
         GUEST_FILES gf;
         for (int i = 0; i < kMany; i++) trigger_file_exists(gf, TRIGGER_KIND::completion, vm);
       }},
      {"a link as an upload, at every scan",
       [] {
         mkdir("shared", 0700);
         APP_INIT_DATA aid;
         ScriptedVm vm(aid);
         GUEST_FILES gf;
         for (int i = 0; i < kMany; i++) {
           symlink("/etc/passwd", ("shared/up" + std::to_string(i)).c_str());
           VBOX_INTERMEDIATE_UPLOAD upload;
           upload.file = "up" + std::to_string(i);
           vm.job.intermediate_upload_files.push_back(upload);
         }
         check_intermediate_uploads(gf, vm);
       }},
  };
}

TEST(RepeatedMessages, EveryRepeatablePlaceLeavesABoundedLog) {
  for (const PLACE& place : places()) {
    SCOPED_TRACE(place.what);
    testkit::SlotDir slot;
    ASSERT_TRUE(slot.ok());
    testing::internal::CaptureStderr();
    place.drive();
    std::string log = testing::internal::GetCapturedStderr();
    size_t lines = testkit::lines_of(log).size();
    EXPECT_GT(lines, 0u);
    EXPECT_LE(lines, kMaxLines) << log.substr(0, 4000);
  }
}

}  // namespace
