// The two records that the runtime shares with its callers: the duties the
// caller chooses at start-up (QUARN_OPTIONS) and what the client has asked for
// (QUARN_STATUS). The public interface (runtime/quarn_api.h) and the runtime's
// own state (runtime/runtime_state.h) both build on them.
#ifndef GK_RUNTIME_QUARN_STATUS_H
#define GK_RUNTIME_QUARN_STATUS_H

#include <atomic>

// The caller's choice of runtime duties; each field is a flag (0 off, else on).
// A plain record: callers zero it (memset or `= {}`) and switch on what they need.
struct QUARN_OPTIONS {
  int slot_owner;               // take/release "quarn_lockfile"; write "quarn_finish_called"
  int watch_client;             // serve the heartbeat channel and watch the client's liveness
  int accept_control_messages;  // read the process-control channel
  int auto_status_reports;      // the timer thread sends status once a second
  int act_on_control;           // suspend/quit/abort the process itself (else flags only)
  int manage_descendants;       // descendants follow suspend/resume/terminate
};

// What the client has asked for. Written by the timer thread (the driver
// clears reread_app_info), read by the driver without a lock: every field is
// atomic, so plain reads and writes are safe from either thread (a change may
// be seen one tick late). Copying takes each field on its own, not a snapshot
// of all of them at one instant.
struct QUARN_STATUS {
  std::atomic<int> no_heartbeat{0};       // the client is considered gone
  std::atomic<int> suspended{0};          // suspended and not yet resumed
  std::atomic<int> quit_request{0};       // the client asked the job to quit
  std::atomic<int> reread_app_info{0};    // re-read "init_data.xml"; the driver clears it after
  std::atomic<int> abort_request{0};      // the client asked the job to abort
  std::atomic<double> wss{0};             // working-set size last reported by the client
  std::atomic<double> max_wss{0};         // maximum working-set size last reported by the client
  std::atomic<int> network_suspended{0};  // the client has suspended network activity

  QUARN_STATUS() = default;
  QUARN_STATUS(const QUARN_STATUS& other) { *this = other; }
  QUARN_STATUS& operator=(const QUARN_STATUS& other);
};

#endif  // GK_RUNTIME_QUARN_STATUS_H
