// The guest toolkit (guest/gk-guest) under each shell a guest may have, against the host's own
// code: the floppy image is written by the host's floppy channel and what the toolkit writes
// into "shared" is read back with the host's readers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/floppy_context.h"
#include "driver/guest_files.h"
#include "floppy/floppyio.h"
#include "init_data/app_init_data.h"
#include "scripted_vm.h"
#include "testkit/slot_dir.h"

namespace {

struct Result {
  int status;
  std::string out;
};

const char kConf[] =
    "# as an image builder writes it\n"
    "progress_file=progress\n"
    "completion_file=sub/done\n"
    "temporary_exit_file=later\n"
    "trickle_wait=0\n";

bool shell_exists(const std::string& shell) {
  std::string cmd = "command -v " + shell.substr(0, shell.find(' ')) + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// The shells the toolkit must run under; those missing here are reported and left out.
std::vector<std::string> shells() {
  std::vector<std::string> found;
  for (const char* shell : {"busybox sh", "bash", "dash"}) {
    if (shell_exists(shell)) {
      found.push_back(shell);
    } else {
      printf("[ SKIPPED  ] no %s here (busybox-static provides busybox sh)\n", shell);
    }
  }
  return found;
}

class GuestToolkit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    ASSERT_EQ(mkdir("shared", 0700), 0);
    SlotDir::write("gk-guest.conf", kConf);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    dir_ = cwd;
    vm_.job.fraction_done_filename = "progress";
    vm_.job.completion_trigger_file = "sub/done";
    vm_.job.temporary_exit_trigger_file = "later";
  }

  // Runs the toolkit with `args` under `shell`, standard input from `input`.
  Result run(const std::string& shell, const std::string& args, const std::string& input = "") {
    SlotDir::write("input.txt", input);
    std::string cmd = "cd '" + dir_ + "' && " + shell + " '" + GK_SOURCE_DIR +
                      "/guest/gk-guest' -c gk-guest.conf --shared '" + dir_ +
                      "/shared' --floppy vm_floppy.img " + args + " <input.txt 2>/dev/null";
    Result r = {-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // The host puts the job's context on the floppy, as it does once the VM is online.
  void host_sends_context(bool lumo) {
    APP_INIT_DATA aid;
    snprintf(aid.user_name, sizeof aid.user_name, "%s", "Ada & Co");
    snprintf(aid.authenticator, sizeof aid.authenticator, "%s", "k3y");
    aid.userid = 12;
    aid.host_total_credit = 0.5;
    FILE* f = fopen("init_data.xml", "w");
    ASSERT_NE(f, nullptr);
    write_init_data_file(f, aid);
    fclose(f);
    ScriptedVm vm(aid);
    vm.job.enable_floppyio = true;
    vm.job.enable_lumo_dataformat = lumo;
    vm.floppy_ = new FloppyIONS::FloppyIO("vm_floppy.img");
    set_floppy_image(aid, vm);
  }

  static int host_control_byte() {
    std::string image = SlotDir::read("vm_floppy.img");
    return image.size() == 28672 ? image[28670] : -1;
  }

  // Files the toolkit left under its temporary names.
  static std::string leftovers() {
    FILE* p = popen("find shared -name '*.gk-tmp.*'", "r");
    std::string out;
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
  }

  // The host takes the completion trigger (once two looks agree) as a failure shown to the
  // volunteer with `message`.
  void expect_failure_notice(const std::string& message) {
    ASSERT_TRUE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_) ||
                trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));
    int code = 0;
    bool notice = false;
    std::string read;
    read_trigger_file_info(gf_, TRIGGER_KIND::completion, code, notice, read, vm_);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(notice);
    EXPECT_EQ(read, message);
  }

  SlotDir slot_;
  std::string dir_;
  APP_INIT_DATA aid_;
  ScriptedVm vm_{aid_};
  GUEST_FILES gf_;
};

TEST_F(GuestToolkit, ReadsBothContextFormatsFromTheHostsFloppy) {
  for (const std::string& shell : shells()) {
    for (bool lumo : {false, true}) {
      SCOPED_TRACE(shell + (lumo ? ", KEY=value lines" : ", init data"));
      host_sends_context(lumo);
      ASSERT_EQ(host_control_byte(), 1);
      Result whole = run(shell, "context");
      EXPECT_EQ(whole.status, 0);
      if (lumo) {
        EXPECT_EQ(whole.out.substr(0, 24), "QUARN_USERNAME=Ada & Co\n");
      } else {
        EXPECT_EQ(whole.out, SlotDir::read("init_data.xml"));
      }
      EXPECT_EQ(host_control_byte(), 0) << "the context is marked as taken";
      // A second reader still finds the message that was taken.
      struct {
        const char* key;
        const char* value;
      } values[] = {{"user_name", "Ada & Co\n"},
                    {"QUARN_USERID", "12\n"},
                    {"authenticator", "k3y\n"},
                    {"userid", "12\n"}};
      for (const auto& v : values) {
        Result r = run(shell, std::string("context ") + v.key);
        EXPECT_EQ(r.status, 0) << v.key;
        EXPECT_EQ(r.out, v.value) << v.key;
      }
      EXPECT_EQ(run(shell, "context no_such_key").status, 1);
      EXPECT_EQ(run(shell, "context 'x;y'").status, 2);
    }
  }
}

