/*
 * Small helpers for tests: files, temporary directories, scoped changes of directory and
 * environment, child processes and the parsing of event records. The scoped classes note the old
 * state when they make a change and put it back in their destructors. run() is spawn() followed by
 * wait_exit(), and events() filters what parse_record() returns.
 */
#include "testkit/testkit.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testkit {

std::string read_file(const std::string& path) {
  // A file that can't be opened reads as an empty string, so callers can't tell it from an empty
  // file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
  // The stream is a temporary that closes at the end of this statement, so the text is flushed
  // before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty entry: "a\nb\n" gives two lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // On failure path_ stays empty, which makes the destructor return at once.
  if (mkdtemp(&pattern[0])) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  // A test may have taken away write permission; removal needs it back.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The rights are added before the iterator steps into the directory. Symlinks are left out,
    // since fs::permissions would follow them and change a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The iterator visits only what is below path_, so the top directory needs its own call.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::string p = file(name);
  write_file(p, text);
  return p;
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  char buf[4096];
  if (getcwd(buf, sizeof buf)) old_ = buf;
  ok_ = !dir.empty() && chdir(dir.c_str()) == 0;
}

ScopedChdir::~ScopedChdir() {
  if (!old_.empty() && chdir(old_.c_str()) != 0) perror("chdir back");
}

ScopedEnv::~ScopedEnv() {
  // Newest first: if a name was set twice, the first saved entry, which holds the original value,
  // is restored last.
  for (auto v = saved_.rbegin(); v != saved_.rend(); ++v) {
    if (v->was_set) {
      setenv(v->name.c_str(), v->value.c_str(), 1);
    } else {
      unsetenv(v->name.c_str());
    }
  }
}

void ScopedEnv::save(const std::string& name) {
  const char* v = getenv(name.c_str());
  // was_set tells a variable that was empty from one that didn't exist.
  saved_.push_back({name, v != nullptr, v ? v : ""});
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  unsetenv(name.c_str());
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& dir) {
  pid_t pid = fork();
  // The parent leaves here with the child's ID, or -1 if the fork failed; the rest runs in the
  // child.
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

int wait_exit(pid_t pid) {
  int status = 0;
  // Covers a failed spawn: waitpid(-1) would wait for any child at all.
  if (pid <= 0) return -1;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return -1;
  // A child ended by a signal gives -1 here, not 128 plus the signal's number as in JobTree.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the raw wait status, so callers need WIFEXITED and its relatives. A limit of zero or
// less waits without end.
int wait_child(pid_t pid, double seconds) {
  if (pid <= 0) return -1;
  int status = 0;
  const double step = 0.02;
  // The time is the sum of the 0.02 s steps, not a clock reading: a limit of 1 second means about
  // 50 polls.
  for (double waited = 0; seconds <= 0 || waited < seconds; waited += step) {
    pid_t r = waitpid(pid, &status, seconds > 0 ? WNOHANG : 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0) usleep(static_cast<useconds_t>(step * 1e6));
  }
  // Past the limit the child is killed and then reaped, so no zombie stays behind.
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

int run(const std::vector<std::string>& argv, const std::string& dir) {
  return wait_exit(spawn(argv, dir));
}

std::vector<RecordEvent> parse_record(const std::string& record) {
  std::vector<RecordEvent> events;
  for (const std::string& line : lines_of(record)) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) continue;
    RecordEvent e;
    e.time = atof(line.substr(0, sp1).c_str());
    size_t sp2 = line.find(' ', sp1 + 1);
    // "2.5 start a b" gives time 2.5, name "start" and text "a b". Without a second space the name
    // runs to the end of the line and the text stays empty; a line with no space at all is
    // skipped.
    e.name = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    if (sp2 != std::string::npos) e.text = line.substr(sp2 + 1);
    events.push_back(e);
  }
  return events;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A lone backslash at the very end is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> events(const std::string& record, const std::string& name) {
  std::vector<std::string> out;
  for (const RecordEvent& e : parse_record(record)) {
    // The text is returned still escaped; unescape() is a separate step for the caller.
    if (e.name == name) out.push_back(e.text);
  }
  return out;
}

}  // namespace testkit
