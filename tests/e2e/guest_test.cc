// What the guest hands to the client through the shared folder — trickles
// and intermediate uploads — the addresses published for the VM, and the
// names and links with which a guest could reach outside its folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "scenario.h"
#include "support/md5.h"

namespace e2e {
namespace {

const char* const kJob =
    "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n";

TEST(Guest, TrickleTriggersUploadsAndPeriodicTrickles) {
  Scenario s;
  s.job(std::string(kJob) +
        "<trickle_trigger_file>trickle_a</trickle_trigger_file>\n"
        "<trickle_trigger_file>trickle_b</trickle_trigger_file>\n"
        "<intermediate_upload_file>result.dat</intermediate_upload_file>");
  // Both triggers are there at the same scan; each reaches the client.
  s.vbox(
      "at 2 file trickle_a hello\\n\n"
      "at 2 file trickle_b world\\n\n"
      "at 2 file result.dat partial results\\n\n"
      "at 40 file done 0\\n0\\n");
  s.run({}, {"--trickle", "6"});
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(s.has_event("trickle_up_file", "<variety>trickle_a</variety>\nhello\n"));
  EXPECT_TRUE(s.has_event("trickle_up_file", "<variety>trickle_b</variety>\nworld\n"));
  EXPECT_FALSE(s.slot_has("shared/trickle_a"));
  EXPECT_FALSE(s.slot_has("shared/trickle_b"));
  EXPECT_TRUE(s.has_event("upload", "result.dat 0"));
  EXPECT_TRUE(s.logged("Intermediate file uploaded. (result.dat)"));
  EXPECT_TRUE(s.slot_has("shared/result.dat"));
  EXPECT_TRUE(s.logged("Feature: Enabling trickle-ups (Interval: 6.000000)"));
  EXPECT_TRUE(s.has_event("trickle_up_file", "<variety>cpu_time</variety>\n<cpu_time>"));
}

// A guest that sends trickles and completes within the ten seconds between two scans of the
// trickle triggers: each trickle still reaches the client.
TEST(Guest, TricklesWrittenJustBeforeCompletionAreSent) {
  Scenario s;
  s.job(std::string(kJob) +
        "<trickle_trigger_file>last_words</trickle_trigger_file>\n"
        "<trickle_trigger_file>stats</trickle_trigger_file>");
  s.vbox("at 2 file last_words goodbye\\n\nat 2 file stats 42\\n\nat 3 file done 0\\n0\\n");
  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(s.has_event("trickle_up_file", "<variety>last_words</variety>\ngoodbye\n"));
  EXPECT_TRUE(s.has_event("trickle_up_file", "<variety>stats</variety>\n42\n"));
  EXPECT_FALSE(s.slot_has("shared/stats"));
}

// A guest that leaves trickles and an upload just before the job ends by
// job_duration or by its VM's own power-off: all of it reaches the client
// before the job finishes.
TEST(Guest, WhatTheGuestLeftReachesTheClientHoweverTheJobEnds) {
  const struct {
    const char* name;
    const char* job;
    const char* end;
  } cases[] = {
      {"job duration", "<job_duration>6</job_duration>\n", ""},
      {"power-off", "", "at 4 poweroff\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.job(std::string("<enable_shared_directory/>\n") + c.job +
          "<trickle_trigger_file>t1</trickle_trigger_file>\n"
          "<trickle_trigger_file>t2</trickle_trigger_file>\n"
          "<trickle_trigger_file>t3</trickle_trigger_file>\n"
          "<intermediate_upload_file>part.dat</intermediate_upload_file>");
    s.vbox(std::string("at 3.5 file t1 one\\n\nat 3.5 file t2 two\\n\nat 3.5 file t3 three\\n\n"
                       "at 3.5 file part.dat partial\\n\n") +
           c.end);
    s.run();
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_TRUE(s.has_event("trickle_up_file", "<variety>t1</variety>\none\n"));
    EXPECT_TRUE(s.has_event("trickle_up_file", "<variety>t2</variety>\ntwo\n"));
    EXPECT_TRUE(s.has_event("trickle_up_file", "<variety>t3</variety>\nthree\n"));
    EXPECT_TRUE(s.has_event("upload", "part.dat 0"));
    EXPECT_TRUE(s.logged("Intermediate file uploaded. (part.dat)"));
    EXPECT_EQ(s.event("finish_called"), "0\n");
  }
}

TEST(Guest, WebApplicationAndRemoteDesktopAddressesArePublished) {
  Scenario s;
  s.job(std::string(kJob) +
        "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<enable_remotedesktop/>");
  s.vbox("extpack old\nat 4 file done 0\\n0\\n");
  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(s.has_event("graphics", "<web_graphics_url>http://localhost:"));
  EXPECT_TRUE(s.has_event("graphics", "<remote_desktop_addr>localhost:"));
  EXPECT_TRUE(s.logged("Detected: Web Application Enabled (http://localhost:"));
  EXPECT_TRUE(s.logged("Detected: Remote Desktop Enabled (localhost:"));
  EXPECT_TRUE(s.slot_has("vbox_remote_desktop.xml"));
}

TEST(Guest, LumoJobGetsItsContextOnTheFloppyAndEndsAtItsDuration) {
  Scenario s;
  s.job(std::string(kJob) +
        "<enable_floppyio/>\n<enable_lumo_dataformat/>\n"
        "<job_duration>4</job_duration>");
  s.run({"--set", "user_name=Ada", "--set", "authenticator=k3y", "--set", "host_total_credit=0.5"});
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.event("finish_called"), "0\n");
  EXPECT_EQ(s.read_slot("output"), "Work Unit completed!\n");
  std::string vm = "quarn_" + md5_string(std::string("e2e_job_1_0")).substr(0, 16);
  EXPECT_EQ(read_file(s.root_path("vbox/standin_floppy_" + vm + ".txt")),
            "QUARN_USERNAME=Ada\nQUARN_AUTHENTICATOR=k3y\nQUARN_USERID=12\nQUARN_HOSTID=34\n"
            "QUARN_USER_TOTAL_CREDIT=0\nQUARN_HOST_TOTAL_CREDIT=0.5\n");
  // Elapsed time is reported as progress towards the job's duration.
  EXPECT_TRUE(s.has_event("status", "<fraction_done>5.000000e-01</fraction_done>"));
}

TEST(Guest, NamesAndLinksLeadingOutOfSharedAreRefused) {
  Scenario s;
  write_file(s.root_path("secret"), "TOPSECRET\n");
  s.write_slot("done", "1\n1\nfake\n");  // where "../done" would lead
  s.write_slot("keep.txt", "slot file\n");
  ASSERT_EQ(mkdir(s.slot_path("shared").c_str(), 0700), 0);
  ASSERT_EQ(symlink(s.root_path("secret").c_str(), s.slot_path("shared/link_t").c_str()), 0);
  ASSERT_EQ(symlink(s.root_path("secret").c_str(), s.slot_path("shared/copied").c_str()), 0);
  s.write_slot("copied", "would overwrite the secret\n");
  s.job(
      "<enable_shared_directory/>\n"
      "<completion_trigger_file>../done</completion_trigger_file>\n"
      "<copy_to_shared>../../secret</copy_to_shared>\n"
      "<copy_to_shared>copied</copy_to_shared>\n"
      "<copy_to_shared>keep.txt</copy_to_shared>\n"
      "<trickle_trigger_file>link_t</trickle_trigger_file>");
  s.vbox("at 16 poweroff");
  s.run();
  // The job ends when the VM does, not through the refused trigger.
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(s.logged("Virtual machine exited."));
  EXPECT_TRUE(s.logged("Ignoring completion trigger file '../done'"));
  EXPECT_TRUE(s.logged("Ignoring copy_to_shared file '../../secret'"));
  EXPECT_TRUE(s.logged("'shared/link_t' is a symbolic link"));
  EXPECT_EQ(read_file(s.root_path("secret")), "TOPSECRET\n");
  EXPECT_FALSE(s.has_event("trickle_up_file", "TOPSECRET"));
  EXPECT_FALSE(s.slot_has("shared/link_t"));
  EXPECT_EQ(s.read_slot("shared/keep.txt"), "slot file\n");
  EXPECT_TRUE(s.slot_has("done"));
}

// A hostile guest puts things that are not regular files where its triggers
// and progress file should be: a FIFO (whose opening would block for good),
// a directory (whose deletion would be retried at every scan) and a socket;
// and a sparse trickle file of 1 GiB. None of them blocks the program, ends
// the job or reaches the client; each refusal is logged once, and the job
// ends when the VM does.
TEST(Guest, FilesThatAreNotRegularOrTooLargeAreRefused) {
  Scenario s;
  ASSERT_EQ(mkdir(s.slot_path("shared").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(s.slot_path("shared/done").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(s.slot_path("shared/later").c_str(), 0700), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sock = s.slot_path("shared/progress");
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
  s.write_slot("shared/huge", "");
  ASSERT_EQ(truncate(s.slot_path("shared/huge").c_str(), 1L << 30), 0);
  s.job(
      "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n"
      "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
      "<fraction_done_filename>progress</fraction_done_filename>\n"
      "<trickle_trigger_file>huge</trickle_trigger_file>\n"
      "<trickle_trigger_file>small</trickle_trigger_file>");
  s.vbox("at 2 file small hello\\n\nat 25 poweroff");
  s.run();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(s.logged("Virtual machine exited."));
  EXPECT_FALSE(s.logged("VM Completion File Detected."));
  EXPECT_FALSE(s.logged("VM Temporary Exit File Detected."));
  for (const char* name : {"done", "later", "progress"}) {
    SCOPED_TRACE(name);
    std::string line = std::string("'shared/") + name + "' is not a regular file";
    std::string log = s.log();
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    // Logged once; the run's end adds one line with the count of repeats.
    size_t again = log.find(line, at + 1);
    if (again != std::string::npos) {
      std::string rest = log.substr(again, log.find('\n', again) - again);
      EXPECT_NE(rest.find(" more times)"), std::string::npos) << log;
      EXPECT_EQ(log.find(line, again + 1), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(s.logged("trickle trigger file huge holds more than 65536 bytes; it is not sent."));
  EXPECT_FALSE(s.slot_has("shared/huge"));
  EXPECT_TRUE(s.slot_has("shared/later"));
  EXPECT_FALSE(s.has_event("trickle_up_file", "<variety>huge</variety>"));
  EXPECT_TRUE(s.has_event("trickle_up_file", "<variety>small</variety>\nhello\n"));
  // The progress file never counted: the client was told the no-file value.
  EXPECT_TRUE(s.has_event("status", "<fraction_done>1.000000e-03</fraction_done>"));
}

}  // namespace
}  // namespace e2e
