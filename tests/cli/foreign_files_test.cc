// Every file the program reads that someone else can write, with a FIFO, a
// directory and a link to /dev/zero put in its place: each read ends, with
// the file refused or read as missing. Where the client or VirtualBox may
// put a link (the slot, the VM's folder), a link to a regular file is still
// read; in the guest's shared folder it is not. Each case runs in a child
// process that is killed when it has not ended within kHangSeconds, so a
// hang fails the case instead of blocking the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/final_result.h"
#include "driver/floppy_context.h"
#include "driver/guest_files.h"
#include "driver/startup.h"
#include "floppy/floppyio.h"
#include "hypervisor/vbm_runner.h"
#include "hypervisor/vboxmanage.h"
#include "hypervisor/vm_watch.h"
#include "init_data/app_init_data.h"
#include "inspect/job_check.h"
#include "records/vbox_checkpoint.h"
#include "records/vbox_job.h"
#include "runtime/diagnostics.h"
#include "runtime/filenames.h"
#include "runtime/graphics.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "support/foreign_file.h"
#include "support/vboxlog.h"
#include "testkit/open_handle.h"
#include "testkit/testkit.h"

namespace {

// Far above what any of these reads takes on a loaded machine.
const int kHangSeconds = 30;

enum PLANT { REGULAR, FIFO, DIRECTORY, DEV_ZERO, LINK };
const char* plant_name(PLANT p) {
  const char* names[] = {"regular file", "FIFO", "directory", "link to /dev/zero",
                         "link to a regular file"};
  return names[p];
}

// Puts `kind` at `path` (its folder made first); a regular file and the
// link's target hold `content`.
bool plant(PLANT kind, const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::string folders = path.substr(0, slash);
    for (size_t i = 0; i != std::string::npos; i = folders.find('/', i + 1)) {
      mkdir(folders.substr(0, i).c_str(), 0700);
    }
    mkdir(folders.c_str(), 0700);
  }
  switch (kind) {
    case REGULAR:
      testkit::write_file(path, content);
      return true;
    case FIFO:
      return mkfifo(path.c_str(), 0600) == 0;
    case DIRECTORY:
      return mkdir(path.c_str(), 0700) == 0;
    case DEV_ZERO:
      return symlink("/dev/zero", path.c_str()) == 0;
    case LINK: {
      // The project's folder, outside the slot, as the client links into it.
      mkdir("../project", 0700);
      std::string target = "../project/target_of_link";
      testkit::write_file(target, content);
      char cwd[1024];
      if (!getcwd(cwd, sizeof cwd)) return false;
      return symlink((std::string(cwd) + "/" + target).c_str(), path.c_str()) == 0;
    }
  }
  return false;
}

