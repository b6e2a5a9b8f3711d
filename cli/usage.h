// The options that a person types at a terminal and the client never
// passes: --help, --version, --check-job and --explain (and -h, -V). They are answered before the
// runtime starts, so they neither wait for the slot lock nor write a file
// in the directory they run in. Main thread.
#ifndef GK_CLI_USAGE_H
#define GK_CLI_USAGE_H

#include <cstdio>

// Prints the usage, every option one line each.
void print_usage(FILE* out);

// When the command line holds --help (-h), --version (-V), --check-job or
// --explain, answers it (the usage or the version on standard output, the
// job check, the explanation) and returns the exit status: 0, or for
// --check-job and --explain 1 (errors found, no ending) or 2 (a usage
// error). A misspelling of one of them (another case, one dash, a value
// after '=') is refused on standard error with status 2. Returns -1 when it
// holds none of these: the job is to run.
int answer_terminal_options(int argc, char** argv);

#endif  // GK_CLI_USAGE_H
