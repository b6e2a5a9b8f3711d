// Throttles, network cable, traffic counters, CPU time and priority of the
// VM, against the stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hypervisor/vboxmanage.h"
#include "standin_handle.h"

namespace {

// Calls the resource methods of the handle and checks what each leaves behind: its return value,
// the command recorded in the slot's replay file, and the text on stderr. A test brackets the call
// with capture() and end_capture() and only then reads `log` through logged() or find(). Except in
// RunningVm no VM named "job vm" is registered, so commands without a configured answer fail, and
// the tests check that the right one was tried and its failure reported. CPU time and priority are
// read from real processes, whose ids are put into vm_pid_.
class ResourcesTest : public StandinHandleTest {
 protected:
  std::string log;

  void SetUp() override {
    vm.set_vm_name("job vm");
    vm.virtualbox_version_raw_ = "4.3.12";
  }
  // googletest allows one stderr capture at a time, so every capture() needs its end_capture()
  // before the next; until then `log` still holds the text of the previous one.
  void capture() { testing::internal::CaptureStderr(); }
  void end_capture() { log = testing::internal::GetCapturedStderr(); }
  // The line feed anchors the end of the line but nothing anchors its start, so text in front of
  // `line` is accepted and text after it is not.
  bool logged(const std::string& line) const { return log.find(line + "\n") != std::string::npos; }
  // Retries repeat the same line in the replay, so the first one stands for the call. An empty
  // replay gives "", which fails the comparison instead of reading the front of an empty vector.
  std::string first_command() const {
    std::vector<std::string> r = env.replay();
    return r.empty() ? "" : r.front();
  }
  // Each call overwrites the same stats.xml and returns its path, ready to be put into a "fault *
  // output" directive. An empty body gives a Statistics element without counters.
  std::string counters_file(const std::string& body) const {
    return StandinEnv::write(env.root() + "/stats.xml",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
                             "<Statistics>\n" +
                                 body + "</Statistics>\n");
  }
};

TEST_F(ResourcesTest, CpuThrottle) {
  capture();
  vm.set_cpu_usage(50);
  end_capture();
  EXPECT_TRUE(logged("Setting CPU throttle for VM. (50%)"));
  EXPECT_EQ(first_command(), "VBoxManage -q controlvm \"job vm\" cpuexecutioncap 50 ");
  EXPECT_NE(log.find("Error in CPU throttle for VM:"), std::string::npos);
  // Five pauses lie between six attempts. They are taken on the manual clock, so the test does not
  // really wait.
  EXPECT_EQ(waits.size(), 5u);  // retried, the VM is not running
}

TEST_F(ResourcesTest, NetworkThrottleByVersionAndLimit) {
  // The version picks the command: 4.3.12 sets the limit of the bandwidth group "job vm_net",
  // 4.2.0 sets the speed of the first network card. A limit of 0 means none and is logged as
  // 1024GB in both, but is sent as 1024G to the group and as plain 0 to the card.
  struct Case {
    const char* version;
    int kilobytes;
    const char* log_line;
    const char* command;
    const char* item;
  } cases[] = {
      {"4.3.12", 100, "Setting network throttle for VM. (100KB)",
       "VBoxManage -q bandwidthctl \"job vm\" set \"job vm_net\" --limit 100K ",
       "network throttle (set)"},
      {"4.3.12", 0, "Setting network throttle for VM. (1024GB)",
       "VBoxManage -q bandwidthctl \"job vm\" set \"job vm_net\" --limit 1024G ",
       "network throttle (set default value)"},
      {"4.2.0", 100, "Setting network throttle for VM. (100KB)",
       "VBoxManage -q modifyvm \"job vm\" --nicspeed1 100 ", "network throttle"},
      {"4.2.0", 0, "Setting network throttle for VM. (1024GB)",
       "VBoxManage -q modifyvm \"job vm\" --nicspeed1 0 ", "network throttle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.kilobytes));
    // The replay file grows with each command; left in place, first_command() would return the
    // command of the first case again. The relative name works because the test runs in the slot
    // directory.
    std::filesystem::remove("vbox_replay.txt");
    vm.virtualbox_version_raw_ = c.version;
    capture();
    vm.set_network_usage(c.kilobytes);
    // Has to run before end_capture(), so that a line it writes for a counted failure still lands
    // in `log`.
    vm.runner().flush_counts();  // a failure met before is counted, not repeated
    end_capture();
    EXPECT_TRUE(logged(c.log_line));
    EXPECT_EQ(first_command(), c.command);
    EXPECT_NE(log.find(std::string("Error in ") + c.item + " for VM:"), std::string::npos);
  }
}

TEST_F(ResourcesTest, NetworkCableOfAStoppedVm) {
  struct Case {
    bool enabled;
    const char* log_line;
    const char* command;
    const char* item;
  } cases[] = {
      {false, "Disabling network access for VM.",
       "VBoxManage -q modifyvm \"job vm\" --cableconnected1 off ", "disable network"},
      {true, "Enabling network access for VM.",
       "VBoxManage -q modifyvm \"job vm\" --cableconnected1 on ", "enable network"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove("vbox_replay.txt");
    // Starts from the opposite of the expected end state: for enabled = false the flag goes from
    // false to true. The check below therefore fails if the call leaves it alone.
    vm.network_suspended_ = c.enabled;
    capture();
    // online_ is not set here and the cable is switched with modifyvm; RunningVm sets it and gets
    // controlvm setlinkstate1 instead.
    int rc = vm.set_network_access(c.enabled);
    end_capture();
    EXPECT_NE(rc, 0);                             // no such VM
    EXPECT_EQ(vm.network_suspended(), !c.enabled);  // recorded even so
    EXPECT_TRUE(logged(c.log_line));
    EXPECT_EQ(first_command(), c.command);
    EXPECT_NE(log.find(std::string("Error in ") + c.item), std::string::npos);
  }
}

TEST_F(ResourcesTest, TrafficCountersAreSummed) {
  // The first body adds up two devices, 1000 + 2500 = 3500, one of them with an extra attribute
  // before its name. No counters at all is a valid answer of 0, and 8589934592 (2 to the 33rd)
  // shows that a count beyond 32 bits comes through exactly.
  struct Case {
    std::string body;
    double bytes;
  } cases[] = {
      {"<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
       "<Counter c=\"2500\" unit=\"bytes\" vis=\"used\" "
       "name=\"/Devices/e1000#1/TransmitBytes\"/>\n",
       3500},
      {"", 0},
      {"<Counter c=\"8589934592\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n",
       8589934592.0},
  };
  for (const Case& c : cases) {
    // The same file answers both queries, so the received figure is summed from counters named
    // TransmitBytes too: the choice of counter lies in the --pattern argument, not in the parsing.
    env.configure("fault * output " + counters_file(c.body) + " -- debugvm\n");
    // Starting at -1 tells a sum of 0 from a value that was never written.
    double sent = -1, received = -1;
    EXPECT_EQ(vm.get_vm_network_bytes_sent(sent), 0);
    EXPECT_EQ(vm.get_vm_network_bytes_received(received), 0);
    EXPECT_EQ(sent, c.bytes);
    EXPECT_EQ(received, c.bytes);
  }
  // The replay was not cleared between the cases, so entries 0 and 1 are the two queries of the
  // first case, sent before received.
  std::vector<std::string> r = env.replay();
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[0],
            "VBoxManage -q debugvm \"job vm\" statistics --pattern "
            "\"/Devices/*/TransmitBytes\" ");
  EXPECT_EQ(r[1],
            "VBoxManage -q debugvm \"job vm\" statistics --pattern "
            "\"/Devices/*/ReceiveBytes\" ");
}

TEST_F(ResourcesTest, FailedTrafficQueryKeepsTheValue) {
  double sent = 42;
  capture();
  // With no answer configured and no such VM, debugvm fails; the caller's 42 must then survive,
  // neither zeroed nor overwritten.
  int rc = vm.get_vm_network_bytes_sent(sent);
  end_capture();
  EXPECT_NE(rc, 0);
  EXPECT_EQ(sent, 42);
  EXPECT_NE(log.find("Error in get bytes sent for VM:"), std::string::npos);
}

TEST_F(ResourcesTest, CpuTimeNeverDecreases) {
  vm.vm_pid_ = 0;
  EXPECT_EQ(vm.get_vm_cpu_time(), 0);
  // The stored figure acts as a floor: a reading of, say, 0.05 s for this process against 120
  // gives 120, and 120 stays stored.
  vm.vm_cpu_time_ = 120;
  vm.vm_pid_ = static_cast<int>(getpid());  // far less than 120 s so far
  EXPECT_EQ(vm.get_vm_cpu_time(), 120);
  EXPECT_EQ(vm.vm_cpu_time(), 120);
}

// Between two readings of the tree, the VM process's own CPU time brings
// the figure up to date; once the process has ended, the last figure stands
// (the seconds before the VM's end are not lost).
TEST_F(ResourcesTest, CpuTimeFollowedBetweenReadingsOutlivesTheVmProcess) {
  // The pipe holds the child back until the parent has taken its first reading, so the 0.3 s are
  // burnt wholly after at_reading.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char go;
    if (read(ready[0], &go, 1) != 1) _exit(1);
    // ::clock() needs the qualifier because the fixture has a member named clock. It counts the
    // child's own CPU time, so a busy machine makes the loop last longer but not burn more.
    volatile unsigned long spin = 0;
    while (static_cast<double>(::clock()) / CLOCKS_PER_SEC < 0.3) spin = spin + 1;
    // Keeps the process alive once it has burnt its time, so the parent can still read the figure.
    pause();
    _exit(0);
  }
  vm.vm_pid_ = static_cast<int>(child);
  const double at_reading = vm.get_vm_cpu_time();
  // The child is still blocked in read(), so following it adds nothing.
  EXPECT_EQ(vm.follow_vm_cpu_time(), at_reading);
  ASSERT_EQ(write(ready[1], "g", 1), 1);
  double followed = at_reading;
  // Real sleeps, since the child runs in real time: at most 6000 rounds of 10 ms, about a minute,
  // before the test gives up.
  for (int i = 0; i < 6000 && followed < at_reading + 0.2; ++i) {
    usleep(10000);
    followed = vm.follow_vm_cpu_time();
  }
  EXPECT_GE(followed, at_reading + 0.2);  // of the 0.3 s burnt (kernel ticks)
  kill(child, SIGKILL);
  int status = 0;
  // Until it is reaped, a killed child remains as a zombie and its pid still exists; only after
  // this call is the process really gone for the two checks below.
  waitpid(child, &status, 0);
  EXPECT_EQ(vm.follow_vm_cpu_time(), followed);
  EXPECT_EQ(vm.get_vm_cpu_time(), followed);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ResourcesTest, PriorityOfTheVmProcess) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  vm.vm_pid_ = static_cast<int>(child);
  vm.lower_vm_process_priority();
  errno = 0;
  // Raising the nice value of one's own child needs no privilege, so 10 can be demanded here,
  // while the way back cannot be checked.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 10);
  vm.reset_vm_process_priority();  // may be refused to an unprivileged user
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  vm.vm_pid_ = 0;  // nothing happens, in particular not to this process
  // To getpriority() and setpriority() a process id of 0 means the caller, so passing vm_pid_ on
  // unchecked would lower the priority of the test itself.
  int own = getpriority(PRIO_PROCESS, 0);
  vm.lower_vm_process_priority();
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
}