TEST_F(GuestToolkit, WritesFilesTheHostReads) {
  for (const std::string& shell : shells()) {
    SCOPED_TRACE(shell);
    ASSERT_EQ(system("rm -rf shared/*"), 0);
    ASSERT_EQ(run(shell, "progress 0.42").status, 0);
    double fraction = -1;
    ASSERT_TRUE(read_fraction_done(gf_, fraction, vm_));
    EXPECT_DOUBLE_EQ(fraction, 0.42);

    // Renamed into place: a reader holding the old file keeps it whole, the name gets a new one.
    FILE* old = fopen("shared/progress", "r");
    ASSERT_NE(old, nullptr);
    struct stat before, after;
    fstat(fileno(old), &before);
    ASSERT_EQ(run(shell, "progress 1e-1").status, 0);
    ASSERT_EQ(stat("shared/progress", &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    fclose(old);
    ASSERT_TRUE(read_fraction_done(gf_, fraction, vm_));
    EXPECT_DOUBLE_EQ(fraction, 0.1);

    ASSERT_EQ(run(shell, "done 3 'it went wrong' --notice").status, 0);
    expect_failure_notice("it went wrong");
    bool notice = false;
    std::string message;

    ASSERT_EQ(run(shell, "later 3600 --file later").status, 0);
    int delay = 0;
    notice = true;
    read_trigger_file_info(gf_, TRIGGER_KIND::temporary_exit, delay, notice, message, vm_);
    EXPECT_EQ(delay, 3600);
    EXPECT_FALSE(notice);
    EXPECT_EQ(message, "");
    // The message is the host's record's reason line as it stands, the notice right after it.
    ASSERT_EQ(run(shell, "later 0 'back in a moment' --notice").status, 0);
    ASSERT_TRUE(trigger_file_exists(gf_, TRIGGER_KIND::temporary_exit, vm_) ||
                trigger_file_exists(gf_, TRIGGER_KIND::temporary_exit, vm_));
    read_trigger_file_info(gf_, TRIGGER_KIND::temporary_exit, delay, notice, message, vm_);
    EXPECT_EQ(delay, 0);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "back in a moment");
    delete_temporary_exit_trigger_file(gf_, vm_);  // as the host does before it exits

    ASSERT_EQ(run(shell, "trickle greeting", "hello\nhost\n").status, 0);
    EXPECT_EQ(SlotDir::read("shared/greeting"), "hello\nhost\n");
    SlotDir::write("result.bin", std::string("a\0b\xff", 4));
    ASSERT_EQ(run(shell, "upload result.dat result.bin").status, 0);
    EXPECT_EQ(SlotDir::read("shared/result.dat"), std::string("a\0b\xff", 4));
    EXPECT_EQ(leftovers(), "");
  }
}

TEST_F(GuestToolkit, RefusesWhatTheHostWouldNotTake) {
  for (const std::string& shell : shells()) {
    SCOPED_TRACE(shell);
    ASSERT_EQ(system("rm -rf shared/*"), 0);
    // An untaken trickle of the same variety is not replaced.
    SlotDir::write("shared/greeting", "first\n");
    struct {
      const char* args;
      int status;
    } cases[] = {
        {"progress 1.5", 1},
        {"progress -0.1", 1},
        {"progress abc", 1},
        {"done", 2},
        {"done x", 1},
        {"later 1.5", 1},
        {"later -5", 1},  // the client would be handed a negative delay
        {"upload out/r.tgz", 1},  // the host uploads only names without a folder part
        {"upload r.tgz --file r.tgz", 2},  // --file names only the three trigger files
        {"trickle other --file other", 2},
        {"progress 0.5 --notice", 2},
        {"run", 2},
        {"trickle ../escape", 1},
        {"upload /etc/passwd", 1},
        {"trickle greeting", 1},
        {"upload a missing-file", 1},
        {"frobnicate", 2},
        {"progress 0.5 --file", 2},
        {"context", 1},  // no floppy image here
    };
    for (const auto& c : cases)
      EXPECT_EQ(run(shell, c.args, "second\n").status, c.status) << c.args;
    Result help = run(shell, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.compare(0, 15, "usage: gk-guest"), 0) << help.out;
    EXPECT_EQ(SlotDir::read("shared/greeting"), "first\n");
    EXPECT_FALSE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));
    EXPECT_EQ(system("ls -A shared | grep -qv '^greeting$'"), 256) << "nothing else written";
  }
}

