// A client played on the run's clock, for tests of the driver's phases in a
// slot fixture (runtime_state_fixture.h): the clock moves only when the
// driver sleeps, and for every 0.1 s slept the runtime's timer tick runs and
// the client does what a client does with the shared block: it takes each
// status message, and at its pace the trickle-up channel's notice, reading
// "trickle_up.xml" when it takes the notice (not before; then it removes
// it) and answering each
// upload request ("quarn_ufs_" file and the trickle-down notice).
#ifndef GK_TESTS_DRIVER_CLIENT_PLAY_H
#define GK_TESTS_DRIVER_CLIENT_PLAY_H

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "support/filesys.h"
#include "testkit/manual_env.h"
#include "testkit/testkit.h"

class ClientPlay : public testkit::ManualEnv {
 public:
  // How the client takes trickle-up notices.
  enum Pace {
    kAtOnce,     // at the tick it sees one
    kEvery,      // one every `every` seconds
    kBusyUntil,  // none before `busy_until` on the clock (mono), then at once
    kSilent,     // none (it still takes the status messages)
  };
  explicit ClientPlay(SHARED_MEM& mem) : mem_(mem) {}

  Pace pace = kAtOnce;
  double every = 0;
  double busy_until = 0;
  int upload_result = 0;  // the result written for each upload request
  // Called before each 0.1 s step; a test that plays a kill ends the
  // process there.
  std::function<void()> before_step;

  // When set, each trickle taken is also appended there, followed by "|"
  // (a record that outlives a process the test kills).
  std::string record_path;

  std::vector<std::string> trickles;  // "trickle_up.xml" at each notice taken
  std::vector<std::string> uploads;   // the upload requests answered, by name
  std::string last_status;            // the last status message taken

  void sleep(double seconds) override {
    double left = seconds;
    do {
      if (before_step) before_step();
      testkit::ManualEnv::sleep(left < kStep ? left : kStep);
      step();
      left -= kStep;
    } while (left > 1e-9);
  }

 private:
  static constexpr double kStep = 0.1;

  bool may_take() const {
    switch (pace) {
      case kAtOnce:
        return true;
      case kEvery:
        return mono >= last_take_ + every;
      case kBusyUntil:
        return mono >= busy_until;
      case kSilent:
        return false;
    }
    return false;
  }

  void step() {
    quarn_rt::timer_tick();
    char msg[MSG_CHANNEL_SIZE];
    if (mem_.app_status.get_msg(msg)) last_status = msg;
    if (!mem_.trickle_up.has_msg() || !may_take()) return;
    mem_.trickle_up.get_msg(msg);
    last_take_ = mono;
    const std::string text = msg;
    // A notice whose file is gone (taken at an earlier notice) brings nothing.
    if (text.find("<have_new_trickle_up/>") != std::string::npos &&
        access("trickle_up.xml", F_OK) == 0) {
      trickles.push_back(testkit::read_file("trickle_up.xml"));
      if (!record_path.empty()) append_record(trickles.back() + "|");
      unlink("trickle_up.xml");
    }
    if (text.find("<have_new_upload_file/>") != std::string::npos) answer_uploads();
  }

  void append_record(const std::string& text) const {
    FILE* f = fopen(record_path.c_str(), "a");
    if (!f) return;
    fputs(text.c_str(), f);
    fclose(f);
  }

  void answer_uploads() {
    DirScanner scanner(".");
    std::string name;
    const std::string prefix = "quarn_ufr_";
    bool answered = false;
    while (scanner.scan(name)) {
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string logical = name.substr(prefix.size());
      testkit::write_file("quarn_ufs_" + logical,
                          "<status>" + std::to_string(upload_result) + "</status>\n");
      unlink(name.c_str());
      uploads.push_back(logical);
      answered = true;
    }
    if (answered) mem_.trickle_down.send_msg("<upload_file_status/>");
  }

  SHARED_MEM& mem_;
  double last_take_ = -1e9;
};

#endif  // GK_TESTS_DRIVER_CLIENT_PLAY_H
