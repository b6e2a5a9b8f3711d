// --help, --version and --check-job through the real program, in an empty
// directory: each answers on standard output and leaves the directory as it
// was (no slot lock, no log, no runtime files).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/slot_dir.h"

namespace {

// Runs the built guestkeeper binary through the shell with one set of options at a time and
// compares its exit status and a fragment of its output with a table. Both tests create a SlotDir
// first and stop if it is not ok. After each table run, entries() lists the current directory,
// which must still be empty.
struct PROGRAM_RUN {
  // Stays -1 when popen fails or the program dies by a signal; no case expects -1, so either one
  // fails the status check.
  int status = -1;
  std::string output;
};

PROGRAM_RUN run_program(const std::string& args) {
  PROGRAM_RUN r;
  // The arguments are left unquoted so that the shell splits them: "--trickle 60 --help" arrives
  // as three words. Standard error is merged in because the refusals are searched for in the same
  // string. With exec the program replaces the shell, so pclose reports the program's own end.
  std::string command = std::string("exec '") + GK_GUESTKEEPER_BIN + "' " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) r.output += buf;
  int w = pclose(p);
  if (WIFEXITED(w)) r.status = WEXITSTATUS(w);
  return r;
}

// The iterator skips "." and ".." but not other dot files, so an empty result means nothing at all
// was left.
std::vector<std::string> entries() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(TerminalOptions, AnswerWithoutTouchingTheDirectory) {
  SlotDir dir;
  ASSERT_TRUE(dir.ok());
  const struct {
    const char* args;
    int status;
    const char* output_holds;
  } cases[] = {
      {"--help", 0, "  --check-job [FILE]   check a job file (default vbox_job.xml) and exit\n"},
      {"--trickle 60 --help", 0, "  --register_only      create and register the VM"},
      {"--version", 0, "guestkeeper 7.7.26180\n"},
      {"--check-job", 1, "vbox_job.xml: error: cannot open the job file"},
      {"--check-job job.xml --bogus", 2, "Try 'guestkeeper --help'."},
      {"-h", 0, "  -h, --help           print this help and exit\n"},
      {"--nthreads 2 -V", 0, "guestkeeper 7.7.26180\n"},
      // A person's misspelling is refused, never taken for a job to run.
      {"--Version", 2, "unknown option '--Version' (did you mean --version?)"},
      {"-v", 2, "(did you mean --version?)"},
      {"--trickle 60 -HELP", 2, "(did you mean --help?)"},
      {"--help=1", 2, "option '--help' takes nothing after '='"},
      {"-version=yes", 2, "option '--version' takes nothing after '='"},
      {"--check-job=vbox_job.xml", 2, "option '--check-job' takes nothing after '='"},
      {"--explain", 1, "cannot read the job's log ./stderr.txt"},
      {"--explain . more", 2, "--explain takes one SLOT_DIR or FILE, not 'more'"},
      {"--Explain", 2, "(did you mean --explain?)"},
      // Of several, --help goes first, then --version, --check-job, --explain.
      {"--check-job --help", 0, "  -h, --help           print this help and exit\n"},
      {"--explain --version", 0, "guestkeeper 7.7.26180\n"},
      {"--explain --check-job", 2, "--check-job does not take '--explain'"},
  };
  // The cases share one directory, so a file left by one also fails those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    PROGRAM_RUN r = run_program(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.output.find(c.output_holds), std::string::npos) << r.output;
    EXPECT_EQ(entries(), std::vector<std::string>());
  }
}

TEST(TerminalOptions, HelpNamesEveryOption) {
  SlotDir dir;
  ASSERT_TRUE(dir.ok());
  PROGRAM_RUN r = run_program("--help");
  for (const char* option :
       {"--trickle", "--nthreads", "--memory_size_mb", "--vmimage", "--register_only",
        "--check-job", "--slot", "--strict", "--explain", "--help", "-h,", "--version", "-V,"}) {
    // The spaces on both sides make the option match as a whole word, not as the start of a longer
    // one.
    EXPECT_NE(r.output.find(" " + std::string(option) + " "), std::string::npos) << option;
  }
}

}  // namespace