// Runs `read` in a child: 1 when it read the file, 0 when not, -1 when it
// did not end in time (killed), -2 when it crashed.
int run_guarded(const std::function<bool()>& read) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    alarm(kHangSeconds + 5);  // the parent kills it first; this is the child's own stop
    // The program's log lines go to a file of the slot, not the test's output.
    int log = open("child_log.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) dup2(log, 2);
    // Nothing may leave the child but _exit: an exception caught by the
    // test framework would go on running the suite in the child.
    int code = 3;
    try {
      code = read() ? 1 : 0;
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  for (int waited = 0; waited < kHangSeconds * 10; waited++) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? WEXITSTATUS(status) : -2;
    }
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

struct ROW {
  const char* what;
  std::string path;       // where the file stands, relative to the slot
  std::string content;    // a regular file that read() recognises
  bool links_followed;    // a link to a regular file is read
  std::function<bool()> read;  // true when it read `content`
  bool hostile_result;    // what read() gives for a FIFO, directory or device
};

OpenVm* new_vm() {
  auto* vm = new OpenVm(*new APP_INIT_DATA());  // freed with the child
  vm->set_vm_master_name("vm");
  char cwd[1024];
  vm->virtualbox_home_directory_ = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/vbhome";
  return vm;
}

bool log_has(const std::string& log, const char* text) {
  return log.find(text) != std::string::npos;
}

std::vector<ROW> slot_rows() {
  const std::string log_text = "00:00:01.000000 Log opened row marker\n";
  std::vector<ROW> rows = {
      {"job file", "vbox_job.xml", "<vbox_job><job_duration>77</job_duration></vbox_job>\n", true,
       [] {
         VBOX_JOB job;
         return job.parse() == 0 && job.job_duration == 77;
       },
       false},
      {"init data (runtime)", "init_data.xml",
       "<app_init_data>\n<result_name>row</result_name>\n</app_init_data>\n", true,
       [] {
         APP_INIT_DATA aid;
         return quarn_parse_init_data_file() == 0 && quarn_get_init_data(aid) == 0 &&
                std::string(aid.result_name) == "row";
       },
       false},
      {"init data (diagnostics)", "init_data.xml",
       "<app_init_data>\n<quarn_dir>/row</quarn_dir>\n</app_init_data>\n", true,
       [] {
         return diagnostics_init(0x1000, "stdout", "stderr") == 0 &&
                std::string(diagnostics_get_quarn_dir()) == "/row";
       },
       false},
      {"init data (floppy context)", "init_data.xml",
       "<app_init_data>\n<result_name>row</result_name>\n</app_init_data>\n", true,
       [] {
         OpenVm* vm = new_vm();
         vm->job.enable_floppyio = true;
         vm->floppy_ = new FloppyIONS::FloppyIO("floppy.img", 0);
         APP_INIT_DATA aid;
         set_floppy_image(aid, *vm);
         return log_has(testkit::read_file("floppy.img"), "<result_name>row");
       },
       false},
      {"checkpoint", "vbox_checkpoint.xml",
       "<vbox_checkpoint>\n<elapsed_time>12.5</elapsed_time>\n</vbox_checkpoint>\n", true,
       [] {
         VBOX_CHECKPOINT c;
         return c.parse() == 0 && c.elapsed_time == 12.5;
       },
       false},
      // Written, not read: every durable record is written to "<name>.tmp"
      // first; what stands there is refused, and the record not made.
      {"checkpoint's temporary file", "vbox_checkpoint.xml.tmp", "left by a crash\n", true,
       [] {
         VBOX_CHECKPOINT c;
         c.elapsed_time = 5;
         return c.write() == 0 &&
                log_has(testkit::read_file("vbox_checkpoint.xml"), "<elapsed_time>5");
       },
       false},
      {"final-result record", "vbox_final_result.xml",
       "<vbox_final_result>\n<exit_code>7</exit_code>\n</vbox_final_result>\n", true,
       [] {
         FINAL_RESULT r;
         return read_final_result(r) && r.code == 7;
       },
       false},
      // Port files are never read, only left alone when something is there.
      {"web port file", "vbox_webapi.xml", "left alone", true,
       [] {
         VBOX_CHECKPOINT c;
         c.write();
         struct stat sb;
         return lstat("vbox_webapi.xml", &sb) == 0 &&
                (!S_ISREG(sb.st_mode) || testkit::read_file("vbox_webapi.xml") == "left alone");
       },
       true},
      {"remote-desktop port file", "vbox_remote_desktop.xml", "left alone", true,
       [] {
         VBOX_CHECKPOINT c;
         c.write();
         struct stat sb;
         return lstat("vbox_remote_desktop.xml", &sb) == 0 &&
                (!S_ISREG(sb.st_mode) ||
                 testkit::read_file("vbox_remote_desktop.xml") == "left alone");
       },
       true},
      // A logical name is a link file naming the real file, or the client's
      // link to it: either way the real file's text is reached.
      {"logical-name link file", "input", "<soft_link>input_target</soft_link>\n", true,
       [] {
         testkit::write_file("input_target", "payload");
         std::string name, text;
         return quarn_resolve_filename_s("input", name) == 0 &&
                read_foreign_file(name.c_str(), 1024, text) == 0 && !text.empty();
       },
       false},
      {"graphics status", "graphics_status.xml",
       "<graphics_status>\n<cpu_time>3.5</cpu_time>\n</graphics_status>\n", true,
       [] {
         double updated, cpu = 0, elapsed, fraction;
         QUARN_STATUS status;
         return quarn_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status) == 0 &&
                cpu == 3.5;
       },
       false},
      {"VM execution log", "vm/Logs/VBox.log", log_text, true,
       [] {
         std::string log;
         return new_vm()->get_vm_log(log, true, 8192) == 0 && log_has(log, "row marker");
       },
       false},
      {"VM execution log (follower)", "vm/Logs/VBox.log", log_text, true,
       [] {
         VM_LOG_FOLLOWER follower;
         return follower.read_new("vm/Logs/VBox.log");
       },
       false},
      {"VM start-up log", "vm/Logs/VBoxStartup.log", log_text, true,
       [] {
         std::string log;
         return new_vm()->get_startup_log(log, true, 8192) == 0 && log_has(log, "row marker");
       },
       false},
      {"service log", "vbhome/VBoxSVC.log", log_text, true,
       [] {
         std::string log;
         new_vm()->dump_hypervisor_logs(true);  // reads every log; must end
         return new_vm()->get_system_log(log, false, 0) == 0 && log_has(log, "row marker");
       },
       false},
      {"command trace", "vbox_trace.txt", log_text, true,
       [] {
         std::string log;
         return new_vm()->get_trace_log(log, true, 8192) == 0 && log_has(log, "row marker");
       },
       false},
      // Appended to across runs: the record is added to the file that is
      // there, or the open is refused without blocking.
      {"command trace (appended)", "vbox_trace.txt", "earlier\n", true,
       [] {
         VBM_RUNNER::vbm_trace("list vms", "", 0);
         std::string text;
         return read_foreign_file("vbox_trace.txt", 1 << 20, text) == 0 &&
                log_has(text, "earlier") && log_has(text, "Command: list vms");
       },
       false},
      {"command replay list (appended)", "vbox_replay.txt", "earlier\n", true,
       [] {
         VBM_RUNNER::vbm_replay("list vms");
         std::string text;
         return read_foreign_file("vbox_replay.txt", 1 << 20, text) == 0 && text == "earlier\nlist vms\n";
       },
       false},
      {"floppy image", "floppy.img", std::string(28672, '\0'), true,
       [] { return FloppyIONS::FloppyIO("floppy.img", 0).ready(); }, false},
      {"job checker's input", "vbox_job.xml",
       "<vbox_job><job_duration>77</job_duration></vbox_job>\n", true,
       [] {
         JOB_CHECK_OPTIONS options;
         options.file = "vbox_job.xml";
         for (const JOB_FINDING& f : check_job(options)) {
           if (log_has(f.text, "would end with -108")) return false;  // not read
         }
         return true;
       },
       false},
      {"file copied into the shared folder", "input_file", "copied\n", true,
       [] {
         mkdir("shared", 0700);
         OpenVm* vm = new_vm();
         vm->job.copy_to_shared.push_back("input_file");
         copy_files_to_shared(*vm);
         return testkit::read_file("shared/input_file") == "copied\n";
       },
       false},
      {"upload status file", std::string(kUploadStatusPrefix) + "f", "<status>-7</status>\n", true,
       [] {
         quarn_rt::handle_upload_file_status();
         return quarn_upload_status("f") == -7;
       },
       false},
      // Written, not read: the job log is put in place of standard error at
      // start-up, appended to; what stands in its place gets the same checks.
      {"job log (stderr.txt)", "stderr.txt", "an earlier run's line\n", true,
       [] {
         if (quarn_init_diagnostics(QUARN_DIAG_APPEND_STDERR) != 0) return false;
         fputs("this run's line\n", stderr);
         return testkit::read_file("stderr.txt") == "an earlier run's line\nthis run's line\n";
       },
       false},
      // Written, not read: the job log is archived at its maximum into
      // "stderr.old". Whatever stands there, the cycling ends and no line of
      // the log is lost: each is in the log or in a regular archive (a
      // directory in the way keeps the whole log).
      {"job log's archive (stderr.old)", "stderr.old", "an earlier archive\n", true,
       [] {
         if (quarn_init_diagnostics(QUARN_DIAG_APPEND_STDERR) != 0) return false;
         diagnostics_set_max_file_sizes(0, 600);  // one cycle on the way
         for (int i = 0; i < 12; i++) vboxlog_msg("line %d of the archive row's log", i);
         struct stat sb;
         std::string kept = testkit::read_file("stderr.txt");
         if (lstat("stderr.old", &sb) == 0 && S_ISREG(sb.st_mode))
           kept = testkit::read_file("stderr.old") + kept;
         for (int i = 0; i < 12; i++) {
           std::string line = "line " + std::to_string(i) + " of the archive row's log\n";
           if (kept.find(line) == std::string::npos) return false;
         }
         return true;
       },
       true},
      // Mapped for reading and writing, not read: the same checks at its open.
      {"client's mapped block", kMmapFile, std::string(SHM_BLOCK_SIZE, '\0'), true,
       [] {
         void* p = nullptr;
         size_t size = 0;
         if (attach_shmem_mmap(kMmapFile, &p, &size) != 0) return false;
         detach_shmem_mmap(p, size);
         return size == SHM_BLOCK_SIZE;
       },
       false},
  };
  return rows;
}

