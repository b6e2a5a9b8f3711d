// One job under the stand-in client: the program started in the slot
// directory, served every 0.1 s through the shared block and the slot files
// until it ends or the time limit passes.
#ifndef GK_TOOLS_STANDIN_CLIENT_SESSION_H
#define GK_TOOLS_STANDIN_CLIENT_SESSION_H

#include <string>
#include <vector>

#include "tools/standin_client/client_block.h"
#include "tools/standin_client/record.h"

// A message due at a time after the program's start.
struct TimedAction {
  double at;         // seconds after the start
  std::string what;  // as given after "T:" on the command line
};

struct SessionConfig {
  std::string slot;                  // the slot directory (absolute)
  std::vector<std::string> argv;     // the program and its arguments
  std::vector<TimedAction> actions;  // in the order given
  bool dead = false;                 // send no heartbeats
  bool ignore_sigchld = false;       // start the program with SIGCHLD ignored
  std::string heartbeat = "<heartbeat/>";
  double take_status_after = 0;
  // When not negative, the actions' times count from the first status message whose
  // fraction_done is at least this, instead of from the program's start.
  double clock_fraction = -1;
  // When not empty, the actions' times count from the first tick at which the program's
  // error log ("stderr.txt" in the slot) holds this text.
  std::string clock_log;
  // When not empty, the actions' times count from the first tick at which this slot file
  // is gone.
  std::string clock_gone;
  int upload_result = 0;
  // Seconds from an upload request's notice to its status file.
  double upload_delay = 0;
  // The client's pace on the trickle-up channel: at most one notice taken every
  // notice_interval seconds (0: each at once), and none before busy_until seconds on the
  // actions' clock (nor while that clock waits for its mark).
  double notice_interval = 0;
  double busy_until = 0;
  double time_limit = 600;
};

// Runs the program and serves it through `block`, the mapped shared block.
// Returns the stand-in's exit status (see README.md). Ends early, killing the
// program's process group, when *stop_requested becomes non-zero.
int run_session(const SessionConfig& cfg, standin::ClientBlock& block, EventRecord& record,
                volatile int* stop_requested);

#endif  // GK_TOOLS_STANDIN_CLIENT_SESSION_H
