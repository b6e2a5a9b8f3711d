// Registration queries, registration from the settings file, removal of the
// VM with its media, and removal of a stale VM that holds the job's disk.
#include <string>

#include "support/error_numbers.h"
#include "vm_lifecycle_fixture.h"

namespace {

using RegisterVmTest = VmLifecycleTest;

struct RegistrationCase {
  const char* conf;  // stand-in configuration
  bool create;       // create the VM first
  int expected;
  bool error_logged;
};

TEST_F(RegisterVmTest, IsRegisteredAnswers) {
  write_file(root_ + "/noname.txt", "VMState=\"poweroff\"\n");
  const RegistrationCase kCases[] = {
      {"", false, ERR_NOT_FOUND, false},
      {"", true, 0, false},
      // The not-found text wins over the printed code.
      {"fault * code 0x80bb0001 -- showvminfo\n", true, ERR_NOT_FOUND, false},
      {"fault * code 0x80004005 -- showvminfo\n", true, static_cast<int>(0x80004005U), true},
      // An answer without the name entry is logged but counts as registered.
      {"fault * output NONAME -- showvminfo\n", true, 0, true},
  };
  int n = 0;
  for (const RegistrationCase& c : kCases) {
    SCOPED_TRACE(n);
    vm_.set_vm_master_name("gk_reg_" + std::to_string(n));
    vm_.set_image_filename("disk" + std::to_string(n++) + ".vdi");
    write_file(vm_.image_filename(), "disk");
    conf("");
    if (c.create) {
      ASSERT_EQ(vm_.create_vm(), 0);
    }
    std::string text = c.conf;
    std::string::size_type at = text.find("NONAME");
    if (at != std::string::npos) text.replace(at, 6, root_ + "/noname.txt");
    conf(text);
    forget_log();
    EXPECT_EQ(vm_.is_registered(), c.expected);
    EXPECT_EQ(logged("Error in registration for VM: "), c.error_logged);
    if (c.expected == 0 && c.error_logged) {
      EXPECT_TRUE(logged("Error in registration for VM: 0\nArguments:\n"));
    }
    // The query is never retried.
    EXPECT_EQ(replay_count("showvminfo \"" + vm_.vm_master_name()), 1);
  }
}

TEST_F(RegisterVmTest, RealRegistrationAnswers) {
  const std::string samples = std::string(GK_SAMPLES_DIR) + "/vbox/";
  const struct {
    const char* file;
    int expected;
    bool error_logged;
  } kCases[] = {
      {"showvminfo-machinereadable-poweroff-6.1-linux-partial-2.txt", 0, false},
      // This excerpt begins after the name entry.
      {"showvminfo-machinereadable-running-4.3-macos-partial-1.txt", 0, true},
      {"error-VBOX_E_OBJECT_NOT_FOUND-showvminfo-machinereadable-1.txt", ERR_NOT_FOUND, false},
  };
  vm_.set_vm_master_name("minikube");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    conf("fault * output " + samples + c.file + " -- showvminfo\n");
    forget_log();
    EXPECT_EQ(vm_.is_registered(), c.expected);
    EXPECT_EQ(logged("Error in registration for VM: "), c.error_logged);
  }
}

TEST_F(RegisterVmTest, StaleVmIsNamedByTheUuidInARealDiskAnswer) {
  conf("fault * output " + std::string(GK_SAMPLES_DIR) +
       "/vbox/showhdinfo-in-use-4.x-1.txt -- showhdinfo\n");
  EXPECT_EQ(vm_.deregister_stale_vm(), 0);
  EXPECT_EQ(vm_.vm_name(), "f7591848-2c60-4c7c-3886-b66bdb35e425");
  EXPECT_TRUE(replayed(cmdline("unregistervm \"f7591848-2c60-4c7c-3886-b66bdb35e425\" ")));
  EXPECT_TRUE(replayed(cmdline("closemedium disk \"%/disk.vdi\" ")));
  EXPECT_TRUE(exists("disk.vdi"));
}

