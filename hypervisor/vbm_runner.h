// The VBoxManage runner of the VM handle: runs one command (see
// hypervisor/command_runner.h for how a command is built and run without a
// shell), retries the failures that are known to pass, explains them, logs
// the final failure, records every traced attempt in "vbox_trace.txt" and
// "vbox_replay.txt", and ends a running command when the job is to stop.
//
// Typical use inside the handle:
//     VBM_COMMAND cmd = vbm_command("modifyvm \"{}\" --memory {} ",
//                                   {vm_name, std::to_string(mb)});
//     int rc = runner_.vbm_popen(cmd, output, "modifymem", true, true, true);
//
// Retry pauses go through the installed Env (support/env.h). Main thread
// only; not thread-safe.
#ifndef GK_HYPERVISOR_VBM_RUNNER_H
#define GK_HYPERVISOR_VBM_RUNNER_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "hypervisor/command_runner.h"
#include "support/repeat_log.h"

// Most bytes of one command's output written into its trace record.
const size_t kVbmTraceOutputLimit = 64u << 10;

class VBM_RUNNER {
 public:
  // `stop_requested` says whether the job is to stop (by default: the
  // client has gone or asked to quit or abort). A command that is running
  // when it turns true is ended and gives RUN_NEEDS_CLEANUP; commands
  // started while it is true (the program's reaction: save, power off,
  // remove) run to their end.
  VBM_RUNNER();
  explicit VBM_RUNNER(std::function<bool()> stop_requested);

  // Runs `command` (arguments after the program name, see vbm_command) as
  // "VBoxManage -q ...", with retries: up to six attempts for the session
  // lock (0x80BB0007) and the unreachable service (0x80080005), pausing 1,
  // 2, 4, 8, 16 s, or for any failure when `retry_failures` (1 s each). Every
  // attempt is traced when `log_trace`. On final failure with `log_error`,
  // notes explaining the two known codes are appended to `output` and the
  // error is logged with `item`. Returns 0 or the last attempt's code (-108:
  // could not be started, -182: timed out, RUN_NEEDS_CLEANUP: ended because
  // the job is to stop, never retried). Afterwards `command` holds the full
  // command ("VBoxManage -q " in front of its text, args[0] the program).
  int vbm_popen(VBM_COMMAND& command, std::string& output, const char* item, bool log_error = true,
                bool retry_failures = true, bool log_trace = true);
  // The two common ways of running one command built from a template (see
  // vbm_command) whose answer is not needed. vbm_essential: logged on final
  // failure, retried, traced; vbm_optional: not logged, not retried, traced.
  // Both return vbm_popen's code.
  int vbm_essential(const std::string& text_template, const std::vector<std::string>& values,
                    const char* item);
  int vbm_optional(const std::string& text_template, const std::vector<std::string>& values,
                   const char* item);
  // One attempt of a full command: runs it and derives its result
  // (vbm_command_result), ending it early when `should_abandon` says so.
  static int vbm_popen_raw(VBM_COMMAND& command, std::string& output,
                           const std::function<bool()>& should_abandon = nullptr);
  // Appends a record to "vbox_trace.txt" and the command line to
  // "vbox_replay.txt" in the current directory; silently dropped when a
  // file cannot be opened. A record holds at most kVbmTraceOutputLimit
  // bytes of the output, followed by a note of how many were left out.
  static void vbm_trace(const std::string& command, const std::string& output, int result);
  static void vbm_replay(const std::string& command);

  // Commands run with log_trace: every command that may change the VM.
  unsigned long commands_sent() const { return commands_sent_; }

  // While on, no command (nor its retry pause) is ended because the job is
  // to stop: each runs to its end or its time limit. For a reaction that
  // must not be cut, the end-of-job clean-up.
  void set_run_to_end(bool on) { run_to_end_ = on; }

  // The failures of commands are counted: a query that fails at every pass
  // is explained in full once, its repeats counted by item and result (the
  // notes of vbm_popen_raw likewise, for all runners). Writes the counts
  // out; the owner calls it from time to time and at the end.
  void flush_counts();

 private:
  REPEAT_LOG errors_{64};
  std::function<bool()> stop_requested_;
  unsigned long commands_sent_ = 0;
  bool run_to_end_ = false;
};

#endif  // GK_HYPERVISOR_VBM_RUNNER_H