// Whether the trigger of `kind` ("shared/done" or "shared/later") is
// confirmed by two looks and reads as line 1 `first` and `message`.
bool trigger_reads(TRIGGER_KIND kind, int first, const char* message) {
  OpenVm* vm = new_vm();
  vm->job.completion_trigger_file = "done";
  vm->job.temporary_exit_trigger_file = "later";
  GUEST_FILES gf;
  trigger_file_exists(gf, kind, *vm);
  if (!trigger_file_exists(gf, kind, *vm)) return false;
  int read_first = 0;
  bool notice = false;
  std::string read_message;
  read_trigger_file_info(gf, kind, read_first, notice, read_message, *vm);
  return read_first == first && read_message == message;
}

// The guest's files: in "shared" no link is followed.
std::vector<ROW> shared_rows() {
  std::vector<ROW> rows = {
      {"completion trigger", "shared/done", "1\n0\nmessage\n", false,
       [] { return trigger_reads(TRIGGER_KIND::completion, 1, "message"); }, false},
      {"temporary-exit trigger", "shared/later", "60\n0\n", false,
       [] { return trigger_reads(TRIGGER_KIND::temporary_exit, 60, ""); }, false},
      // The record of a trickle being handed over, left by an earlier run:
      // the hand-over only has to end.
      {"trickle hand-over record", "vbox_trickle_sent.txt", "t\n0123\n", true,
       [] {
         OpenVm* vm = new_vm();
         vm->job.trickle_trigger_files.push_back("t");
         testkit::write_file("shared/t", "body");
         GUEST_FILES gf;
         check_trickle_triggers(gf, *vm);
         check_trickle_triggers(gf, *vm);
         return true;
       },
       true},
      {"progress file", "shared/progress", "0.5\n", false,
       [] {
         OpenVm* vm = new_vm();
         vm->job.fraction_done_filename = "progress";
         GUEST_FILES gf;
         double fraction = 0;
         return read_fraction_done(gf, fraction, *vm) && fraction == 0.5;
       },
       false},
  };
  return rows;
}