TEST_F(RegisterVmTest, RegistersFromTheSettingsFileInTheSlot) {
  ASSERT_EQ(vm_.create_vm(), 0);
  std::string out;
  ASSERT_EQ(vbm("unregistervm gk_test_vm", out), 0);
  ASSERT_EQ(vm_.is_registered(), ERR_NOT_FOUND);
  ASSERT_TRUE(vm_.is_vm_machine_configuration_available());

  vm_.set_vm_name("something else");
  EXPECT_EQ(vm_.register_vm(), 0);
  EXPECT_EQ(vm_.vm_name(), vm_.vm_master_name());
  EXPECT_TRUE(logged("Register VM. (gk_test_vm, slot#7)"));
  EXPECT_TRUE(replayed(cmdline("registervm \"%/@/@.vbox\" ")));
  EXPECT_EQ(vm_.is_registered(), 0);
}

TEST_F(RegisterVmTest, DeregisterWithMediaDeletesDiskAndFloppy) {
  vm_.job.enable_floppyio = true;
  vm_.set_floppy_image_filename("floppy.img");
  ASSERT_EQ(vm_.create_vm(), 0);
  EXPECT_EQ(vm_.deregister_vm(true), 0);

  EXPECT_TRUE(logged("Deregistering VM. (gk_test_vm, slot#7)"));
  const char* const kExpected[] = {
      "snapshot \"@\" list ",
      "bandwidthctl \"@\" remove \"@_net\" ",
      "storagectl \"@\" --name \"Hard Disk Controller\" --remove ",
      "storagectl \"@\" --name \"Floppy Controller\" --remove ",
      "unregistervm \"@\" --delete ",
      "closemedium disk \"%/disk.vdi\" --delete ",
      "closemedium floppy \"%/floppy.img\" --delete ",
  };
  for (const char* text : kExpected) {
    EXPECT_TRUE(replayed(cmdline(text))) << text;
  }
  EXPECT_EQ(vm_.is_registered(), ERR_NOT_FOUND);
  EXPECT_FALSE(exists("disk.vdi"));
  EXPECT_FALSE(exists(slot_ + "/gk_test_vm/gk_test_vm.vbox"));
}

TEST_F(RegisterVmTest, DeregisterKeepingMediaOfIsoJobWithCacheDisk) {
  write_file("context.iso", "iso");
  write_file("cache.vdi", "cache");
  vm_.job.enable_isocontextualization = true;
  vm_.set_iso_image_filename("context.iso");
  vm_.job.enable_cache_disk = true;
  vm_.set_cache_disk_filename("cache.vdi");
  vm_.virtualbox_version_raw_ = "4.2.0";  // no bandwidth group to remove
  ASSERT_EQ(vm_.create_vm(), 0);
  EXPECT_EQ(vm_.deregister_vm(false), 0);

  EXPECT_TRUE(replayed(cmdline("closemedium dvd \"%/context.iso\" ")));
  EXPECT_TRUE(replayed(cmdline("closemedium disk \"%/cache.vdi\" ")));
  EXPECT_EQ(replay_count("disk.vdi"), 0);
  EXPECT_EQ(replay_count("bandwidthctl \"gk_test_vm\" remove"), 0);
  EXPECT_EQ(replay_count("Floppy Controller\" --remove"), 0);
  EXPECT_TRUE(exists("context.iso"));
  EXPECT_TRUE(exists("cache.vdi"));
}

