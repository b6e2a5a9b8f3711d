// create_vm against the VBoxManage stand-in: the commands it issues, what it
// derives from the job and the host, and where it stops on failure.
#include <string>
#include <vector>

#include "floppy/floppyio.h"
#include "support/error_numbers.h"
#include "vm_lifecycle_fixture.h"

namespace {

using CreateVmTest = VmLifecycleTest;

TEST_F(CreateVmTest, PlainJobIssuesTheBaseConfiguration) {
  // The fraction is cut off, not rounded: 2047.9 becomes 2047 in both the log line and the
  // --memory option, not 2048.
  vm_.job.memory_size_mb = 2047.9;
  // Shell syntax in the description must reach VirtualBox as plain text.
  vm_.set_vm_master_description("job \"1\"; touch pwned $(touch pwned2)");
  ASSERT_EQ(vm_.create_vm(), 0);

  EXPECT_EQ(vm_.vm_name(), vm_.vm_master_name());
  // The slot number comes from the init data that the fixture writes.
  EXPECT_TRUE(logged("Create VM. (gk_test_vm, slot#7)"));
  EXPECT_TRUE(logged("Setting Memory Size for VM. (2047MB)"));
  // replayed compares complete lines, so the blank at the end of most entries is part of the
  // expectation. Only presence is checked, not the order of the commands.
  const char* const kExpected[] = {
      "createvm --name \"@\" --basefolder \"%\" --ostype \"Linux26\" "
      "--register",
      "modifyvm \"@\" --memory 2047 ",
      "modifyvm \"@\" --cpus 2 ",
      "modifyvm \"@\" --acpi on --ioapic on ",
      "modifyvm \"@\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
      "modifyvm \"@\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
      "modifyvm \"@\" --cableconnected1 off ",
      "modifyvm \"@\" --usb off ",
      "modifyvm \"@\" --draganddrop disabled ",
      "storagectl \"@\" --name \"Hard Disk Controller\" --add \"ide\" "
      "--controller \"PIIX4\" ",
      "storageattach \"@\" --storagectl \"Hard Disk Controller\" --port 0 "
      "--device 0 --type hdd --setuuid \"\" --medium \"%/disk.vdi\" ",
      "bandwidthctl \"@\" add \"@_net\" --type network --limit 1024G ",
  };
  for (const char* text : kExpected) {
    EXPECT_TRUE(replayed(cmdline(text))) << text;
  }
  // These two are searched as substrings, so any form of a port forward or shared folder command
  // would be counted. The job asks for neither.
  EXPECT_EQ(replay_count("--natpf1"), 0);
  EXPECT_EQ(replay_count("sharedfolder"), 0);
  // Had a shell seen the description, the text after the closing quote or the command substitution
  // would have created these files in the current directory, which is the slot.
  EXPECT_FALSE(exists("pwned"));
  EXPECT_FALSE(exists("pwned2"));
  EXPECT_EQ(vm_.is_registered(), 0);
  // The base folder given to createvm is the slot, so the settings file lands in a subdirectory
  // named after the VM.
  EXPECT_TRUE(exists(slot_ + "/gk_test_vm/gk_test_vm.vbox"));
}

// The first two fields are what the job asks for. The expected command may name another bus, since
// an ISO job overrides them.
struct ControllerCase {
  const char* type;
  const char* model;
  bool iso;
  const char* version;
  const char* expected;  // the storagectl command
};

// An ISO job that asks for ide and PIIX4 gets sata and IntelAHCI with three ports, and the option
// for the port count is spelled differently for 4.3.0 and 6.1.50. The scsi job keeps its own
// choice and gets no port count.
TEST_F(CreateVmTest, DiskControllerOptionsFollowBusAndVersion) {
  const ControllerCase kCases[] = {
      {"ide", "PIIX4", true, "6.1.50",
       "storagectl \"@\" --name \"Hard Disk Controller\" --add \"sata\" "
       "--controller \"IntelAHCI\" --hostiocache off --portcount 3"},
      {"ide", "PIIX4", true, "4.3.0",
       "storagectl \"@\" --name \"Hard Disk Controller\" --add \"sata\" "
       "--controller \"IntelAHCI\" --hostiocache off --sataportcount 3"},
      {"scsi", "LsiLogic", false, "6.1.50",
       "storagectl \"@\" --name \"Hard Disk Controller\" --add \"scsi\" "
       "--controller \"LsiLogic\" --hostiocache off "},
  };
  vm_.virtualbox_guest_additions_ = root_ + "/additions.iso";
  write_file(vm_.virtualbox_guest_additions(), "iso");
  int n = 0;
  for (const ControllerCase& c : kCases) {
    SCOPED_TRACE(c.expected);
    vm_.set_iso_image_filename("context" + std::to_string(n) + ".iso");
    write_file(vm_.iso_image_filename(), "iso");
    // n is advanced only here, after the ISO name has used it, so an ISO and its VM share a
    // number: context0.iso belongs to gk_ctl_0.
    vm_.set_vm_master_name("gk_ctl_" + std::to_string(n++));
    vm_.job.vm_disk_controller_type = c.type;
    vm_.job.vm_disk_controller_model = c.model;
    vm_.job.enable_isocontextualization = c.iso;
    vm_.virtualbox_version_raw_ = c.version;
    // The log accumulates over the cases. Without this, the message of the ISO jobs would still be
    // found in the scsi case, where it must be absent.
    forget_log();
    ASSERT_EQ(vm_.create_vm(), 0);
    EXPECT_TRUE(replayed(cmdline(c.expected)));
    EXPECT_EQ(logged("Updating drive controller type and model"), c.iso);
  }
  // The ISO job boots from the ISO and gets no job disk.
  vm_.set_vm_master_name("gk_ctl_0");
  // cmdline puts the current master name in place of "@", which is why the name was set back to
  // that of the first case.
  EXPECT_TRUE(
      replayed(cmdline("storageattach \"@\" --storagectl \"Hard Disk Controller\" --port 0 "
                       "--device 0 --type dvddrive --medium \"%/context0.iso\" ")));
  // The additions disc sits on port 2 for an ISO job. With a normal job disk it goes to port 1, as
  // the floppy test below expects.
  EXPECT_TRUE(
      replayed(cmdline("storageattach \"@\" --storagectl \"Hard Disk Controller\" --port 2 "
                       "--device 0 --type dvddrive --medium \"" +
                       vm_.virtualbox_guest_additions() + "\" ")));
  // The replay file holds the commands of all three VMs, so the name in the pattern limits the
  // count to the first one.
  EXPECT_EQ(replay_count("storageattach \"gk_ctl_0\" --storagectl \"Hard "
                         "Disk Controller\" --port 0 --device 0 --type hdd"),
            0);
  // 4.3.0 is also newer than 4.2.0: both get a bandwidth group.
  EXPECT_EQ(replay_count("bandwidthctl"), 3);
}

// The fields up to os are inputs to the decision; the rest is the outcome. A null line or absent
// means that there is nothing to check.
struct AccelerationCase {
  const char* features;
  int major, minor, release;
  bool extensions_disabled;
  const char* cpus;
  const char* os;
  int result;
  bool hwvirtex_off;
  const char* line;    // a line that must be logged
  const char* absent;  // a line that must not be logged
};

// Missing CPU support normally just switches hwvirtex off and creation goes on. For Ubuntu_64 it
// is an error instead, because such a guest cannot run without acceleration.
TEST_F(CreateVmTest, HardwareAccelerationDecision) {
  // Client 7.2.16 itself counts as old here. With one CPU it gets hwvirtex off and the upgrade
  // note; with two CPUs hwvirtex stays on although a failure is recorded. Client 7.4.0 with the
  // same recorded failure gets it switched off.
  const AccelerationCase kCases[] = {
      {"vmx sse2", 7, 4, 0, false, "2", "Linux26", 0, false, nullptr,
       "Disabling VirtualBox hardware"},
      {"sse2", 7, 4, 0, false, "2", "Linux26", 0, true,
       "Hardware acceleration CPU extensions not detected.", nullptr},
      // The hypervisor flag alone gives only its own line.
      {"vmx hypervisor", 7, 4, 0, false, "2", "Linux26", 0, true, "Running under Hypervisor.",
       "not detected"},
      {"svm", 7, 4, 0, true, "2", "Linux26", 0, true,
       "Hardware acceleration failed with previous execution.", nullptr},
      {"svm", 7, 2, 16, false, "1", "Linux26", 0, true, "NOTE: Upgrading to QUARN 7.2.16 or better",
       nullptr},
      // An old client ignores the recorded failure.
      {"svm", 7, 2, 16, true, "2", "Linux26", 0, false, nullptr, "Disabling VirtualBox hardware"},
      {"sse2", 7, 4, 0, false, "2", "Ubuntu_64", ERR_INVALID_PARAM, false,
       "ERROR: Invalid configuration.  VM type requires acceleration",
       "Disabling hardware acceleration support"},
  };
  int n = 0;
  for (const AccelerationCase& c : kCases) {
    SCOPED_TRACE(n);
    // This refreshes aid_, the struct the handle was built on, so the new features and version
    // reach the same handle without rebuilding it.
    write_init_data(c.features, c.major, c.minor, c.release, c.extensions_disabled);
    // A normal disk can belong to one VM only.
    vm_.set_image_filename("disk" + std::to_string(n) + ".vdi");
    write_file(vm_.image_filename(), "disk");
    vm_.set_vm_master_name("gk_accel_" + std::to_string(n++));
    vm_.set_vm_cpu_count(c.cpus);
    vm_.job.os_name = c.os;
    // Needed for the absent lines: a message logged by an earlier case would otherwise be found
    // again.
    forget_log();
    EXPECT_EQ(vm_.create_vm(), c.result);
    // Comparing with the flag checks both directions. Commands of earlier cases stay in the replay
    // file but cannot match, since each case has its own VM name.
    EXPECT_EQ(replayed(cmdline("modifyvm \"@\" --hwvirtex off ")), c.hwvirtex_off);
    // The guard is required, not just convenient: logged takes a std::string, which must not be
    // built from a null pointer.
    if (c.line) {
      EXPECT_TRUE(logged(c.line));
    }
    if (c.absent) {
      EXPECT_FALSE(logged(c.absent));
    }
    if (c.result) {
      // Refused before any disk is attached.
      EXPECT_EQ(replay_count("storageattach \"" + vm_.vm_name()), 0);
    }
  }
}

TEST_F(CreateVmTest, PortForwardsAndRemoteDesktopListenOnLoopback) {
  vm_.job.enable_network = true;
  vm_.job.pf_guest_port = 80;
  VBOX_PORT_FORWARD remote;
  remote.host_port = 55022;
  remote.guest_port = 22;
  // A remote forward is issued with an empty host address, which VirtualBox takes as every
  // interface. The web forward below, not marked remote, is bound to 127.0.0.1. The empty first
  // field of both rules is the rule's name.
  remote.is_remote = true;
  vm_.job.port_forwards.push_back(remote);
  vm_.job.enable_remotedesktop = true;
  vm_.set_rd_host_port(1);  // replaced by a fresh port
  ASSERT_EQ(vm_.create_vm(), 0);

  ASSERT_GT(vm_.job.pf_host_port, 0);
  // One entry is the forward pushed above; create_vm added the other for pf_guest_port, with a
  // host port it picked itself.
  ASSERT_EQ(vm_.job.port_forwards.size(), 2u);
  EXPECT_TRUE(replayed(cmdline("modifyvm \"@\" --cableconnected1 on ")));
  EXPECT_TRUE(replayed(cmdline("modifyvm \"@\" --natpf1 \",tcp,,55022,,22\" ")));
  const std::string web = ",tcp,127.0.0.1," + std::to_string(vm_.job.pf_host_port) + ",,80";
  EXPECT_TRUE(replayed(cmdline("modifyvm \"@\" --natpf1 \"" + web + "\" ")));
  EXPECT_TRUE(
      logged("forwarding host port " + std::to_string(vm_.job.pf_host_port) + " to guest port 80"));

  // The handle started with port 1, so a larger value proves that a new port was chosen.
  ASSERT_GT(vm_.rd_host_port(), 1);
  EXPECT_TRUE(
      replayed(cmdline("modifyvm \"@\" --vrde on --vrdeextpack default --vrdeauthlibrary "
                       "default --vrdeauthtype null --vrdeport " +
                       std::to_string(vm_.rd_host_port()) + " ")));
  // The authentication type is null, so this property is what keeps the desktop to connections
  // from the host itself.
  EXPECT_TRUE(replayed(cmdline("modifyvm \"@\" --vrdeproperty \"TCP/Address=127.0.0.1\" ")));
}

TEST_F(CreateVmTest, NoNetworkMeansNoForwardsAndNoExtpackNoDesktop) {
  conf("extpack none\n");
  // A guest port without enable_network has no effect: no host port is picked and pf_host_port
  // stays 0.
  vm_.job.pf_guest_port = 80;
  vm_.job.enable_remotedesktop = true;
  // A missing extension pack is not fatal. Creation succeeds, the log says why there is no
  // desktop, and no option starting with --vrde is issued.
  ASSERT_EQ(vm_.create_vm(), 0);
  EXPECT_EQ(vm_.job.pf_host_port, 0);
  EXPECT_EQ(replay_count("--natpf1"), 0);
  EXPECT_EQ(replay_count("--vrde"), 0);
  EXPECT_TRUE(logged("Required extension pack not installed, remote desktop not enabled."));
  EXPECT_TRUE(replayed(cmdline("modifyvm \"@\" --cableconnected1 off ")));
}

TEST_F(CreateVmTest, FloppySharedFoldersAndBridgedNetwork) {
  vm_.job.enable_floppyio = true;
  vm_.set_floppy_image_filename("floppy.img");
  vm_.job.enable_shared_directory = true;
  vm_.job.enable_scratch_directory = true;
  // The blank in the path checks that the host path reaches the command as one quoted argument.
  vm_.virtualbox_scratch_directory_ = root_ + "/scratch dir";
  // Bridged mode is set without enable_network, so the adapter is bridged but its cable stays
  // unplugged.
  vm_.job.network_bridged_mode = true;
  mkdir((slot_ + "/shared").c_str(), 0700);
  mkdir(vm_.virtualbox_scratch_directory().c_str(), 0700);
  vm_.virtualbox_guest_additions_ = root_ + "/additions.iso";
  write_file(vm_.virtualbox_guest_additions(), "iso");
  ASSERT_EQ(vm_.create_vm(), 0);

  // Fatal because the next line dereferences the pointer.
  ASSERT_NE(vm_.floppy(), nullptr);
  EXPECT_TRUE(vm_.floppy()->ready());
  // The test never writes this image itself, so its existence and size come from create_vm.
  EXPECT_EQ(read_file("floppy.img").size(), 28672u);
  const std::string kExpected[] = {
      "storagectl \"@\" --name \"Floppy Controller\" --add floppy ",
      "storageattach \"@\" --storagectl \"Floppy Controller\" --port 0 "
      "--device 0 --medium \"%/floppy.img\" ",
      "sharedfolder add \"@\" --name \"shared\" --hostpath \"%/shared\"",
      "sharedfolder add \"@\" --name \"scratch\" --hostpath \"" +
          vm_.virtualbox_scratch_directory() + "\"",
      "modifyvm \"@\" --nic1 bridged --cableconnected1 off ",
      "modifyvm \"@\" --bridgeadapter1 \"en0: Ethernet\" ",
      "storageattach \"@\" --storagectl \"Hard Disk Controller\" --port 1 "
      "--device 0 --type dvddrive --medium \"" +
          vm_.virtualbox_guest_additions() + "\" ",
  };
  for (const std::string& text : kExpected) {
    EXPECT_TRUE(replayed(cmdline(text))) << text;
  }
}

TEST_F(CreateVmTest, FloppyImageThatCannotBeCreatedEndsCreation) {
  vm_.job.enable_floppyio = true;
  // The parent directories do not exist, so the image file cannot be opened for writing.
  vm_.set_floppy_image_filename("no/such/dir/floppy.img");
  EXPECT_EQ(vm_.create_vm(), ERR_FWRITE);
  EXPECT_TRUE(logged("Creating virtual floppy image failed."));
  EXPECT_TRUE(logged("Error Code '"));
  // This pattern matches the attach command only. The storagectl command names the controller with
  // --name and would not be counted.
  EXPECT_EQ(replay_count("--storagectl \"Floppy Controller\""), 0);
}

TEST_F(CreateVmTest, FailingEssentialCommandIsRetriedAndEndsCreation) {
  // Two commands are made to fail on every attempt, one essential and one optional, to contrast
  // how create_vm treats them.
  conf(
      "fault * code 0x80bb000c -- modifyvm gk_test_vm --cpus\n"
      "fault * code 0x80004005 -- modifyvm gk_test_vm --description\n");
  // The code does not fit a positive int: 0x80bb000c is 2159738892, which becomes -2135228404 as
  // the int that create_vm returns.
  EXPECT_EQ(vm_.create_vm(), static_cast<int>(0x80bb000cU));
  // Six attempts of the failing command, nothing after it.
  EXPECT_EQ(replay_count(" --cpus 2 "), 6);
  // The ACPI command is issued in a successful creation, so a count of 0 shows that the sequence
  // ended at the CPU command.
  EXPECT_EQ(replay_count("--acpi"), 0);
  // The description's failure was neither retried nor logged.
  EXPECT_EQ(replay_count("--description"), 1);
  EXPECT_TRUE(logged("Error in modifycpu for VM: "));
  EXPECT_FALSE(logged("Error in modifydescription"));
}

}  // namespace