// A running VM: its cable is switched through controlvm, which VirtualBox
// accepts while the VM's session is locked, and its counters are read.
TEST_F(ResourcesTest, RunningVm) {
  std::string out;
  // The setup goes through the fixture's own runner with the trace flag false, which keeps these
  // commands out of the replay; the count of two below then covers the handle's commands alone.
  VBM_COMMAND create = vbm_command("createvm --name \"{}\" --basefolder \"{}\" --register",
                                   {vm.vm_name(), env.slot()});
  ASSERT_EQ(runner.vbm_popen(create, out, "create", true, false, false), 0) << out;
  VBM_COMMAND nic = vbm_command("modifyvm \"{}\" --nic1 nat ", {vm.vm_name()});
  ASSERT_EQ(runner.vbm_popen(nic, out, "nic", true, false, false), 0) << out;
  VBM_COMMAND start = vbm_command("startvm \"{}\" --type headless", {vm.vm_name()}, 0);
  ASSERT_EQ(runner.vbm_popen(start, out, "start VM", true, false, false), 0) << out;
  // Set by hand because the VM was started behind the handle's back; it makes set_network_access()
  // choose controlvm.
  vm.online_ = true;

  EXPECT_EQ(vm.set_network_access(false), 0);
  EXPECT_TRUE(vm.network_suspended());
  EXPECT_EQ(vm.set_network_access(true), 0);
  EXPECT_FALSE(vm.network_suspended());
  std::vector<std::string> r = env.replay();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "VBoxManage -q controlvm \"job vm\" setlinkstate1 off ");
  EXPECT_EQ(r[1], "VBoxManage -q controlvm \"job vm\" setlinkstate1 on ");

  double sent = -1;
  EXPECT_EQ(vm.get_vm_network_bytes_sent(sent), 0);
  EXPECT_GE(sent, 0);
  EXPECT_EQ(vm.set_cpu_usage(60), 0);

  VBM_COMMAND off = vbm_command("controlvm \"{}\" poweroff", {vm.vm_name()});
  EXPECT_EQ(runner.vbm_popen(off, out, "poweroff VM", true, false, false), 0) << out;
}

}  // namespace
