// A whole job with a real virtual machine: the VBoxManage stand-in runs QEMU booting a small
// Linux guest built from Debian's kernel and busybox, with the guest toolkit inside. The
// guest reads its context from the floppy, reports progress, sends a trickle, is suspended
// and resumed by the client, writes its completion file and powers off.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scenario.h"

namespace e2e {
namespace {

// The guest's work: its context, a trickle, then progress in steps of 0.4 s of guest time, so
// that a suspension shows as a pause in the steps.
const char kGuestJob[] =
    "#!/bin/sh\n"
    "set -e\n"
    "user=$(gk-guest context user_name)\n"
    "gk-guest progress 0.25\n"
    "echo \"hello from $user\" | gk-guest trickle greeting\n"
    "i=1\n"
    "while [ $i -le 16 ]; do\n"
    "  sleep 0.4\n"
    "  gk-guest progress 0.$((25 + i * 3))\n"
    "  i=$((i + 1))\n"
    "done\n"
    "gk-guest done 3 \"guest of $user is done\" --notice\n";

const char kGuestConf[] =
    "progress_file=progress\n"
    "completion_file=finished\n";

bool on_path(const std::string& program) {
  std::string cmd = "command -v " + program + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Builds the guest into DIR; empty on success, else why it cannot be built here.
std::string build_guest(const std::string& dir, const std::string& job, const std::string& conf) {
  if (!on_path("qemu-system-x86_64")) return "qemu-system-x86_64 is not installed";
  std::string log = dir + ".log";
  std::string cmd = std::string("sh '") + GK_SOURCE_DIR + "/tools/realguest/build-guest.sh' '" +
                    dir + "' --job '" + job + "' --conf '" + conf + "' --probe-kvm >'" + log +
                    "' 2>&1";
  if (system(cmd.c_str()) == 0) return "";
  std::string why = read_file(log);
  return why.empty() ? "the guest could not be built" : why;
}

// Processes whose command line mentions `part` (the scenario's folder).
std::vector<int> processes_mentioning(const std::string& part) {
  std::vector<int> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::string cmdline = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(part) != std::string::npos) found.push_back(pid);
  }
  closedir(d);
  return found;
}

// What the test saw of the guest's progress file while the job ran.
struct Sample {
  bool suspended;  // the client had sent <suspend/> and not yet <resume/>
  double since;    // seconds since the suspension was first seen
  std::string progress;
};

TEST(RealGuest, WholeJobInAQemuGuest) {
  Scenario s;
  std::string job = s.root_path("job.sh"), conf = s.root_path("gk-guest.conf");
  write_file(job, kGuestJob);
  write_file(conf, kGuestConf);
  std::string why = build_guest(s.root_path("guest"), job, conf);
  // CI installs QEMU, the kernel and busybox and asks for the scenario: there it must run.
  if (!why.empty() && getenv("GK_REAL_GUEST_REQUIRED")) FAIL() << "no real guest: " << why;
  if (!why.empty()) GTEST_SKIP() << "no real guest here: " << why;

  s.job(
      "<enable_shared_directory/>\n<enable_floppyio/>\n<memory_size_mb>128</memory_size_mb>\n"
      "<fraction_done_filename>progress</fraction_done_filename>\n"
      "<completion_trigger_file>finished</completion_trigger_file>\n"
      "<trickle_trigger_file>greeting</trickle_trigger_file>");
  s.vbox("real_guest " + s.root_path("guest"));

  // Samples the progress file against the client's record while the job runs.
  std::atomic<bool> running(true);
  std::vector<Sample> samples;
  std::thread watcher([&] {
    typedef std::chrono::steady_clock Clock;
    Clock::time_point first;
    bool seen = false;
    while (running) {
      std::string record = read_file(s.root_path("record_1.txt"));
      bool suspended = record.find("control <suspend/>") != std::string::npos &&
                       record.find("control <resume/>") == std::string::npos;
      if (suspended && !seen) first = Clock::now(), seen = true;
      double since = seen ? std::chrono::duration<double>(Clock::now() - first).count() : 0;
      samples.push_back({suspended, since, s.read_slot("shared/progress")});
      usleep(100000);
    }
  });
  s.run({"--set", "user_name=Ada", "--from-fraction", "0.25", "--at", "1:suspend", "--at",
         "4:resume"});
  running = false;
  watcher.join();

  // The guest's own code (non-zero: failure) and its message, as a notice.
  EXPECT_EQ(s.exit_status(), 1);
  EXPECT_TRUE(s.logged("VM Completion Message: guest of Ada is done"));
  EXPECT_NE(s.event("finish_called").find("guest of Ada is done"), std::string::npos);
  // The context came from the floppy: the trickle names the user.
  EXPECT_TRUE(s.has_event("trickle_up_file", "<variety>greeting</variety>\nhello from Ada\n"));
  // The client suspended the job once it had reported a quarter done.
  EXPECT_TRUE(s.has_event("control", "<suspend/>") && s.has_event("control", "<resume/>"));
  EXPECT_EQ(s.read_slot("shared/progress"), "0.73\n");

  // While the VM was paused (from 2 s after the client's suspension on) the guest wrote no
  // progress; after the resumption it went on.
  std::set<std::string> while_paused;
  for (const Sample& x : samples)
    if (x.suspended && x.since > 2.0) while_paused.insert(x.progress);
  EXPECT_EQ(while_paused.size(), 1u);
  EXPECT_EQ(while_paused.count("0.73\n"), 0u) << "the guest had finished before the pause";
  EXPECT_EQ(s.commands("controlvm").size(), 3u);  // the CPU limit, pause and resume
  EXPECT_TRUE(s.ran("\" pause") && s.ran("\" resume"));

  // The VM's processor time is QEMU's: a booted kernel takes more than a few milliseconds.
  double cpu = 0;
  for (const Event& e : s.events()) {
    size_t at = e.text.find("<current_cpu_time>");
    if (e.name == "status" && at != std::string::npos)
      cpu = atof(e.text.c_str() + at + sizeof("<current_cpu_time>") - 1);
  }
  EXPECT_GT(cpu, 0.2);

  // QEMU is gone with its VM.
  std::vector<int> left;
  for (int i = 0; i < 50; i++) {
    left = processes_mentioning(s.root_path("guest"));
    if (left.empty()) break;
    usleep(100000);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the guest are still running";
}

// A job script that fails without writing the completion trigger: the guest's /init runs it
// through `gk-guest run`, which writes the trigger with the script's exit status before the
// VM powers off. Without the trigger, a job without a job_duration would end as a success.
TEST(RealGuest, AJobScriptThatFailsEndsTheJobAsAFailure) {
  Scenario s;
  std::string job = s.root_path("job.sh"), conf = s.root_path("gk-guest.conf");
  write_file(job, "#!/bin/sh\necho working\nexit 3\n");
  write_file(conf, "completion_file=finished\n");
  std::string why = build_guest(s.root_path("guest"), job, conf);
  if (!why.empty() && getenv("GK_REAL_GUEST_REQUIRED")) FAIL() << "no real guest: " << why;
  if (!why.empty()) GTEST_SKIP() << "no real guest here: " << why;

  s.job(
      "<enable_shared_directory/>\n<memory_size_mb>128</memory_size_mb>\n"
      "<completion_trigger_file>finished</completion_trigger_file>");
  s.vbox("real_guest " + s.root_path("guest"));
  s.run();
  EXPECT_EQ(s.exit_status(), 1);
  EXPECT_TRUE(s.logged("VM Completion Message: /job ended with status 3."));
  EXPECT_FALSE(s.logged("Virtual machine exited."));
}

}  // namespace
}  // namespace e2e
