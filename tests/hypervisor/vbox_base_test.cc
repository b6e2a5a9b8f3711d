// The VM handle's own operations: the bring-up sequence of run, cleanup, the
// directory queries, the floppy mailbox and the direct launches.
#include "hypervisor/vbox_base.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "floppy/floppyio.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/quarn_api.h"
#include "standin_env.h"
#include "support/error_numbers.h"
#include "testkit/manual_env.h"
#include "testkit/open_handle.h"

namespace {

// A handle whose steps of run and cleanup are scripted and recorded.
const APP_INIT_DATA no_init_data;

// run and cleanup are left as the base class has them, so the tests exercise the real sequencing.
// Each override only appends its name to calls and hands back a scripted result, so no step
// touches an actual VM.
class ScriptedVm : public OpenVm {
 public:
  // The handle keeps referring to the init data it is given, as SlotAndScratch shows by changing
  // the struct after construction. The shared object therefore has to outlive every handle, which
  // namespace scope ensures.
  ScriptedVm() : OpenVm(no_init_data) {}
  // 0 is the answer for a registered VM. The defaults describe the smoothest path, registered,
  // offline and with every step succeeding, so a case sets only what deviates from it.
  int registered = 0;
  bool settings_file = false;
  bool disk_registered = false;
  int stale_rc = 0, register_rc = 0, create_rc = 0;
  bool online_after_poll = false;
  int poweroff_rc = 0, restore_rc = 0, start_rc = 0;
  std::vector<std::string> calls;

  int is_registered() override { return note("is_registered", registered); }
  bool is_vm_machine_configuration_available() override {
    calls.push_back("settings_file");
    return settings_file;
  }
  bool is_disk_image_registered() override {
    calls.push_back("disk_registered");
    return disk_registered;
  }
  int deregister_stale_vm() override { return note("deregister_stale", stale_rc); }
  int register_vm() override { return note("register", register_rc); }
  int create_vm() override { return note("create", create_rc); }
  // Besides being recorded, this writes the base class's online_ flag, which run consults
  // afterwards to decide on a power-off. The argument goes into the recorded name so that the
  // table can tell a quiet poll from a logging one.
  int poll(bool log_state) override {
    online_ = online_after_poll;
    return note(log_state ? "poll(true)" : "poll(false)", 0);
  }
  int poweroff() override { return note("poweroff", poweroff_rc); }
  int restore_snapshot() override { return note("restore", restore_rc); }
  int start() override { return note("start", start_rc); }
  int deregister_vm(bool delete_media) override {
    return note(delete_media ? "deregister(true)" : "deregister(false)", 0);
  }