TEST_F(RegisterVmTest, StaleVmHoldingTheDiskIsRemovedWithoutDeletingIt) {
  vm_.set_vm_master_name("gk_old_vm");
  ASSERT_EQ(vm_.create_vm(), 0);
  std::string out;
  ASSERT_EQ(vbm("showvminfo gk_old_vm --machinereadable", out), 0);
  std::string::size_type a = out.find("UUID=\"");
  ASSERT_NE(a, std::string::npos);
  const std::string uuid = out.substr(a + 6, out.find('"', a + 6) - a - 6);

  vm_.set_vm_master_name("gk_test_vm");
  ASSERT_EQ(vm_.is_registered(), ERR_NOT_FOUND);
  ASSERT_TRUE(vm_.is_disk_image_registered());
  EXPECT_EQ(vm_.deregister_stale_vm(), 0);

  EXPECT_EQ(vm_.vm_name(), uuid);
  EXPECT_TRUE(replayed(cmdline("showhdinfo \"%/disk.vdi\" ")));
  EXPECT_TRUE(replayed(cmdline("unregistervm \"" + uuid + "\" --delete ")));
  EXPECT_TRUE(replayed(cmdline("closemedium disk \"%/disk.vdi\" ")));
  EXPECT_NE(vbm("showvminfo gk_old_vm", out), 0);
  EXPECT_TRUE(exists("disk.vdi"));
  // The disk is free again for the job's new VM.
  EXPECT_EQ(vm_.create_vm(), 0);
}

TEST_F(RegisterVmTest, RunningStaleVmIsPoweredOffBeforeRemoval) {
  vm_.set_vm_master_name("gk_old_vm");
  ASSERT_EQ(vm_.create_vm(), 0);
  std::string out;
  ASSERT_EQ(vbm("startvm gk_old_vm --type headless", out), 0);

  vm_.set_vm_master_name("gk_test_vm");
  EXPECT_EQ(vm_.deregister_stale_vm(), 0);
  EXPECT_EQ(replay_count("controlvm"), 1);
  EXPECT_EQ(replay_count(" poweroff"), 1);
  // No VirtualBox lock error: nothing was changed while the VM ran.
  EXPECT_EQ(replay_count("\" --remove "), 1);
  EXPECT_NE(vbm("showvminfo gk_old_vm", out), 0);
  EXPECT_TRUE(exists("disk.vdi"));
}

TEST_F(RegisterVmTest, StaleVmThatMayStillHoldTheDiskIsRemovedWithoutDelete) {
  // The disk cannot be detached, or the snapshots that may reference it
  // cannot be listed and deleted.
  const char* const kFaults[] = {
      "fault * code 0x80004005 -- storagectl\n",
      "fault * code 0x80004005 -- snapshot\n",
  };
  int n = 0;
  for (const char* fault : kFaults) {
    SCOPED_TRACE(fault);
    conf("");
    vm_.set_image_filename("disk" + std::to_string(n) + ".vdi");
    write_file(vm_.image_filename(), "disk");
    vm_.set_vm_master_name("gk_old_vm" + std::to_string(n++));
    ASSERT_EQ(vm_.create_vm(), 0);
    conf(fault);
    const int unregisters = replay_count("unregistervm");
    vm_.set_vm_master_name("gk_test_vm");
    EXPECT_EQ(vm_.deregister_stale_vm(), 0);
    EXPECT_EQ(replay_count("unregistervm"), unregisters + 1);
    EXPECT_EQ(replay_count("--delete"), 0);
    EXPECT_TRUE(exists(vm_.image_filename()));
  }
}

TEST_F(RegisterVmTest, UnattachedDiskAndFloppyAreOnlyClosed) {
  vm_.job.enable_floppyio = true;
  vm_.set_floppy_image_filename("floppy.img");
  write_file("floppy.img", std::string(28672, '\0'));
  ASSERT_TRUE(vm_.is_disk_image_registered());
  EXPECT_EQ(vm_.deregister_stale_vm(), 0);
  EXPECT_TRUE(replayed(cmdline("closemedium disk \"%/disk.vdi\" ")));
  EXPECT_TRUE(replayed(cmdline("closemedium floppy \"%/floppy.img\" ")));
  EXPECT_EQ(replay_count("unregistervm"), 0);
  EXPECT_TRUE(exists("disk.vdi"));
  EXPECT_TRUE(exists("floppy.img"));
}

