// runtime_probe: a small program linked with the runtime, run by the runtime
// tests under the client stand-in. It starts the runtime, does what its mode
// says, and writes what it observed to a log file, one line per observation.
//
//   runtime_probe LOG watch SECONDS       driver options; logs every change of
//                                         the status flags; finishes (0) on
//                                         quit, abort or loss of the client
//   runtime_probe LOG status              two explicit reports at once, then
//                                         one more once the client took them
//   runtime_probe LOG trickle             a trickle-up and an upload request;
//                                         waits for the upload's result
//   runtime_probe LOG finish STATUS [MSG [notice]]
//   runtime_probe LOG temp DELAY [REASON [notice]]
//   runtime_probe LOG hold                holds the slot until the file
//                                         "release" appears
//   runtime_probe LOG critical FRACTION   every duty on; a fraction done and
//                                         an open critical section until the
//                                         client asks to quit or abort
//   runtime_probe LOG obey                every duty on; runs until the runtime
//                                         itself ends the process
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/quarn_api.h"
#include "support/env.h"
#include "support/filesys.h"
#include "support/util.h"

namespace {

const char* log_path = nullptr;

void note(const char* format, ...) {
  FILE* f = fopen(log_path, "a");
  if (!f) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(f, format, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

// The Env of the start-up: the second attempt at the slot lock comes at
// once instead of after 35 s, and the wait asked for is logged. Shorter
// sleeps (the timer thread's ticks) are the system's.
class ShortLockWaitEnv : public Env {
 public:
  double now() override { return system_env().now(); }
  double wall_time() override { return system_env().wall_time(); }
  void sleep(double seconds) override {
    if (seconds < 10) {
      system_env().sleep(seconds);
      return;
    }
    note("lock_wait %g", seconds);
    system_env().sleep(0.1);
  }
};

ShortLockWaitEnv short_lock_wait;

void start_driver_runtime() {
  QUARN_OPTIONS opt;
  memset(&opt, 0, sizeof(opt));
  opt.slot_owner = 1;
  opt.watch_client = 1;
  opt.accept_control_messages = 1;
  install_env(&short_lock_wait);
  int r = quarn_init_options(&opt);
  install_env(nullptr);
  note("started %d standalone=%d", r, quarn_is_standalone());
}

std::string flags_text() {
  char buf[256];
  snprintf(buf, sizeof(buf),
           "flags suspended=%d quit=%d abort=%d no_heartbeat=%d reread=%d network_suspended=%d",
           quarn_status.suspended.load(), quarn_status.quit_request.load(),
           quarn_status.abort_request.load(), quarn_status.no_heartbeat.load(),
           quarn_status.reread_app_info.load(), quarn_status.network_suspended.load());
  return buf;
}

// Waits (bounded by `seconds`) until `done` holds; true if it did.
template <typename Pred>
bool wait_for(double seconds, Pred done) {
  double end = dtime() + seconds;
  while (!done()) {
    if (dtime() > end) return false;
    quarn_sleep(0.05);
  }
  return true;
}

int watch(double seconds) {
  start_driver_runtime();
  std::string last;
  wait_for(seconds, [&] {
    // These three stay set once set: read before the flags are logged, a
    // flag set in between is in the last line logged instead of missing.
    bool ends =
        quarn_status.quit_request || quarn_status.abort_request || quarn_status.no_heartbeat;
    std::string now = flags_text();
    if (now != last) {
      note("%s", now.c_str());
      last = now;
    }
    return ends;
  });
  quarn_finish(0);
  return 0;
}

int status() {
  start_driver_runtime();
  note("first %d", quarn_report_app_status_aux(1.5, 1.0, 0.25, 4321, 0, 2048));
  note("second %d", quarn_report_app_status(2.5, 1.0, 0.5));
  int r = -1;
  wait_for(20, [&] {
    r = quarn_report_app_status(3.5, 1.0, 0.75);
    return r == 0;
  });
  note("later %d", r);
  quarn_finish(0);
  return 0;
}

int trickle() {
  start_driver_runtime();
  note("trickle %d", quarn_send_trickle_up("probe_variety", "hello trickle"));
  std::string name = "result.dat";
  note("upload %d", quarn_upload_file(name));
  note("status_before %d", quarn_upload_status(name));
  wait_for(20, [&] { return quarn_upload_status(name) != -161; });
  note("status_after %d", quarn_upload_status(name));
  quarn_finish(0);
  return 0;
}

int hold() {
  start_driver_runtime();
  wait_for(60, [] { return quarn_file_exists("release"); });
  quarn_finish(0);
  return 0;
}

int critical(double fraction) {
  note("started %d standalone=%d", quarn_init(), quarn_is_standalone());
  quarn_fraction_done(fraction);
  quarn_begin_critical_section();
  bool asked = wait_for(60, [] { return quarn_status.quit_request || quarn_status.abort_request; });
  note("in_section %s", flags_text().c_str());
  if (!asked) quarn_finish(1);
  // Closing the section carries out the deferred request and ends the process.
  quarn_end_critical_section();
  note("still running");
  quarn_finish(2);
  return 0;
}

int obey() {
  note("started %d standalone=%d", quarn_init(), quarn_is_standalone());
  quarn_sleep(60);
  note("still running");
  quarn_finish(2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  log_path = argv[1];
  std::string mode = argv[2];
  if (mode == "watch" && argc > 3) return watch(atof(argv[3]));
  if (mode == "status") return status();
  if (mode == "trickle") return trickle();
  if (mode == "hold") return hold();
  if (mode == "critical" && argc > 3) return critical(atof(argv[3]));
  if (mode == "obey") return obey();
  if (mode == "finish" && argc > 3) {
    start_driver_runtime();
    quarn_finish_message(atoi(argv[3]), argc > 4 ? argv[4] : nullptr,
                         argc > 5 && strcmp(argv[5], "notice") == 0);
  }
  if (mode == "temp" && argc > 3) {
    start_driver_runtime();
    int r = quarn_temporary_exit(atoi(argv[3]), argc > 4 ? argv[4] : nullptr,
                                 argc > 5 && strcmp(argv[5], "notice") == 0);
    note("temp_failed %d", r);
    return 70;
  }
  return 64;
}