 private:
  int note(const char* call, int rc) {
    calls.push_back(call);
    return rc;
  }
};

typedef std::vector<std::string> Calls;

// Each row is compared with the exact list of calls, so a step that is added, dropped or moved in
// run fails its row. The rows branch on the registration answer first, then on the poll, the
// restore and the start.
TEST(VboxBaseRun, StepsByTheStateOfTheVm) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain pointer, so a setup can reach the handle only
    // through its argument.
    void (*setup)(ScriptedVm&);
    bool restore;
    int rc;
    Calls calls;
  } cases[] = {
      {"registered", [](ScriptedVm&) {}, false, 0, {"is_registered", "poll(false)", "start"}},
      {"registration query failed: counts as registered",
       [](ScriptedVm& v) { v.registered = VBOX_E_SESSION_LOCKED; },
       false,
       0,
       {"is_registered", "poll(false)", "start"}},
      {"settings file in the slot",
       [](ScriptedVm& v) {
         // ERR_NOT_FOUND is what sends run looking for a settings file. VBOX_E_SESSION_LOCKED in
         // the row above takes the registered path instead, and ERR_TIMEOUT further down ends the
         // run with -1000.
         v.registered = ERR_NOT_FOUND;
         v.settings_file = true;
       },
       false,
       0,
       {"is_registered", "settings_file", "register", "poll(false)", "start"}},
      {"new VM",
       [](ScriptedVm& v) { v.registered = ERR_NOT_FOUND; },
       false,
       0,
       {"is_registered", "settings_file", "disk_registered", "create", "poll(false)", "start"}},
      {"disk held by an older VM",
       [](ScriptedVm& v) {
         v.registered = ERR_NOT_FOUND;
         // A disk still registered elsewhere has to be released before create, hence
         // deregister_stale comes between the two.
         v.disk_registered = true;
       },
       false,
       0,
       {"is_registered", "settings_file", "disk_registered", "deregister_stale", "create",
        "poll(false)", "start"}},
      {"stale VM cannot be removed",
       [](ScriptedVm& v) {
         v.registered = ERR_NOT_FOUND;
         v.disk_registered = true;
         // The error of the stale removal is returned unchanged and create is not reached.
         v.stale_rc = VBOX_E_SESSION_LOCKED;
       },
       false,
       VBOX_E_SESSION_LOCKED,
       {"is_registered", "settings_file", "disk_registered", "deregister_stale"}},
      {"creation fails",
       [](ScriptedVm& v) {
         v.registered = ERR_NOT_FOUND;
         v.create_rc = -178;
       },
       false,
       -178,
       {"is_registered", "settings_file", "disk_registered", "create"}},
      {"registration query timed out",
       [](ScriptedVm& v) { v.registered = ERR_TIMEOUT; },
       false,
       -1000,
       {"is_registered"}},
      {"register only",
       [](ScriptedVm& v) {
         v.registered = ERR_NOT_FOUND;
         v.settings_file = true;
         // Registration itself succeeds here with 0, yet run reports ERR_FOPEN and goes no
         // further: no poll and no start.
         v.set_register_only(true);
       },
       false,
       ERR_FOPEN,
       {"is_registered", "settings_file", "register"}},
      {"left running by an earlier run",
       [](ScriptedVm& v) { v.online_after_poll = true; },
       false,
       0,
       {"is_registered", "poll(false)", "poweroff", "start"}},
      {"running and cannot be powered off",
       [](ScriptedVm& v) {
         v.online_after_poll = true;
         // This error is replaced: run returns ERR_NOT_EXITED, not ERR_KILL. Failures of restore
         // and start, by contrast, come back as they are.
         v.poweroff_rc = ERR_KILL;
       },
       false,
       ERR_NOT_EXITED,
       {"is_registered", "poll(false)", "poweroff"}},
      {"restore",
       [](ScriptedVm&) {},
       true,
       0,
       {"is_registered", "poll(false)", "restore", "start"}},
      {"restore fails",
       [](ScriptedVm& v) { v.restore_rc = VBOX_E_SERVICE_GONE; },
       true,
       VBOX_E_SERVICE_GONE,
       {"is_registered", "poll(false)", "restore"}},
      {"start fails",
       [](ScriptedVm& v) { v.start_rc = ERR_TIMEOUT; },
       false,
       ERR_TIMEOUT,
       {"is_registered", "poll(false)", "start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new handle for each row keeps recorded calls and scripted results from leaking into the
    // next.
    ScriptedVm vm;
    vm.set_vm_master_name("gk_master");
    c.setup(vm);
    EXPECT_EQ(vm.run(c.restore), c.rc);
    EXPECT_EQ(vm.calls, c.calls);
    // The name is checked only where run got as far as start, which includes the row whose start
    // fails: the master name must have become the VM's name whatever start returns.
    if (vm.calls.back() == "start") {
      EXPECT_EQ(vm.vm_name(), "gk_master");
    }
  }
}

// Restoring is requested so that the recorded calls show where the check takes effect: after the
// restore has finished and before start. The first pass sets the quit flag, the second the missing
// heartbeat.
TEST(VboxBaseRun, ClientQuitOrGoneStopsBeforeTheStart) {
  for (int which = 0; which < 2; ++which) {
    ScriptedVm vm;
    if (which == 0) {
      quarn_status.quit_request = 1;
    } else {
      quarn_status.no_heartbeat = 1;
    }
    EXPECT_EQ(vm.run(true), -1000);
    // The flags are global, so they are cleared before the next pass or another test can see them.
    // EXPECT_EQ does not leave the function on a mismatch, so this is reached then too.
    quarn_status.quit_request = 0;
    quarn_status.no_heartbeat = 0;
    // The extra parentheses stop the macro from splitting the braced list at its commas.
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "poll(false)", "restore"}));
  }
}

TEST(VboxBaseCleanup, PowersOffRemovesAndWaits) {
  ScriptedVm vm;
  vm.poweroff_rc = ERR_KILL;  // ignored: every step is attempted
  // Has to be in place before cleanup: it records the wait in slept instead of letting real time
  // pass.
  testkit::ScopedManualEnv clock;
  vm.cleanup();
  EXPECT_EQ(vm.calls, (Calls{"poweroff", "deregister(true)"}));
  EXPECT_EQ(clock.slept, std::vector<double>{5.0});
}

