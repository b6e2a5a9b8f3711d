// Runs the built VBoxManage stand-in in a temporary VirtualBox home and checks its output
// formats, its registry and VM state machine, the VM process and its guest, and fault injection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "hypervisor/vm_state.h"

namespace {

namespace fs = std::filesystem;

// A status of -1 means the child did not exit normally, for example because a signal ended it, so
// such a run matches neither the 0 nor the 1 that the tests expect.
struct Result {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. Polling code
// can therefore call this before the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's previous content. The temporary stream is destroyed at the end of the
// statement, so the text is flushed and the file closed before a command started next can read it.
void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An empty `part` is found in every text, so a table row with "" as its expected text checks
// nothing but the exit status.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Signal 0 delivers nothing and just tests whether the PID exists; EPERM means it exists but
// belongs to someone else. The `pid > 0` test comes first because kill() takes 0 and negative
// numbers as process groups, and 0 is what start() returns when the log names no PID.
bool alive(long pid) {
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Polls `done` every 20 ms for up to `seconds`; true once it holds.
bool wait_for(const std::function<bool()>& done, double seconds = 10) {
  // The steady clock keeps the limit right when the wall clock is changed, and the double duration
  // allows fractions of a second.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check covers a condition that became true during the final sleep, and gives a limit
  // of 0 seconds one try.
  return done();
}

// A VirtualBox home and a slot directory under a fresh temporary directory. VM processes it
// starts are killed and the directory removed at the end.
class Standin : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty TMPDIR counts as unset; otherwise the template would point at the root directory.
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/gk_vbm_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer. Copying
    // begin() to end() leaves out the terminating NUL, which is added by hand.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // When this fails, root_ stays empty and gtest skips the test body but still runs TearDown,
    // whose remove_all then gets an empty path and deletes nothing.
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    home_ = root_ + "/vbox";
    slot_ = root_ + "/slot";
    fs::create_directories(home_);
    fs::create_directories(slot_ + "/shared");
    // The disk is plain filler and not a real VDI image: the tests need a file at this path that
    // can be attached, looked up and deleted.
    spit(slot_ + "/disk.vdi", std::string(4096, 'd'));
  }

