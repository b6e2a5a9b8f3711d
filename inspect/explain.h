// `guestkeeper --explain [SLOT_DIR | FILE]`: reads a finished job's log
// ("stderr.txt") and, in a slot, its end records ("quarn_finish_called",
// "quarn_temporary_exit") and the VM's log ("<vm>/Logs/VBox.log"), and says
// in a few lines how the job ended, the log lines that show why, the
// matching row of the troubleshooting table (docs/troubleshooting.md) and
// what to do. A FILE that holds no line of guestkeeper's is read as a
// VirtualBox log. Reads only, through the reader for files someone else
// wrote (regular files only, never blocking, size-capped). Main thread; no
// runtime.
#ifndef GK_INSPECT_EXPLAIN_H
#define GK_INSPECT_EXPLAIN_H

#include <cstdio>
#include <string>
#include <vector>

// What a job's files hold, as --explain reads them.
struct EXPLAIN_INPUT {
  std::string log;  // the job's log; empty when there is none
  bool log_cut = false;  // only the end of a longer log was read
  bool have_finish_record = false;
  std::string finish_record;  // "quarn_finish_called"
  bool have_temporary_record = false;
  std::string temporary_record;  // "quarn_temporary_exit"
  std::string vm_log;            // VirtualBox's log of the job's VM; may be empty
  std::string vm_log_name;       // where it was read, for the report
  std::string job_file;           // "vbox_job.xml" of the slot; empty when none
  std::string checkpoint_record;  // "vbox_checkpoint.xml" of the slot; empty when none
};

// How the job ended, and why.
struct EXPLANATION {
  // TIME_USED_UP: status 197, the start found the job's time used up (the
  // slot's records show an elapsed time past job_duration, and the log's
  // last run no ending).
  enum ENDING { FINAL, TEMPORARY, TIME_USED_UP, NONE } ending = NONE;
  int code = 0;                 // FINAL: the code passed to quarn_finish
  bool have_delay = false;      // TEMPORARY: its delay and reason are known (record or log line)
  int delay = 0;                // TEMPORARY with have_delay: its delay
  std::string reason;           // TEMPORARY with have_delay: its reason (may be empty)
  double job_duration = 0;      // TIME_USED_UP: from "vbox_job.xml"
  double elapsed_time = 0;      // TIME_USED_UP: from "vbox_checkpoint.xml"
  std::string source;           // where the ending was read ("quarn_finish_called", ...)
  bool log_cut = false;         // as in EXPLAIN_INPUT
  int runs = 0;                 // starts in the log
  int run_line = 0;             // line number of the last start (1-based; 0: none)
  const char* row = nullptr;    // the troubleshooting row's "how it ends"; null: none
  const char* cause = nullptr;  // its likely cause
  const char* todo = nullptr;   // and what to do
  std::vector<std::string> evidence;  // "line N: text" of the log, and VM log findings
};

// Explains the job from its files' contents (no file is read here).
EXPLANATION explain_job(const EXPLAIN_INPUT& input);

// Prints `e` as a few lines to `out`.
void print_explanation(const EXPLANATION& e, FILE* out);

// The whole command: --explain [SLOT_DIR | FILE] on the command line (default
// the current directory; any further argument is a usage error). Returns 0
// when it could say how the job ended (or, for a VirtualBox log, read it), 1
// when the log cannot be read or shows no ending, 2 for a usage error.
int explain_command(int argc, char** argv, FILE* out = stdout);

#endif  // GK_INSPECT_EXPLAIN_H
