// Running one VBoxManage command without a shell.
//
// A command is an argument vector (handed to the program as it is, so a VM
// name, path or description that holds blanks, quotes, ";" or "$(...)" stays
// one argument and is never interpreted) together with the text by which the
// command is logged and traced. The text keeps VirtualBox's usual command-line
// form, with the values written in place, e.g.
//     modifyvm "job vm" --memory 2048
//
// The retrying entry point that the VM handle uses is VBM_RUNNER::vbm_popen
// (hypervisor/vbm_runner.h).
#ifndef GK_HYPERVISOR_COMMAND_RUNNER_H
#define GK_HYPERVISOR_COMMAND_RUNNER_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "support/error_numbers.h"

// VirtualBox result codes with a meaning of their own to the program.
// Another process holds the VM's session lock (VBOX_E_INVALID_OBJECT_STATE).
const int VBOX_E_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
// The VirtualBox service could not be started or reached (CO_E_SERVER_EXEC_FAILURE).
const int VBOX_E_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
// The VirtualBox service stopped answering (RPC_S_SERVER_UNAVAILABLE).
const int VBOX_E_SERVICE_GONE = static_cast<int>(0x800706BAu);

// Result of a command ended early because the job is to stop (the client
// has gone or asked to quit or abort), and of the handle's operations that
// gave up for that reason or because a start never finished: the driver
// cleans up what needs it and exits temporarily.
const int RUN_NEEDS_CLEANUP = -1000;

// Result of a command that exited with a status other than 0 without
// printing a result code ("Machine 'x' is not currently running").
const int VBM_FAILED_WITHOUT_CODE = ERR_EXEC;

// Time limit of an ordinary command, in seconds. Starting a VM and the
// snapshot commands (take, list, delete, restore) have no ordinary limit
// (0); they are bounded only by kVbmOuterTimeLimit, which a healthy host
// never comes near.
const int kVbmTimeLimit = 45;
const int kVbmOuterTimeLimit = 600;

// Most bytes of a command's answer kept in memory (the rest is read and
// dropped, so the tool never blocks on a full pipe). No real answer comes
// near it; the largest, a state listing or a media list, has kilobytes.
const size_t kVbmOutputLimit = 64u << 20;

struct VBM_COMMAND {
  // Arguments after the program name (before vbm_popen runs it), or the full
  // argument vector starting with "VBoxManage" (after it ran).
  std::vector<std::string> args;
  // The command as it is written to the trace files and the error log.
  std::string text;
  // Seconds the command may run before its process group is killed;
  // 0 = no ordinary limit (kVbmOuterTimeLimit then applies).
  int time_limit = kVbmTimeLimit;
  // A text that makes an exit status other than 0 an ordinary answer rather
  // than a failure ("does not have any snapshots"); empty for none.
  std::string answer_on_failure;
};

// Builds a command from a template written exactly as the command is to be
// logged, with "{}" for each value. The arguments are the template's words:
// it is split at blanks outside double quotes, the double quotes are dropped
// (a quoted empty word "" gives an empty argument), and each value is put
// verbatim into the word where its "{}" stands, so a value is never split or
// unquoted. `text` is the template with the values in place. Missing values
// count as empty; extra values are ignored. Pure; thread-safe.
VBM_COMMAND vbm_command(const char* text_template, const std::vector<std::string>& values = {},
                        int time_limit = kVbmTimeLimit);

// How one run of a program ended.
struct VBM_PROCESS_RESULT {
  // 0 when it ran to the end; ERR_FOPEN when it could not be started;
  // ERR_TIMEOUT when its time ran out; RUN_NEEDS_CLEANUP when it was ended
  // because `should_abandon` said so.
  int result = 0;
  int error_number = 0;  // the system error number with ERR_FOPEN
  // Its exit status when it ran to the end (128 + the signal's number when
  // a signal ended it); -1 otherwise.
  int exit_status = -1;
  // Bytes it printed, also those beyond kVbmOutputLimit that were dropped.
  size_t output_size = 0;
};

// Runs `argv` (argv[0] is looked up on PATH) in a process group of its own,
// with /dev/null as standard input and LC_ALL=C and LANG=C added to the
// inherited environment, and collects its standard output and standard
// error together, byte for byte, into `output` (cleared first; at most
// kVbmOutputLimit bytes). Waits until the program has closed its output
// and exited, for at most `time_limit` seconds (0: kVbmOuterTimeLimit).
// While it runs, `should_abandon` (if given) is asked about ten times a
// second. When the time runs out or `should_abandon` answers true, the whole
// process group is killed and reaped, and `output` holds what was printed
// until then. Main thread only (it reaps its own child); not
// async-signal-safe.
VBM_PROCESS_RESULT vbm_run_process(const std::vector<std::string>& argv, std::string& output,
                                   int time_limit,
                                   const std::function<bool()>& should_abandon = nullptr);

// The result code printed in a VBoxManage answer: the hexadecimal number
// after "(0x" (up to the next ")", at most eight digits) on the first
// "code NAME (0x...)" detail (also "Code NAME"), else after the first "(0x"
// anywhere; 0 when there is none; 0x800706BA whenever the text mentions
// "RPC_S_SERVER_UNAVAILABLE". Pure; thread-safe.
int vbm_result_code(const std::string& output);

// The result of one attempt of `command`: a run that did not reach its end
// keeps its code (unless the answer so far says the service is unreachable,
// or it was abandoned); otherwise the answer's code, or
// VBM_FAILED_WITHOUT_CODE when the exit status is not 0 and the answer
// holds no code and not the command's answer_on_failure. Pure.
int vbm_command_result(const VBM_COMMAND& command, const VBM_PROCESS_RESULT& run,
                       const std::string& output);

#endif  // GK_HYPERVISOR_COMMAND_RUNNER_H
