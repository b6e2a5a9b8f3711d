// Helpers shared by the runtime tests: a temporary directory removed with
// everything in it, whole-file reads, and running a program to its end.
#ifndef GK_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H
#define GK_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rt_test {

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/gk_rt_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Changes into `dir` for the lifetime of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    if (!getcwd(old_, sizeof(old_))) old_[0] = 0;
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~ScopedChdir() {
    if (old_[0] && chdir(old_) != 0) perror("chdir back");
  }
  bool ok() const { return ok_; }

 private:
  char old_[PATH_MAX];
  bool ok_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Starts `argv` in `dir` (its output to /dev/null); the process ID, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& dir) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
  execv(args[0], args.data());
  _exit(127);
}

// Waits for `pid`; its exit status, or -1 when it did not exit normally.
inline int wait_exit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run(const std::vector<std::string>& argv, const std::string& dir) {
  return wait_exit(spawn(argv, dir));
}

// The lines of `text`.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// The event texts of one kind from a stand-in record ("<t> <event> <text>").
inline std::vector<std::string> events(const std::string& record, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(record)) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string rest = line.substr(sp + 1);
    if (rest == name) {
      out.push_back("");
    } else if (rest.compare(0, name.size() + 1, name + " ") == 0) {
      out.push_back(rest.substr(name.size() + 1));
    }
  }
  return out;
}

}  // namespace rt_test

#endif  // GK_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H
