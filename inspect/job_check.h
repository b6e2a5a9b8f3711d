// The job checker behind `guestkeeper --check-job`: reads a job file with
// the program's own reader and reports, one line each in the compiler style
// "FILE:LINE: error|warning: text", what the program would ignore, refuse
// or fail on when it runs the job. Main thread; writes nothing but its
// report.
#ifndef GK_INSPECT_JOB_CHECK_H
#define GK_INSPECT_JOB_CHECK_H

#include <cstdio>
#include <string>
#include <vector>

struct JOB_CHECK_OPTIONS {
  std::string file;     // the job file; when not given, the slot's "vbox_job.xml"
  // The slot to look for the job's files in; empty: none (and the job file
  // is "vbox_job.xml" in the current directory). In a slot whose job has
  // ended ("quarn_finish_called" there) the disks the end deletes are not
  // looked for.
  std::string slot;
  int vmimage = 0;      // --vmimage, as the client would pass it
  bool strict = false;  // warnings count as errors for the exit status
};

// At most this many findings of one kind are listed; the rest are counted.
constexpr int kMaxFindingsOfAKind = 20;

struct JOB_FINDING {
  int line;    // 0: about the file as a whole
  int column;  // 0: the line as a whole
  bool error;  // else a warning
  std::string text;
  // Further findings of this one's kind, past kMaxFindingsOfAKind, that are
  // not listed (set on the first of the kind).
  long more = 0;
};

// The job file `options` name: `file`, else "vbox_job.xml" in the slot.
std::string job_file_of(const JOB_CHECK_OPTIONS& options);

// Checks the job file of `options` and returns the findings in line order,
// kMaxFindingsOfAKind of each kind at most. The file is opened without
// blocking and read only when it is a regular file within the job file's
// size cap, as the program reads it. The reader's own log lines are kept
// off standard error meanwhile.
std::vector<JOB_FINDING> check_job(const JOB_CHECK_OPTIONS& options);
// The same on the job file's text, read as from `file` (the name findings
// about the slot's files use).
std::vector<JOB_FINDING> check_job_text(const std::string& text, const JOB_CHECK_OPTIONS& options);

// The whole command: reads --check-job [FILE], --slot DIR, --strict and
// --vmimage N from the command line (any other argument is a usage error),
// checks, prints the findings to `out` ("FILE:LINE:COLUMN: error|warning:
// text", a line for each kind whose further findings are only counted) and
// a summary. Returns 0 (clean, or
// only warnings without --strict), 1 (errors) or 2 (usage error, reported
// on standard error). Without --slot, the current directory is the slot
// when it holds "init_data.xml".
int check_job_command(int argc, char** argv, FILE* out = stdout);

#endif  // GK_INSPECT_JOB_CHECK_H
