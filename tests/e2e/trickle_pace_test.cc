// The guest's trickles as a queue in the shared folder: a backlog written at
// once reaches the client whole, in list order, each once, at the pace at
// which the client takes its notices. Each scenario runs on the fast clock;
// the job completes once the client has taken every trickle (the test writes
// the completion trigger then), so that nothing hangs on how fast the
// program runs under load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "scenario.h"

namespace e2e {
namespace {

std::string trickle_name(int i) {
  char name[16];
  snprintf(name, sizeof(name), "t%02d", i);
  return name;
}

// A job with `count` trickle triggers, all written by the guest at once at
// two seconds of guest time, and `extra` elements and guest lines.
void backlog_job(Scenario& s, int count, const std::string& extra_job = "",
                 const std::string& extra_guest = "") {
  std::string job = "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n" + extra_job;
  std::string guest = extra_guest;
  for (int i = 0; i < count; i++) {
    job += "<trickle_trigger_file>" + trickle_name(i) + "</trickle_trigger_file>\n";
    guest += "at 2 file " + trickle_name(i) + " trickle number " + std::to_string(i) + "\\n\n";
  }
  s.job(job);
  s.vbox(guest);
  s.fast_clock();
}

// Runs the job; once every trigger file is gone from "shared", the client
// has taken the last trickle away (and the log holds `logged`), the guest
// completes.
void run_until_taken(Scenario& s, int count, const std::vector<std::string>& client_args,
                     const std::string& logged = "") {
  std::atomic<bool> ran(false);
  std::thread guest([&] {
    bool written = false;
    for (int tries = 0; tries < 3000 && !ran; tries++) {  // at most five minutes
      bool left = s.slot_has("trickle_up.xml");
      for (int i = 0; i < count && !left; i++) left = s.slot_has("shared/" + trickle_name(i));
      written = written || s.slot_has("shared/" + trickle_name(count - 1));
      // Started, written by the guest, and all taken.
      if (written && !left && (logged.empty() || s.logged(logged))) break;
      usleep(100000);
    }
    if (!ran) s.write_slot("shared/done", "0\n0\n");
  });
  std::vector<std::string> args = {"--time-limit", "3000"};
  args.insert(args.end(), client_args.begin(), client_args.end());
  s.run(args);
  ran = true;
  guest.join();
}

// The trickles the client took, in the order it took them.
std::vector<std::string> taken(const Scenario& s) {
  std::vector<std::string> out;
  for (const Event& e : s.events()) {
    if (e.name == "trickle_up_file") out.push_back(e.text);
  }
  return out;
}

std::vector<std::string> expected(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    out.push_back("<variety>" + trickle_name(i) + "</variety>\ntrickle number " +
                  std::to_string(i) + "\n");
  }
  return out;
}

// Thirty trickles in a burst mid-run: all of them reach the client, in list
// order, each once, while the job runs on; so does an upload the client
// takes five seconds for, requested once.
TEST(TricklePace, ABurstMidRunReachesTheClientWhole) {
  Scenario s;
  backlog_job(s, 30, "<intermediate_upload_file>result.dat</intermediate_upload_file>\n",
              "at 2 file result.dat the result\\n\n");
  run_until_taken(s, 30, {"--upload-delay", "5"}, "Intermediate file uploaded. (result.dat)");
  EXPECT_EQ(s.exit_status(), 0) << s.log();
  EXPECT_EQ(taken(s), expected(30)) << s.log();
  EXPECT_EQ(s.event("upload"), "result.dat 0");
  int uploads = 0;
  for (const Event& e : s.events()) uploads += e.name == "upload";
  EXPECT_EQ(uploads, 1);
  EXPECT_TRUE(s.logged("Intermediate file uploaded. (result.dat)")) << s.log();
  EXPECT_TRUE(s.read_slot("vbox_uploads_done.txt").find(" result.dat\n") != std::string::npos);
  EXPECT_FALSE(s.has_event("trickle_up_missing"));
  EXPECT_FALSE(s.logged("quarn_send_trickle_up() failed")) << s.log();
}

// The same backlog for a client that takes each notice at once, one every
// three seconds, and one that is busy for the first forty seconds: each
// trickle once, in list order, none taken while the client is busy.
TEST(TricklePace, ABacklogGoesOutAtTheClientsPace) {
  struct Pace {
    const char* what;
    std::vector<std::string> client_args;
    double busy_until;
  } paces[] = {
      {"at once", {}, 0},
      {"one notice every 3 s", {"--take-notices-every", "3"}, 0},
      {"busy for 40 s", {"--busy-until", "40"}, 40},
  };
  for (const Pace& pace : paces) {
    SCOPED_TRACE(pace.what);
    Scenario s;
    backlog_job(s, 10);
    run_until_taken(s, 10, pace.client_args);
    EXPECT_EQ(s.exit_status(), 0) << s.log();
    EXPECT_EQ(taken(s), expected(10)) << s.log();
    for (const Event& e : s.events()) {
      if (e.name == "trickle_up") {
        EXPECT_GE(e.time, pace.busy_until);
      }
    }
    EXPECT_FALSE(s.has_event("trickle_up_missing"));
  }
}

}  // namespace
}  // namespace e2e
