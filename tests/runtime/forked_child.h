// Test helpers for code with process-wide effects (redirected standard
// streams, signal handlers, one-time initialisation): a temporary directory,
// and a function run in a forked child process inside it.
#ifndef GK_TESTS_RUNTIME_FORKED_CHILD_H
#define GK_TESTS_RUNTIME_FORKED_CHILD_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace forked_child {

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/gkrtXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Runs `fn` in a forked child whose working directory is `dir` and whose
// standard output and error go to "console_out.txt" and "console_err.txt"
// there; the child ends with fn's result as its exit status, without exit
// handlers. Returns the raw wait status (-1 when the fork failed).
template <class Fn>
int run_in_child(const std::string& dir, Fn fn) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    if (!freopen("console_out.txt", "w", stdout)) _exit(121);
    if (!freopen("console_err.txt", "w", stderr)) _exit(122);
    int r = fn();
    fflush(stdout);
    fflush(stderr);
    _exit(r);
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : status;
}

}  // namespace forked_child

#endif  // GK_TESTS_RUNTIME_FORKED_CHILD_H