// `run` runs the job and leaves the host a completion trigger with its exit status, so that a
// guest powering off never reads as a success; the job's own trigger is left as it stands.
TEST_F(GuestToolkit, RunTellsTheHostHowTheJobEnded) {
  SlotDir::write("gk-guest.conf", std::string(kConf) + "poweroff_command=touch powered-off\n");
  struct {
    const char* job;
    int status;            // of gk-guest run, the job's
    const char* trigger;   // shared/sub/done afterwards; null: none
  } cases[] = {
      {"exit 3", 3, "3\n0\nsh ended with status 3\n"},
      {"true", 0, "0\n0\n"},
      {"printf '0\\n0\\nall fine\\n' >shared/sub/done; exit 5", 5, "0\n0\nall fine\n"},
      {"printf '60\\n0\\n' >shared/later; exit 4", 4, nullptr},
  };
  for (const std::string& shell : shells()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.job);
      ASSERT_EQ(system("rm -rf shared/* powered-off && mkdir shared/sub"), 0);
      Result r = run(shell, std::string("run sh -c \"") + c.job + "\"");
      EXPECT_EQ(r.status, c.status);
      if (c.trigger) {
        EXPECT_EQ(SlotDir::read("shared/sub/done"), c.trigger);
      } else {
        EXPECT_FALSE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));
      }
      EXPECT_EQ(access("powered-off", F_OK), 0) << "the VM is powered off afterwards";
    }
    // What the host makes of it: a failure, with the reason.
    ASSERT_EQ(system("rm -rf shared/* && mkdir shared/sub"), 0);
    ASSERT_EQ(run(shell, "run --notice sh -c 'exit 7' --file x").status, 7);
    expect_failure_notice("sh ended with status 7");
  }
}

// The boot hook (guest/gk-boot) with the shipped sample configuration, on stand-ins for `mount`
// and `poweroff`: it mounts the shared folder, runs the job through `gk-guest run` and powers the
// VM off; when the folder cannot be mounted it neither runs the job nor powers off, since a
// power-off without a completion trigger would end the job as a success.
TEST_F(GuestToolkit, BootHookMountsRunsTheJobAndPowersOff) {
  ASSERT_EQ(system("mkdir -p bin && printf '#!/bin/sh\\necho \"$*\" >>mount.log\\n"
                   "exit $(cat mount.status)\\n' >bin/mount && "
                   "printf '#!/bin/sh\\ntouch powered-off\\n' >bin/poweroff && chmod +x bin/*"),
            0);
  std::string conf = SlotDir::read(std::string(GK_SOURCE_DIR) + "/guest/gk-guest.conf.sample");
  ASSERT_NE(conf.find("\nshared_dir=/mnt/shared\n"), std::string::npos);
  conf.replace(conf.find("shared_dir=/mnt/shared"), 22, "shared_dir=" + dir_ + "/shared");
  SlotDir::write("boot.conf", conf);
  vm_.job.completion_trigger_file = "done";
  struct {
    const char* job;
    int mount_status;
    int status;           // of gk-boot
    const char* trigger;  // shared/done afterwards; null: none
  } cases[] = {
      {"touch ran; exit 3", 0, 3, "3\n0\nsh ended with status 3\n"},
      {"touch ran", 0, 0, "0\n0\n"},
      {"touch ran", 32, 1, nullptr},  // neither vboxsf nor 9p mounts
  };
  for (const std::string& shell : shells()) {
    // busybox's shell runs its own mount applet before any on the PATH: no stand-in there.
    if (shell == "busybox sh") continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.job + ", mount status " + std::to_string(c.mount_status));
      ASSERT_EQ(system("rm -rf shared/* ran powered-off mount.log err.txt"), 0);
      SlotDir::write("mount.status", std::to_string(c.mount_status) + "\n");
      std::string cmd = "cd '" + dir_ + "' && PATH='" + dir_ + "/bin':\"$PATH\" " + shell + " '" +
                        GK_SOURCE_DIR + "/guest/gk-boot' -c boot.conf sh -c '" + c.job +
                        "' 2>err.txt";
      int w = system(cmd.c_str());
      ASSERT_TRUE(WIFEXITED(w));
      EXPECT_EQ(WEXITSTATUS(w), c.status);
      EXPECT_EQ(SlotDir::read("mount.log").rfind("-t vboxsf shared " + dir_ + "/shared\n", 0), 0u)
          << SlotDir::read("mount.log");
      bool mounted = c.mount_status == 0;
      EXPECT_EQ(access("ran", F_OK) == 0, mounted) << "the job runs only in a mounted folder";
      EXPECT_EQ(access("powered-off", F_OK) == 0, mounted);
      if (c.trigger) {
        EXPECT_EQ(SlotDir::read("shared/done"), c.trigger);
        EXPECT_TRUE(trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_) ||
                    trigger_file_exists(gf_, TRIGGER_KIND::completion, vm_));
      } else {
        EXPECT_EQ(access("shared/done", F_OK), -1);
      }
      std::string err = SlotDir::read("err.txt");
      EXPECT_EQ(err.find("unknown key"), std::string::npos) << err;
      if (!mounted) {
        EXPECT_NE(err.find("the VM stays on"), std::string::npos) << err;
      }
    }
  }
}

}  // namespace
