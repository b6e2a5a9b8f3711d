// Helpers shared by the tests and the benchmarks: temporary directories that
// remove themselves, whole-file reads and writes, a scoped working directory
// and environment, child processes, and the client stand-in's record.
// Nothing here depends on a test framework. Main thread only.
#ifndef GK_TESTS_TESTKIT_TESTKIT_H
#define GK_TESTS_TESTKIT_TESTKIT_H

#include <errno.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testkit {

// ---- Files ----

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's content with `text`.
void write_file(const std::string& path, const std::string& text);
// The path names an existing entry (links followed).
bool file_exists(const std::string& path);
// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// ---- Directories and the process's surroundings ----

// A fresh directory "<$TMPDIR or /tmp>/<prefix>XXXXXX", removed with
// everything in it (write permission given back first) when the object goes.
// path() is empty when none could be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "gk_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` to file(name) and returns that path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// Makes `dir` the working directory for the object's lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

// A temporary directory that is the working directory for the object's
// lifetime (a slot directory whose files are read by plain names).
class SlotDir {
 public:
  explicit SlotDir(const std::string& prefix = "gk_slot_") : dir_(prefix), cd_(dir_.path()) {}
  bool ok() const { return !dir_.path().empty() && cd_.ok(); }
  const std::string& path() const { return dir_.path(); }
  // Files of the slot by their plain names.
  static void write(const std::string& name, const std::string& text) { write_file(name, text); }
  static std::string read(const std::string& name) { return read_file(name); }

 private:
  TempDir dir_;
  ScopedChdir cd_;
};

// Environment variables set or unset for the object's lifetime; each is
// given back its earlier value (or absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  struct Saved {
    std::string name;
    bool was_set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// ---- Child processes ----

// Starts `argv` (a path in argv[0]) in `dir` (unchanged when empty) with its
// output to /dev/null; the process ID, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir);
// Waits for `pid`; its exit status, or -1 when it did not exit normally.
int wait_exit(pid_t pid);
// spawn, then wait_exit.
int run(const std::vector<std::string>& argv, const std::string& dir);

// Forks a child whose working directory is `dir` and whose standard output
// and error go to "console_out.txt" and "console_err.txt" there, to run
// `fn`; the child ends with fn's result as its exit status, without exit
// handlers. The child's process ID, or -1 when the fork failed.
template <class Fn>
pid_t fork_child(const std::string& dir, Fn fn) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(120);
  if (!freopen("console_out.txt", "w", stdout)) _exit(121);
  if (!freopen("console_err.txt", "w", stderr)) _exit(122);
  int r = fn();
  fflush(stdout);
  fflush(stderr);
  _exit(r);
}

// Waits for the child `pid`, at most `seconds` when that is above 0: its
// raw wait status; -1 when there is none, or when it had to be killed
// (SIGKILL) because it did not end in time.
int wait_child(pid_t pid, double seconds = 0);

// Runs `fn` in a forked child (fork_child) and waits for it, for code with
// process-wide effects; with `seconds` above 0 a child that has not ended by
// then is killed, so that a hang fails the caller instead of blocking it.
// Returns the raw wait status, -1 when the fork failed or the child was
// killed.
template <class Fn>
int run_in_child(const std::string& dir, Fn fn, double seconds = 0) {
  return wait_child(fork_child(dir, fn), seconds);
}

// ---- The client stand-in's record ----

// One line of the record: "<seconds> <name>[ <text>]".
struct RecordEvent {
  double time = 0;  // seconds since the program's start
  std::string name;
  std::string text;  // as recorded: escapes left in
};
std::vector<RecordEvent> parse_record(const std::string& record);
// A recorded text with its escapes undone ("\n" a line feed again, "\xHH",
// "\\").
std::string unescape(const std::string& text);
// The texts (escapes left in) of every event called `name`, in order.
std::vector<std::string> events(const std::string& record, const std::string& name);

}  // namespace testkit

#endif  // GK_TESTS_TESTKIT_TESTKIT_H
