// Running one VBoxManage command without a shell.
//
// A command is an argument vector (handed to the program as it is, so a VM
// name, path or description that holds blanks, quotes, ";" or "$(...)" stays
// one argument and is never interpreted) together with the text by which the
// command is logged and traced. The text keeps VirtualBox's usual command-line
// form, with the values written in place, e.g.
//     modifyvm "job vm" --memory 2048
//
// Typical use inside the VM handle (the retrying entry point is
// VBOX_BASE::vbm_popen in hypervisor/vbox_base.h):
//     VBM_COMMAND cmd = vbm_command("modifyvm \"{}\" --memory {} ",
//                                   {vm_name, std::to_string(mb)});
//     int rc = vbm_popen(cmd, output, "modifymem", true, true, true);
#ifndef GK_HYPERVISOR_COMMAND_RUNNER_H
#define GK_HYPERVISOR_COMMAND_RUNNER_H

#include <string>
#include <vector>

// Time limit of an ordinary command, in seconds. Starting a VM and the
// snapshot commands (take, list, delete, restore) run without a limit (0).
const int VBM_TIME_LIMIT = 45;

struct VBM_COMMAND {
  // Arguments after the program name (before vbm_popen runs it), or the full
  // argument vector starting with "VBoxManage" (after it ran).
  std::vector<std::string> args;
  // The command as it is written to the trace files and the error log.
  std::string text;
  // Seconds the command may run before its process group is killed; 0 = none.
  int time_limit = VBM_TIME_LIMIT;
};

// Builds a command from a template written exactly as the command is to be
// logged, with "{}" for each value. The arguments are the template's words:
// it is split at blanks outside double quotes, the double quotes are dropped
// (a quoted empty word "" gives an empty argument), and each value is put
// verbatim into the word where its "{}" stands, so a value is never split or
// unquoted. `text` is the template with the values in place. Missing values
// count as empty; extra values are ignored. Pure; thread-safe.
VBM_COMMAND vbm_command(const char* text_template, const std::vector<std::string>& values = {},
                        int time_limit = VBM_TIME_LIMIT);

// Runs `argv` (argv[0] is looked up on PATH) in a process group of its own,
// with /dev/null as standard input and LC_ALL=C and LANG=C added to the
// inherited environment, and collects
// its standard output and standard error together, byte for byte, into
// `output` (cleared first). Waits until the program has closed its output and
// exited. Its exit status is not used. Returns 0 when it ran to the end;
// -108 (ERR_FOPEN) when it could not be started (the system error number is
// then in `error_number`); -182 (ERR_TIMEOUT) when `time_limit` seconds (> 0)
// passed first: the whole process group is then killed and reaped, and
// `output` holds what was printed until then. Main thread only (it reaps
// its own child); not async-signal-safe.
int vbm_run_process(const std::vector<std::string>& argv, std::string& output, int time_limit,
                    int& error_number);

// The result code printed in a VBoxManage answer: the hexadecimal number after
// the first "(0x" (up to the next ")", at most eight digits), 0 when there is
// none; 0x800706BA whenever the text mentions "RPC_S_SERVER_UNAVAILABLE".
// Pure; thread-safe.
int vbm_result_code(const std::string& output);

#endif  // GK_HYPERVISOR_COMMAND_RUNNER_H