TEST_F(RegisterVmTest, DiskImageRegistration) {
  EXPECT_TRUE(vm_.is_disk_image_registered());
  vm_.set_image_filename("missing.vdi");
  EXPECT_FALSE(vm_.is_disk_image_registered());
  // The context-ISO configuration falls back to its cache disk.
  write_file("cache.vdi", "cache");
  vm_.set_cache_disk_filename("cache.vdi");
  vm_.job.enable_cache_disk = true;
  EXPECT_FALSE(vm_.is_disk_image_registered());
  vm_.job.enable_isocontextualization = true;
  EXPECT_TRUE(vm_.is_disk_image_registered());
  EXPECT_TRUE(replayed(cmdline("showhdinfo \"%/cache.vdi\" ")));
}

}  // namespace

namespace {

using UnstartedVmTest = VmLifecycleTest;

// A start ended anywhere between createvm and the last configuration
// command (killed while a command hangs, or failing with the session lock)
// leaves a half-made VM. The next start of a job that never ran removes it
// with its settings, keeps the job's media, and creates the whole VM anew.
TEST_F(UnstartedVmTest, HalfMadeVmIsCreatedAnewFromAnyStepOfItsCreation) {
  struct Case {
    const char* command;  // the first word(s) of the command that fails
    int passes;           // earlier calls of that command that succeed
    bool unregistered;    // only the settings file is left, the VM unregistered
  } cases[] = {
      {"createvm", 0, false},      {"modifyvm", 1, false},  // memory
      {"modifyvm", 6, false},                               // network cable
      {"storagectl", 0, false},                             // disk controller
      {"storagectl", 1, false},                             // floppy controller
      {"storageattach", 0, false}, {"storageattach", 1, false},
      {"bandwidthctl", 0, false},  {"sharedfolder", 0, false},  // the last one
      {"storagectl", 0, true},
  };
  vm_.job.enable_shared_directory = true;
  vm_.job.enable_floppyio = true;
  vm_.set_floppy_image_filename("floppy.img");
  vm_.set_register_only(true);  // run stops once the VM is registered
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " after " + std::to_string(c.passes));
    write_file("disk.vdi", "disk image");
    conf("fault " + std::to_string(c.passes) + " hang 0 -- " + c.command +
         "\nfault * code 0x80bb0007 -- " + c.command + "\n");
    EXPECT_EQ(vm_.create_vm(), static_cast<int>(0x80bb0007U));
    std::string out;
    if (c.unregistered) vbm("unregistervm gk_test_vm", out);
    conf("");

    EXPECT_TRUE(vm_.discard_unstarted_vm());
    EXPECT_FALSE(exists(slot_ + "/gk_test_vm"));
    EXPECT_TRUE(exists(slot_ + "/disk.vdi"));
    EXPECT_EQ(vm_.run(false), ERR_FOPEN);
    vbm("showvminfo gk_test_vm --machinereadable", out);
    EXPECT_NE(out.find("\"Hard Disk Controller-0-0\"=\"" + slot_ + "/disk.vdi\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"Floppy Controller-0-0\"=\"" + slot_ + "/floppy.img\""),
              std::string::npos);
    EXPECT_NE(out.find("SharedFolderNameMachineMapping1=\"shared\""), std::string::npos);
    vm_.cleanup();
  }
}

// A VM that another process holds stays registered; it is not taken apart.
TEST_F(UnstartedVmTest, VmHeldByAnotherProcessIsLeftAlone) {
  conf("fault * code 0x80bb0007 -- storagectl\n");
  EXPECT_EQ(vm_.create_vm(), static_cast<int>(0x80bb0007U));
  conf("fault * code 0x80bb0007 -- unregistervm\n");
  EXPECT_FALSE(vm_.discard_unstarted_vm());
  EXPECT_TRUE(exists(slot_ + "/gk_test_vm/gk_test_vm.vbox"));
  EXPECT_TRUE(exists(slot_ + "/disk.vdi"));
  conf("");
}

}  // namespace