// The comparison is strict and goes field by field. 7.2.16 is not newer than itself, and 7.1.99 is
// older because minor 1 against 2 decides before release 99 is looked at.
TEST(VboxBaseVersions, ClientVersionComparison) {
  struct Case {
    int major, minor, release;
    bool newer;
  } cases[] = {
      {7, 2, 16, false},  {7, 2, 17, true}, {7, 3, 0, true},
      {6, 99, 99, false}, {8, 0, 0, true},  {7, 1, 99, false},
  };
  for (const Case& c : cases) {
    APP_INIT_DATA aid;
    aid.major_version = c.major;
    aid.minor_version = c.minor;
    aid.release = c.release;
    EXPECT_EQ(is_quarn_client_version_newer(aid, 7, 2, 16), c.newer)
        << c.major << "." << c.minor << "." << c.release;
  }
}

TEST(VboxBaseDirectories, SlotAndScratch) {
  StandinEnv env;
  APP_INIT_DATA aid;
  OpenVm vm(aid);
  std::string dir;
  EXPECT_TRUE(vm.get_slot_directory(dir));
  // Both sides are made canonical because the temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(std::filesystem::canonical(dir), std::filesystem::canonical(env.slot()));
  // A slot directory deeper than 255 bytes is still found.
  const std::string deep = env.slot() + "/" + std::string(120, 'a') + "/" + std::string(120, 'b') +
                           "/" + std::string(120, 'c');
  // Three components of 120 characters and three slashes add 363 bytes to the slot's path, while
  // each single name stays below the usual limit of 255.
  std::filesystem::create_directories(deep);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  EXPECT_TRUE(vm.get_slot_directory(dir));
  EXPECT_EQ(std::filesystem::canonical(dir), std::filesystem::canonical(deep));
  ASSERT_EQ(chdir(env.slot().c_str()), 0);
  // The scratch directory comes from the init data handed to the handle.
  snprintf(aid.project_dir, sizeof aid.project_dir, "%s", "/projects/example");
  EXPECT_TRUE(vm.get_scratch_directory(dir));
  EXPECT_EQ(dir, "/projects/example/scratch");
}

TEST(VboxBaseFloppy, MailboxOnlyWhenTheJobUsesIt) {
  StandinEnv env;
  APP_INIT_DATA aid;
  OpenVm vm(aid);
  std::string data = "unchanged";
  EXPECT_EQ(vm.read_floppy(data), 1);
  EXPECT_EQ(vm.write_floppy(data), 1);
  // The flag alone is not enough. Both calls need the flag and a channel, and without either they
  // return 1 and leave the string alone.
  vm.job.enable_floppyio = true;  // but no channel yet
  EXPECT_EQ(vm.read_floppy(data), 1);
  EXPECT_EQ(data, "unchanged");

  // Allocated with new because the handle takes ownership.
  vm.floppy_ = new FloppyIONS::FloppyIO((env.slot() + "/floppy.img").c_str());
  ASSERT_TRUE(vm.floppy()->ready());
  std::string message = "hello guest";
  EXPECT_EQ(vm.write_floppy(message), 0);
  EXPECT_EQ(vm.read_floppy(data), 0);
  // data still held its marker from the refused reads, so any difference proves that this read
  // wrote to it.
  EXPECT_NE(data, "unchanged");
  // The handle's destructor deletes the channel.
}

TEST(VboxBaseLaunch, DirectLaunches) {
  StandinEnv env;
  APP_INIT_DATA aid;
  OpenVm vm(aid);
  EXPECT_EQ(vm.launch_vboxsvc(), ERR_EXEC);

  vm.set_vm_name("gk_vm");
  EXPECT_EQ(vm.launch_vboxvm(), 0);  // the fork worked; the program is absent
  // Must be fatal: waitpid with 0 or -1 would wait for some other child instead of this one.
  ASSERT_GT(vm.vm_pid(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(vm.vm_pid(), &status, 0), vm.vm_pid());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);  // the exec's error number
  // Comparing the whole list also shows that the failed launch_vboxsvc left no line. The headless
  // program is the choice without any setting.
  EXPECT_EQ(env.replay(), Calls{"VboxHeadless.exe --startvm gk_vm --vrde config"});

  vm.set_headless(false);
  EXPECT_EQ(vm.launch_vboxvm(), 0);
  waitpid(vm.vm_pid(), &status, 0);
  // The replay file keeps growing, so the newest launch is its last line.
  EXPECT_EQ(env.replay().back(), "VirtualBox.exe --startvm gk_vm --no-startvm-errormsgbox");
}

}  // namespace