  // Removing the VirtualBox home ends every VM process of the test; one that stays is an error
  // and is killed, after checking the PID still names a stand-in (PIDs get reused).
  void TearDown() override {
    std::error_code ec;
    // This has to come before the waiting loop, because the missing home is what tells the VM
    // processes to end. The error_code form keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
    for (long pid : pids_) {
      if (wait_for([&] { return !alive(pid); })) continue;
      ADD_FAILURE() << "VM process " << pid << " outlived its VirtualBox home";
      std::string comm;
      // "comm=" prints the command name without a header line. If ps finds nothing, comm stays
      // empty and the kill below is not sent.
      if (FILE* p = popen(("ps -o comm= -p " + std::to_string(pid)).c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) comm += buf;
        pclose(p);
      }
      // A substring is compared because ps may print a bare name or a whole path, depending on the
      // platform.
      if (has(comm, "VBoxManage")) kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  // Runs the stand-in with these arguments; its own VBOX_USER_HOME, cwd in the slot, and the
  // test process as the VM processes' watched parent.
  Result vbm(const std::vector<std::string>& args) {
    // The file names carry the caller's PID because ConcurrentCommandsKeepEveryMachine runs vbm()
    // in several forked processes at once under the same root_. Within one process the calls
    // follow each other, so the names can be reused.
    std::string tag = std::to_string(static_cast<long>(getpid()));
    std::string out_path = root_ + "/out" + tag + ".txt", err_path = root_ + "/err" + tag + ".txt";
    pid_t child = fork();
    if (child == 0) {
      // Output goes to files and not to pipes, so the end of the call depends on waitpid alone. A
      // VM process that kept these descriptors open could not hold up the test.
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      if (chdir(slot_.c_str()) != 0) _exit(126);
      setenv("VBOX_USER_HOME", home_.c_str(), 1);
      // In the child, getppid() is the process that called vbm(): normally the test itself, but
      // the forked helper in the concurrency test.
      setenv("VBOXSTANDIN_WATCH_PID", std::to_string(static_cast<long>(getppid())).c_str(), 1);
      unsetenv("VBOXSTANDIN_CONF");
      std::vector<char*> argv;
      std::string prog = std::string(GK_TOOLS_BIN_DIR) + "/VBoxManage";
      argv.push_back(const_cast<char*>(prog.c_str()));
      // execv takes non-const pointers but does not change the strings. `args` and `prog` both
      // outlive the call, so the pointers stay valid.
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    Result r;
    int status = 0;
    waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return r;
  }

  // Each call replaces the whole file, so directives from an earlier call do not carry over, and
  // configure("") clears them.
  void configure(const std::string& text) { spit(home_ + "/standin.conf", text); }

  // Creates and registers a VM in the slot with a disk controller, the disk, a floppy and the
  // shared folder.
  void make_vm(const std::string& name, bool floppy = false) {
    // The base folder is the slot, so the VM's files land in slot_/<name>, where vm_log() and the
    // tests look for them. A failed ASSERT leaves just this helper; the calling test carries on
    // with the failure recorded. A second VM in the same test is made with a bare createvm,
    // because disk.vdi can belong to one VM.
    ASSERT_EQ(vbm({"-q", "createvm", "--name", name, "--basefolder", slot_, "--ostype", "Linux26",
                   "--register"})
                  .status,
              0);
    ASSERT_EQ(vbm({"-q", "storagectl", name, "--name", "Hard Disk Controller", "--add", "ide",
                   "--controller", "PIIX4"})
                  .status,
              0);
    ASSERT_EQ(vbm({"-q", "storageattach", name, "--storagectl", "Hard Disk Controller", "--port",
                   "0", "--device", "0", "--type", "hdd", "--medium", slot_ + "/disk.vdi"})
                  .status,
              0);
    ASSERT_EQ(vbm({"-q", "sharedfolder", "add", name, "--name", "shared", "--hostpath",
                   slot_ + "/shared"})
                  .status,
              0);
    if (floppy) {
      // The image holds two message areas of 14335 bytes each and then two control bytes: 2 x
      // 14335 + 2 = 28672. GuestScenarioWritesTriggersLogAndFloppy relies on these offsets.
      spit(slot_ + "/floppy.img", std::string(28672, '\0'));
      ASSERT_EQ(
          vbm({"-q", "storagectl", name, "--name", "Floppy Controller", "--add", "floppy"}).status,
          0);
      ASSERT_EQ(vbm({"-q", "storageattach", name, "--storagectl", "Floppy Controller", "--port",
                     "0", "--device", "0", "--medium", slot_ + "/floppy.img"})
                    .status,
                0);
    }
  }

  std::string state(const std::string& vm) {
    std::string out = vbm({"-q", "showvminfo", vm, "--machinereadable"}).out;
    size_t at = out.find("VMState=\"");
    if (at == std::string::npos) return "";
    at += 9;
    return out.substr(at, out.find('"', at) - at);
  }

  // Reads the current log alone. After a restart the previous run's lines are in VBox.log.1, so
  // they do not mix with the new ones.
  std::string vm_log(const std::string& vm) { return slurp(slot_ + "/" + vm + "/Logs/VBox.log"); }

  // Starts the VM and returns the PID from its log's "Process ID: " line (0 when none).
  long start(const std::string& vm) {
    // The checks are EXPECT and not ASSERT because gtest's fatal assertions need a function
    // returning void. A failed start is therefore recorded and the function goes on, returning 0
    // if the log has no PID.
    Result r = vbm({"-q", "startvm", vm, "--type", "headless"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "VM \"" + vm + "\" has been successfully started.")) << r.out;
    std::string log = vm_log(vm);
    size_t at = log.find("Process ID: ");
    // The 12 skips "Process ID: ", and atol stops at the end of the digits.
    long pid = at == std::string::npos ? 0 : std::atol(log.c_str() + at + 12);
    if (pid) pids_.push_back(pid);
    return pid;
  }

  std::string root_, home_, slot_;
  // The processes TearDown waits for. start() adds those it finds in the log; a test that learns a
  // PID another way must add it itself, or a leftover process goes unnoticed.
  std::vector<long> pids_;
};

TEST_F(Standin, ConfigurationShowsInMachineReadableInfo) {
  make_vm("vm1");
  // The order matters: the bandwidth group is added with 1024G and then set to 100K, and the later
  // value is the one expected below. The port forwarding rule has an empty name, so its name is
  // made from the protocol and ports: tcp, 8080 and 80 give tcp_8080_80.
  const std::vector<std::vector<std::string>> commands = {
      {"modifyvm", "vm1", "--memory", "2047", "--cpus", "2", "--description", "say \"hi\""},
      {"modifyvm", "vm1", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
      {"modifyvm", "vm1", "--natpf1", ",tcp,127.0.0.1,8080,,80"},
      {"bandwidthctl", "vm1", "add", "vm1_net", "--type", "network", "--limit", "1024G"},
      {"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "100K"},
  };
  for (const auto& c : commands) {
    Result r = vbm(c);
    EXPECT_EQ(r.status, 0) << c[0] << ": " << r.err;
  }
  std::string info = vbm({"showvminfo", "vm1", "--machinereadable"}).out;
  // Where a value is fixed, the text runs to its line end, so a longer value such as memory=20470
  // would not pass. The disk's entry stops at the opening quote because its path changes with the
  // temporary directory.
  const char* expected[] = {
      "name=\"vm1\"\n",
      "memory=2047\n",
      "cpus=2\n",
      "VMState=\"poweroff\"\n",
      "cableconnected1=\"off\"\n",
      "description=\"say \\\"hi\\\"\"\n",
      "Forwarding(0)=\"tcp_8080_80,tcp,127.0.0.1,8080,,80\"\n",
      "\"Hard Disk Controller-0-0\"=\"",
      "storagecontrollertype0=\"PIIX4\"\n",
      "SharedFolderNameMachineMapping1=\"shared\"\n",
      "BandwidthGroup0=\"vm1_net,network,100K\"\n",
  };
  for (const char* line : expected) EXPECT_TRUE(has(info, line)) << line << "\n" << info;
  // Without --machinereadable the same state is spelled "powered off" and not "poweroff".
  EXPECT_TRUE(
      has(vbm({"showvminfo", "vm1"}).out, "State:                       powered off (since "));

  // Checks the link from the other side: the disk must name the VM that uses it.
  std::string hd = vbm({"showhdinfo", slot_ + "/disk.vdi"}).out;
  EXPECT_TRUE(has(hd, "In use by VMs:  vm1 (UUID: ")) << hd;
  EXPECT_TRUE(has(vbm({"list", "vms"}).out, "\"vm1\" {"));
}

TEST_F(Standin, ErrorsCarryVirtualBoxCodes) {
  make_vm("vm1");
  ASSERT_EQ(vbm({"createvm", "--name", "other", "--basefolder", slot_, "--register"}).status, 0);
  // This file exists and is attached nowhere, so the refusal for port 2 below is due to the port,
  // as an IDE controller has ports 0 and 1. The missing file is tried on port 1, which is valid,
  // so that the file is the cause there.
  spit(slot_ + "/free.vdi", "x");
  struct Case {
    std::vector<std::string> args;
    std::string text;  // expected on stderr (or stdout for the snapshot list)
  } cases[] = {
      {{"showvminfo", "nosuch", "--machinereadable"},
       "VBoxManage: error: Could not find a registered machine named 'nosuch'\nVBoxManage: error: "
       "Details: code "
       "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, interface IVirtualBox"},
      {{"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
        "0", "--type", "hdd", "--medium", slot_ + "/missing.vdi"},
       "(VERR_FILE_NOT_FOUND)\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)"},
      {{"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "2", "--device",
        "0", "--type", "hdd", "--medium", slot_ + "/free.vdi"},
       "(0x80070057)"},
      {{"closemedium", "disk", slot_ + "/disk.vdi"}, "still attached to 1 virtual machines"},
      {{"storagectl", "vm1", "--name", "Hard Disk Controller", "--add", "ide"},
       "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
      {{"controlvm", "vm1", "pause"}, "VBoxManage: error: Machine 'vm1' is not currently running"},
      {{"snapshot", "vm1", "list"}, "This machine does not have any snapshots\n"},
  };
  for (const auto& c : cases) {
    Result r = vbm(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    // Both streams are joined because the snapshot list answers on stdout and the other cases on
    // stderr.
    EXPECT_TRUE(has(r.err + r.out, c.text)) << c.args[0] << ":\n" << r.err << r.out;
  }
  // The snapshot list's message goes to stdout, as VirtualBox prints it.
  EXPECT_TRUE(has(vbm({"snapshot", "vm1", "list"}).out, "does not have any snapshots"));
  // One normal disk belongs to one VM.
  ASSERT_EQ(vbm({"storagectl", "other", "--name", "C", "--add", "sata"}).status, 0);
  // The controller, port and device are free here, so what is refused is the disk, which vm1
  // already holds.
  Result r = vbm({"storageattach", "other", "--storagectl", "C", "--port", "0", "--device", "0",
                  "--type", "hdd", "--medium", slot_ + "/disk.vdi"});
  EXPECT_TRUE(has(r.err, "(0x80bb000c)")) << r.err;
}

TEST_F(Standin, UnregisterAndRegisterAgainFromSettingsFile) {
  make_vm("vm1");
  std::string cfg = slot_ + "/vm1/vm1.vbox";
  ASSERT_EQ(vbm({"unregistervm", "vm1"}).status, 0);
  EXPECT_TRUE(has(vbm({"showvminfo", "vm1"}).err, "VBOX_E_OBJECT_NOT_FOUND"));
  // Without --delete the settings file has to survive, since registering the VM again, with its
  // disk attachment, works from that file alone.
  ASSERT_TRUE(fs::exists(cfg));
  ASSERT_EQ(vbm({"registervm", cfg}).status, 0);
  EXPECT_TRUE(has(vbm({"showhdinfo", slot_ + "/disk.vdi"}).out, "In use by VMs:  vm1 (UUID: "));
  // Registering a machine that is already registered is refused with the same code as other
  // objects in use.
  EXPECT_TRUE(has(vbm({"registervm", cfg}).err, "(0x80bb000c)"));

  // --delete removes the settings, the VM's folder and its hard disk, as VirtualBox does.
  ASSERT_EQ(vbm({"unregistervm", "vm1", "--delete"}).status, 0);
  EXPECT_FALSE(fs::exists(slot_ + "/vm1"));
  EXPECT_FALSE(fs::exists(slot_ + "/disk.vdi"));
  EXPECT_TRUE(has(vbm({"showhdinfo", slot_ + "/disk.vdi"}).err, "VBOX_E_FILE_ERROR (0x80bb0004)"));
}

TEST_F(Standin, ConcurrentCommandsKeepEveryMachine) {
  std::vector<pid_t> kids;
  const int n = 8;
  for (int i = 0; i < n; ++i) {
    pid_t k = fork();
    if (k == 0) {
      Result r =
          vbm({"createvm", "--name", "c" + std::to_string(i), "--basefolder", slot_, "--register"});
      // _exit is essential here: a forked helper that returned from the test would run its own
      // TearDown and remove the directory the other helpers are still using.
      _exit(r.status);
    }
    kids.push_back(k);
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  // If two commands read the registry and then wrote it back without excluding each other, one
  // would overwrite the other's entry and a name would be missing here, even though each command
  // had reported success.
  std::string vms = vbm({"list", "vms"}).out;
  for (int i = 0; i < n; ++i) EXPECT_TRUE(has(vms, "\"c" + std::to_string(i) + "\" {")) << vms;
}

TEST_F(Standin, RunningVmLifecycle) {
  make_vm("vm1");
  long pid = start("vm1");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(state("vm1"), "running");
  EXPECT_TRUE(has(vbm({"list", "runningvms"}).out, "\"vm1\" {"));
  EXPECT_TRUE(has(vbm({"startvm", "vm1"}).err, "(0x80bb0007)"));

  // A running VM holds its session: configuration changes are refused.
  const std::vector<std::vector<std::string>> refused = {
      {"modifyvm", "vm1", "--memory", "64"},
      {"storagectl", "vm1", "--name", "X", "--add", "sata"},
      {"sharedfolder", "add", "vm1", "--name", "s2", "--hostpath", slot_},
      {"unregistervm", "vm1", "--delete"},
  };
  // Each refusal needs both exit status 1 and the invalid state code, so a command that fails for
  // another reason does not pass.
  for (const auto& c : refused) {
    Result r = vbm(c);
    EXPECT_EQ(r.status, 1) << c[0];
    EXPECT_TRUE(has(r.err, "code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"))
        << c[0] << ": " << r.err;
  }
  // The guest sends while its cable is plugged in.
  auto sent = [&] {
    std::string x =
        vbm({"debugvm", "vm1", "statistics", "--pattern", "/Devices/*/TransmitBytes"}).out;
    // Takes the first counter's value; the 3 skips `c="`. Without a counter the result is -1, so
    // the wait for a value above 0 goes on.
    size_t at = x.find("c=\"");
    return at == std::string::npos ? -1L : std::atol(x.c_str() + at + 3);
  };
  EXPECT_TRUE(wait_for([&] { return sent() > 0; }));
  // These two settings may change while the VM runs, unlike those refused above. They are looked
  // for again after the power off, which shows that they were saved with the VM.
  EXPECT_EQ(vbm({"controlvm", "vm1", "cpuexecutioncap", "50"}).status, 0);
  EXPECT_EQ(vbm({"controlvm", "vm1", "setlinkstate1", "off"}).status, 0);
  std::string stats =
      vbm({"debugvm", "vm1", "statistics", "--pattern", "/Devices/*/TransmitBytes"}).out;
  EXPECT_TRUE(has(stats, "<Counter c=\"")) << stats;
  // The pattern asks for TransmitBytes alone, so a ReceiveBytes counter would mean that the filter
  // was ignored.
  EXPECT_FALSE(has(stats, "ReceiveBytes"));

  ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
  EXPECT_EQ(state("vm1"), "paused");
  // Pausing a VM that is already paused has its own error code, different from the 0x80bb0007 of
  // the refused configuration changes.
  EXPECT_TRUE(has(vbm({"controlvm", "vm1", "pause"}).err, "(0x80bb0002)"));
  ASSERT_EQ(vbm({"controlvm", "vm1", "resume"}).status, 0);
  EXPECT_EQ(state("vm1"), "running");
  ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  EXPECT_EQ(state("vm1"), "poweroff");
  // The reported state must be right as soon as the command returns, but the process may take a
  // moment longer to end, so this is polled.
  EXPECT_TRUE(wait_for([&] { return !alive(pid); }));
  EXPECT_TRUE(has(vm_log("vm1"), "Console: Machine state changed to 'PoweredOff'"));
  std::string info = vbm({"showvminfo", "vm1", "--machinereadable"}).out;
  EXPECT_TRUE(has(info, "cpuexecutioncap=50\n") && has(info, "cableconnected1=\"off\"")) << info;

  // A new start rotates the log; savestate leaves the VM saved.
  long second = start("vm1");
  EXPECT_NE(second, pid);
  EXPECT_TRUE(fs::exists(slot_ + "/vm1/Logs/VBox.log.1"));
  ASSERT_EQ(vbm({"controlvm", "vm1", "savestate"}).status, 0);
  EXPECT_EQ(state("vm1"), "saved");
  // The leading newline ties the match to the start of a line. The file name is checked up to its
  // opening brace because the rest is not known in advance.
  EXPECT_TRUE(has(vbm({"showvminfo", "vm1", "--machinereadable"}).out,
                  "\nVMStateFile=\"" + slot_ + "/vm1/Snapshots/{"));
}

TEST_F(Standin, StartThroughAPipeEndsWhileTheVmRuns) {
  // guestkeeper reads every command through a pipe until end of file: the VM process must not
  // keep the pipe open. Had it done so, the read would end only with the VM (its lifetime).
  configure("vm_lifetime 30\n");
  make_vm("vm1");
  // Runs through a shell, as a real caller would, without vbm()'s files. VBOXSTANDIN_WATCH_PID is
  // not set here, so the VM process ends through TearDown removing the home, or by its 30 second
  // lifetime.
  std::string cmd = "cd '" + slot_ + "' && VBOX_USER_HOME='" + home_ + "' " + GK_TOOLS_BIN_DIR +
                    "/VBoxManage -q startvm \"vm1\" --type headless 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  // The whole output is compared, with stderr folded in, so a stray warning would fail the test
  // too.
  EXPECT_EQ(out,
            "Waiting for VM \"vm1\" to power on...\nVM \"vm1\" has been successfully started.\n");
  std::string log = vm_log("vm1");
  size_t at = log.find("Process ID: ");
  ASSERT_NE(at, std::string::npos);
  pids_.push_back(std::atol(log.c_str() + at + 12));
  // This is the check that notices a held pipe: the read would then have lasted until the VM's
  // lifetime ran out, and the VM would no longer be running.
  EXPECT_EQ(state("vm1"), "running");
}

TEST_F(Standin, SnapshotsTreeCurrentMarkAndRestore) {
  make_vm("vm1");
  start("vm1");
  ASSERT_EQ(vbm({"snapshot", "vm1", "take", "quarn_10"}).status, 0);
  Result take = vbm({"snapshot", "vm1", "take", "quarn_20"});
  ASSERT_EQ(take.status, 0);
  EXPECT_TRUE(has(take.out, "100%")) << take.out;

  std::string list = vbm({"snapshot", "vm1", "list"}).out;
  // The indentation shows the depth: three spaces for the root and six for its child.
  size_t first = list.find("   Name: quarn_10 (UUID: "),
         second = list.find("      Name: quarn_20 (UUID: ");
  ASSERT_NE(first, std::string::npos) << list;
  ASSERT_NE(second, std::string::npos) << list;
  // The first '*' in the list must be the one that ends quarn_20's line; in ") *" it stands two
  // characters after the bracket. With no mark at all, the left side is npos and the right side
  // wraps round to 1, so the check still fails.
  EXPECT_EQ(list.find('*'), list.find(") *\n", second) + 2)
      << "only the current snapshot is marked:\n"
      << list;
  std::string mr = vbm({"snapshot", "vm1", "list", "--machinereadable"}).out;
  // The key's suffix gives the place in the tree: none for the root, -1 for its first child. The
  // current node is named by that key and not by the snapshot's own name.
  EXPECT_TRUE(has(mr, "SnapshotName=\"quarn_10\"\n") && has(mr, "SnapshotName-1=\"quarn_20\"\n") &&
              has(mr, "CurrentSnapshotNode=\"SnapshotName-1\"\n"))
      << mr;

  // Deleting by UUID keeps the tree and the current snapshot.
  size_t u = list.find("(UUID: ", first) + 7;
  // Cuts quarn_10's UUID out of the list: `u` stands just after the seven characters of "(UUID: ",
  // and the text runs to the closing bracket.
  ASSERT_EQ(vbm({"snapshot", "vm1", "delete", list.substr(u, list.find(')', u) - u)}).status, 0);
  list = vbm({"snapshot", "vm1", "list"}).out;
  EXPECT_FALSE(has(list, "quarn_10"));
  EXPECT_TRUE(has(list, "   Name: quarn_20 (UUID: ")) << list;

  // A snapshot cannot be restored under a running VM, so the same command is refused here and
  // accepted after the power off.
  EXPECT_TRUE(has(vbm({"snapshot", "vm1", "restorecurrent"}).err, "(0x80bb0002)"));
  ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  ASSERT_EQ(vbm({"snapshot", "vm1", "restorecurrent"}).status, 0);
  EXPECT_EQ(state("vm1"), "saved");  // it was taken from the running VM
}

TEST_F(Standin, GuestScenarioWritesTriggersLogAndFloppy) {
  configure(
      "# guest\n"
      "at 0 file progress 0.25\\n\n"
      "at 0.1 log Guest says 100% done\n"
      "at 0.2 floppy_reply pong\n"
      "at 0.3 file done 0\\n0\\nbye\\n\n");
  make_vm("vm1", true);
  // The host's message waits in the host-to-guest area with its control byte raised.
  {
    // Opening with both in and out keeps the existing content; out alone would cut the image to
    // nothing and lose its size. The block closes the stream, so the bytes are written before the
    // VM starts.
    std::fstream f(slot_ + "/floppy.img", std::ios::in | std::ios::out | std::ios::binary);
    f.write("hello guest", 11);
    // 28670 is the first byte after the two message areas, the control byte for the host's
    // message. Next to it, 28671 is the one for the guest's reply.
    f.seekp(28670);
    f.put('\1');
  }
  long pid = start("vm1");
  ASSERT_GT(pid, 0);
  // This is the last step of the scenario, at 0.3 s, so the progress file and the floppy reply are
  // due by then.
  ASSERT_TRUE(wait_for([&] { return fs::exists(slot_ + "/shared/done"); }));
  EXPECT_EQ(slurp(slot_ + "/shared/progress"), "0.25\n");
  EXPECT_EQ(slurp(slot_ + "/shared/done"), "0\n0\nbye\n");
  EXPECT_TRUE(wait_for([&] { return slurp(home_ + "/standin_floppy_vm1.txt") == "hello guest"; }));
  std::string image = slurp(slot_ + "/floppy.img");
  ASSERT_EQ(image.size(), 28672u);
  // The guest lowers the host's control byte once it has taken the message.
  EXPECT_EQ(image[28670], '\0');
  // The guest's area starts right behind the host's, at 14335. The explicit length 5 keeps the
  // terminating NUL in the comparison; built from the literal alone, the string would end after
  // "pong".
  EXPECT_EQ(image.substr(14335, 5), std::string("pong\0", 5));
  // The guest raises its own control byte to announce the reply.
  EXPECT_EQ(image[28671], '\1');
  std::string log = vm_log("vm1");
  EXPECT_TRUE(has(log, " VMMDev: Guest Log: ")) << log;
  // The percent sign has to come through unchanged, as it would not if the text were used as a
  // format string.
  EXPECT_TRUE(has(log, " main     Guest says 100% done\n")) << log;
  EXPECT_TRUE(has(log, "Process ID: " + std::to_string(pid) + "\n"));
  vbm({"controlvm", "vm1", "poweroff"});
}

TEST_F(Standin, GuestEndsAndCrashes) {
  struct Case {
    const char* conf;
    const char* final_state;
  } cases[] = {
      {"at 0.1 poweroff\n", "poweroff"},
      {"at 0.1 crash\n", "aborted"},
      {"at 0.1 guru\n", "gurumeditation"},
      {"vm_lifetime 0.3\n", "aborted"},
  };
  for (const auto& c : cases) {
    configure(c.conf);
    // The row's index keeps the names apart, because "aborted" occurs twice: the names are
    // vm_aborted1 and vm_aborted3.
    std::string vm = std::string("vm_") + c.final_state + std::to_string(&c - cases);
    ASSERT_EQ(vbm({"createvm", "--name", vm, "--basefolder", slot_, "--register"}).status, 0);
    start(vm);
    EXPECT_TRUE(wait_for([&] { return state(vm) == c.final_state; }))
        << c.conf << " -> " << state(vm);
  }
  // A killed VM process leaves an aborted VM behind.
  configure("");
  // The configuration was cleared first because the last row's lifetime of 0.3 s would otherwise
  // end this VM before the kill, with the same "aborted" result.
  ASSERT_EQ(vbm({"createvm", "--name", "killed", "--basefolder", slot_, "--register"}).status, 0);
  long pid = start("killed");
  ASSERT_GT(pid, 0);
  kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(wait_for([&] { return state("killed") == "aborted"; }));
}

// The states one form of VBox.log's state lines names, repeats folded:
// `console` picks the machine's lines, else the VM core's.
std::vector<std::string> logged_states(const std::string& log, bool console) {
  std::vector<std::string> words;
  size_t start = 0;
  // Only lines that end in a newline are read. The log is polled while the VM process writes it,
  // and a half-written last line must not be taken for a state.
  for (size_t lf; (lf = log.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = log.substr(start, lf - start), word;
    if (has(line, "Console: Machine state") != console) continue;
    if (!vm_log_state_word(line, word)) continue;
    // Only neighbours are folded: running, running, paused gives running, paused, while a return
    // to running after paused is kept as a new entry.
    if (words.empty() || words.back() != word) words.push_back(word);
  }
  return words;
}

// Every transition the stand-in plays leaves both kinds of state line, in
// VirtualBox's order, each line whole.
TEST_F(Standin, StateLinesOfEveryTransitionInBothForms) {
  using Words = std::vector<std::string>;
  auto control = [&](const std::string& vm, const char* action) {
    ASSERT_EQ(vbm({"controlvm", vm, action}).status, 0) << action;
  };
  // The console and core sequences differ when the state is saved: the machine goes from saving to
  // saved, while the core is paused, saves, and is then stopped and powered off like any other.
  const struct {
    const char* conf;
    std::function<void(const std::string&)> play;  // after the start
    Words console, core;
  } kCases[] = {
      {"",
       [&](const std::string& vm) {
         control(vm, "pause");  // an outside caller's pause and resume
         // Waits for the pause to reach the log before resuming, so that the two transitions
         // cannot run together.
         EXPECT_TRUE(wait_for([&] { return has(vm_log(vm), "to 'Paused'"); }));
         control(vm, "resume");
         // Four entries are starting, running, paused and running again.
         EXPECT_TRUE(wait_for([&] { return logged_states(vm_log(vm), true).size() == 4; }));
         control(vm, "poweroff");
       },
       {"starting", "running", "paused", "running", "stopping", "poweroff"},
       {"starting", "running", "paused", "running", "stopping", "poweroff"}},
      {"",
       [&](const std::string& vm) { control(vm, "savestate"); },
       {"starting", "running", "saving", "saved"},
       {"starting", "running", "paused", "saving", "paused", "stopping", "poweroff"}},
      {"at 0.1 poweroff\n",
       nullptr,
       {"starting", "running", "stopping", "poweroff"},
       {"starting", "running", "stopping", "poweroff"}},
      {"at 0.1 guru\n",
       nullptr,
       {"starting", "running", "gurumeditation"},
       {"starting", "running", "gurumeditation"}},
      // A killed or crashing process writes nothing more.
      {"at 0.1 crash\n", nullptr, {"starting", "running"}, {"starting", "running"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.conf);
    configure(c.conf);
    // The index becomes part of the name, and the restart after the loop relies on it: "states1"
    // is the row that ends with savestate. Putting a row in front of it would restart the wrong
    // VM.
    std::string vm = "states" + std::to_string(&c - kCases);
    ASSERT_EQ(vbm({"createvm", "--name", vm, "--basefolder", slot_, "--register"}).status, 0);
    long pid = start(vm);
    // The VM must have logged starting and running before an action is played, or the expected
    // order would depend on timing.
    EXPECT_TRUE(wait_for([&] { return logged_states(vm_log(vm), true).size() >= 2; }));
    if (c.play) c.play(vm);
    // A VM in guru meditation keeps its process, so waiting for the process to end would time out
    // there; the state is accepted instead.
    EXPECT_TRUE(wait_for([&] { return !alive(pid) || state(vm) == "gurumeditation"; }));
    if (state(vm) == "gurumeditation") {
      // The reported state may change before the log line is written, so the line itself is
      // awaited before the logs are compared.
      EXPECT_TRUE(wait_for([&] { return has(vm_log(vm), "'Stuck'"); }));
    }
    EXPECT_EQ(logged_states(vm_log(vm), true), c.console);
    EXPECT_EQ(logged_states(vm_log(vm), false), c.core);
  }
  // A start from the saved state restores it.
  configure("");
  start("states1");
  // The new start rotated the log, so the two entries are restoring and running, with nothing left
  // from the first run.
  EXPECT_TRUE(wait_for([&] { return logged_states(vm_log("states1"), true).size() == 2; }));
  EXPECT_EQ(logged_states(vm_log("states1"), true), (Words{"restoring", "running"}));
  EXPECT_EQ(logged_states(vm_log("states1"), false),
            (Words{"starting", "restoring", "paused", "running"}));
}

// The modes that leave the state lines out, or write them late and in two
// pieces, as a buffered log reaches the disk.
TEST_F(Standin, StateLinesCanBeLeftOutOrWrittenLate) {
  configure("state_lines none\n");
  ASSERT_EQ(vbm({"createvm", "--name", "none", "--basefolder", slot_, "--register"}).status, 0);
  long pid = start("none");
  ASSERT_EQ(vbm({"controlvm", "none", "pause"}).status, 0);
  ASSERT_EQ(vbm({"controlvm", "none", "poweroff"}).status, 0);
  EXPECT_TRUE(wait_for([&] { return !alive(pid); }));
  // Shows that the log was written at all; otherwise the two empty results below would prove
  // nothing.
  EXPECT_TRUE(has(vm_log("none"), "Process ID: "));
  EXPECT_TRUE(logged_states(vm_log("none"), true).empty());
  EXPECT_TRUE(logged_states(vm_log("none"), false).empty());

  // Thirty seconds is far longer than this part takes, so held lines cannot appear through the
  // delay, and what shows up later comes from the process's end.
  configure("state_lines late 30\n");
  ASSERT_EQ(vbm({"createvm", "--name", "late", "--basefolder", slot_, "--register"}).status, 0);
  pid = start("late");
  ASSERT_EQ(vbm({"controlvm", "late", "pause"}).status, 0);
  // A fixed sleep, because the absence of a line cannot be polled for: it gives the pause's lines
  // time to appear if they were not held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The start's lines are there at once, the pause's not yet.
  EXPECT_EQ(logged_states(vm_log("late"), true), (std::vector<std::string>{"starting", "running"}));
  EXPECT_FALSE(has(vm_log("late"), "SUSPENDING"));
  // The process's end writes what it held back, in order.
  ASSERT_EQ(vbm({"controlvm", "late", "poweroff"}).status, 0);
  EXPECT_TRUE(wait_for([&] { return !alive(pid); }));
  EXPECT_EQ(logged_states(vm_log("late"), true),
            (std::vector<std::string>{"starting", "running", "paused", "stopping", "poweroff"}));

  configure("state_lines late 0.2\n");
  ASSERT_EQ(vbm({"createvm", "--name", "slow", "--basefolder", slot_, "--register"}).status, 0);
  start("slow");
  ASSERT_EQ(vbm({"controlvm", "slow", "pause"}).status, 0);
  // With a short delay the third entry, paused, arrives while the VM still exists, so here the
  // timer writes it and not the process's end.
  EXPECT_TRUE(wait_for([&] { return logged_states(vm_log("slow"), true).size() == 3; }));
}

TEST_F(Standin, VmProcessFaults) {
  configure("vm_nopid\nvm_ignore_poweroff\n");
  make_vm("vm1");
  // The result is not used: without a PID line start() returns 0 and records nothing for TearDown.
  start("vm1");
  EXPECT_FALSE(has(vm_log("vm1"), "Process ID: "));
  // The command reports success although the VM keeps running, so a caller has to check the state
  // and not trust the exit status.
  EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  EXPECT_EQ(state("vm1"), "running");
  // Removing the VirtualBox home ends the VM process.
  std::string cfg = slurp(slot_ + "/vm1/vm1.vbox");
  // The settings file holds the PID in a line of its own, "pid" and a tab; the 5 skips the
  // newline, the word and the tab.
  size_t at = cfg.find("\npid\t");
  ASSERT_NE(at, std::string::npos);
  long pid = std::atol(cfg.c_str() + at + 5);
  ASSERT_TRUE(alive(pid));
  // Recorded before the home is removed, so TearDown still deals with the process if the check
  // below fails.
  pids_.push_back(pid);
  std::error_code ec;
  fs::remove_all(home_, ec);
  EXPECT_TRUE(wait_for([&] { return !alive(pid); }));
}

TEST_F(Standin, StartFailures) {
  make_vm("vm1");
  // Without a further word the failure comes after the command: startvm still reports success,
  // which start() checks, and the error appears in the log alone.
  configure("start_failure VERR_VMX_NO_VMX\n");
  start("vm1");
  EXPECT_TRUE(wait_for([&] {
    // The log writes the code with a capital 0X, unlike the error text of the command below.
    return has(vm_log("vm1"),
               "Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))");
  }));
  EXPECT_TRUE(wait_for([&] { return state("vm1") == "poweroff"; }));

  // With "startvm" added the command itself fails, so it is run through vbm(), because start()
  // expects success.
  configure("start_failure VERR_SVM_DISABLED startvm\n");
  Result r = vbm({"-q", "startvm", "vm1", "--type", "headless"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "(VERR_SVM_DISABLED)") && has(r.err, "code NS_ERROR_FAILURE (0x80004005)"))
      << r.err;
  EXPECT_TRUE(has(vm_log("vm1"), "VERR_SVM_DISABLED"));
  EXPECT_EQ(state("vm1"), "poweroff");
}

TEST_F(Standin, InjectedFaultsAndHostAnswers) {
  spit(root_ + "/hostinfo.txt", "Host Information:\n\nProcessor count: 1\n");
  // A fault rule gives how many matching calls it affects (* for no limit), what happens to them,
  // and after "--" the words the call must contain. A leading -q and further arguments do not
  // prevent a match. The last line has an invalid count on purpose.
  configure(
      "fault 2 code 0x80bb0007 -- modifyvm vm1\n"
      "fault * code 0x800706ba -- list vms\n"
      "fault 1 code 0x80080005 -- list systemproperties\n"
      "fault 1 hang 0.1 -- list bridgedifs\n"
      "fault * output " +
      root_ +
      "/hostinfo.txt -- list hostinfo\n"
      "fault * silent -- showhdinfo\n"
      "extpack none\n"
      "version 6.0.12r133076\n"
      "version_warning vboxdrv\n"
      "fault sometimes code 0x1 -- list\n");
  // None of the commands make_vm runs is modifyvm, so the two faults for it are still unused when
  // the table starts.
  make_vm("vm1");
  // The unreadable rule is reported by itself and once, although several commands have read the
  // configuration by now, and the other rules still work.
  EXPECT_EQ(slurp(home_ + "/standin_config_errors.txt"), "fault sometimes code 0x1 -- list\n");
  // The rows must stay in this order because the rules count calls: modifyvm fails twice and works
  // the third time, and systemproperties fails once and then answers. The silent fault is checked
  // by its status here, as "" matches any output.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // expected in stdout + stderr
  } cases[] = {
      {{"-q", "modifyvm", "vm1", "--memory", "64"},
       1,
       "code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
      {{"-q", "modifyvm", "vm1", "--memory", "64"}, 1, "(0x80bb0007)"},
      {{"-q", "modifyvm", "vm1", "--memory", "64"}, 0, ""},
      {{"-q", "list", "vms"}, 1, "RPC_S_SERVER_UNAVAILABLE (0x800706ba)"},
      {{"-q", "list", "systemproperties"}, 1, "Code CO_E_SERVER_EXEC_FAILURE (0x80080005)"},
      {{"-q", "list", "systemproperties"}, 0, "Default Guest Additions ISO:     \n"},
      {{"-q", "list", "bridgedifs"}, 0, "Name:            en0: Ethernet\n"},
      {{"-q", "list", "hostinfo"}, 0, "Host Information:\n\nProcessor count: 1\n"},
      {{"-q", "showhdinfo", slot_ + "/disk.vdi"}, 1, ""},
      {{"-q", "list", "extpacks"}, 0, "Extension Packs: 0\n"},
      {{"-q", "--version"}, 0, "WARNING: The vboxdrv kernel module is not loaded."},
  };
  for (const auto& c : cases) {
    Result r = vbm(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.text)) << c.args[1] << ":\n" << r.out << r.err;
  }
  Result v = vbm({"--version"});
  // The warning comes before the version, so the end is compared: 13 characters of version and the
  // newline make 14.
  EXPECT_EQ(v.out.substr(v.out.size() - 14), "6.0.12r133076\n");
  EXPECT_TRUE(has(vbm({"list", "vms"}).out, "WARNING: The vboxdrv kernel module is not loaded."));
  EXPECT_FALSE(has(vbm({"showhdinfo", slot_ + "/disk.vdi"}).out, "UUID:"));
  // A rewritten configuration counts its new rules from 0.
  configure("fault 1 code 0x80004005 -- modifyvm vm1\n");
  // The old rule for modifyvm was already used up, so this failure can come only from the new one,
  // and the next call shows that it applies once.
  EXPECT_TRUE(
      has(vbm({"modifyvm", "vm1", "--cpus", "2"}).err, "code NS_ERROR_FAILURE (0x80004005)"));
  EXPECT_EQ(vbm({"modifyvm", "vm1", "--cpus", "2"}).status, 0);
  // Every invocation is logged, quoted where needed.
  std::string calls = slurp(home_ + "/standin_calls.log");
  EXPECT_TRUE(has(calls, "-q modifyvm vm1 --memory 64\n"));
  // An argument with spaces is put in quotes in the call log, so its limits stay visible.
  EXPECT_TRUE(has(calls, "--name \"Hard Disk Controller\""));
}

TEST(StandinFormats, DefaultQueriesLookLikeVirtualBox) {
  // An array and not a pointer to the literal, because mkdtemp writes the chosen name into it.
  char tmpl[] = "/tmp/gk_vbm_fmt_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string home = tmpl;
  std::string cmd = "VBOX_USER_HOME=" + home + " " + GK_TOOLS_BIN_DIR + "/VBoxManage -q list ";
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"hostinfo", "Host Information:\n\nHost time: "},
      {"hostinfo", "\nProcessor count: 4\n"},
      {"extpacks", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
      {"extpacks", "VRDE Module:  VBoxVRDP\n"},
      {"systemproperties", "\nDefault Guest Additions ISO:     \n"},
      {"bridgedifs", "Name:            en0: Ethernet\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    FILE* p = popen((cmd + c.what + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    EXPECT_TRUE(has(out, c.text)) << c.what << ":\n" << out;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