void check_rows(const std::vector<ROW>& rows) {
  for (const ROW& row : rows) {
    for (PLANT kind : {REGULAR, FIFO, DIRECTORY, DEV_ZERO, LINK}) {
      SCOPED_TRACE(std::string(row.what) + " as a " + plant_name(kind));
      testkit::TempDir outer("gk_foreign_");
      ASSERT_EQ(mkdir(outer.file("slot").c_str(), 0700), 0);
      testkit::ScopedChdir cd(outer.file("slot"));
      ASSERT_TRUE(cd.ok());
      ASSERT_TRUE(plant(kind, row.path, row.content));
      bool expected = kind == REGULAR                 ? true
                      : kind == LINK                  ? row.links_followed
                                                      : row.hostile_result;
      int outcome = run_guarded(row.read);
      if (outcome == -1) {
        ADD_FAILURE() << "did not end within " << kHangSeconds << " s";
      } else if (outcome == -2) {
        ADD_FAILURE() << "crashed\n" << testkit::read_file("child_log.txt");
      } else {
        EXPECT_EQ(outcome == 1, expected) << testkit::read_file("child_log.txt");
      }
    }
  }
}

TEST(ForeignFiles, EveryFileOfTheSlotAndTheVmFolder) { check_rows(slot_rows()); }

TEST(ForeignFiles, EveryFileOfTheGuest) { check_rows(shared_rows()); }

}  // namespace
