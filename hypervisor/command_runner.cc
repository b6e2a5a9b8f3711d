// Shell-free VBoxManage runner: template splitting, process spawning with a
// time limit, and reading the result code from the answer.
#include "hypervisor/command_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/error_numbers.h"

extern char** environ;

VBM_COMMAND vbm_command(const char* text_template, const std::vector<std::string>& values,
                        int time_limit) {
  VBM_COMMAND cmd;
  cmd.time_limit = time_limit;
  if (!text_template) return cmd;

  std::string word;
  bool in_word = false;  // a word has begun (possibly an empty quoted one)
  bool quoted = false;   // inside double quotes
  size_t next_value = 0;
  for (const char* p = text_template; *p; ++p) {
    if (p[0] == '{' && p[1] == '}') {
      const std::string value = next_value < values.size() ? values[next_value] : std::string();
      ++next_value;
      word += value;
      cmd.text += value;
      in_word = true;
      ++p;
      continue;
    }
    cmd.text += *p;
    if (*p == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (*p == ' ' && !quoted) {
      if (in_word) cmd.args.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += *p;
      in_word = true;
    }
  }
  if (in_word) cmd.args.push_back(word);
  return cmd;
}

namespace {

// Seconds on a clock that does not jump with the wall clock.
double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The inherited environment with LC_ALL and LANG forced to "C", so that the
// tool's answers are in the untranslated form the parsers expect.
std::vector<std::string> c_locale_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (strncmp(*e, "LC_ALL=", 7) == 0 || strncmp(*e, "LANG=", 5) == 0) {
      continue;
    }
    env.push_back(*e);
  }
  env.push_back("LC_ALL=C");
  env.push_back("LANG=C");
  return env;
}

std::vector<char*> c_pointers(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  for (std::string& s : strings) ptrs.push_back(&s[0]);
  ptrs.push_back(nullptr);
  return ptrs;
}

// A started tool: its process (the leader of its own group) and the read
// end of the pipe that is its standard output and standard error.
struct RUNNING_TOOL {
  pid_t pid = -1;
  int output_fd = -1;
};

// The child's standard streams: output and errors into the pipe's write
// end, input from /dev/null (never the client's). The write end is placed
// first, so that it survives even when it is descriptor 0. 0 or an error
// number.
int add_stream_actions(posix_spawn_file_actions_t* actions, int write_fd) {
  int rc = posix_spawn_file_actions_adddup2(actions, write_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions, write_fd, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  return rc;
}

// Own process group (so that the tool and its helpers can be ended
// together), default signal dispositions and an empty signal mask. 0 or an
// error number.
int set_spawn_attributes(posix_spawnattr_t* attr) {
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  const int reset_signals[] = {SIGPIPE, SIGCHLD, SIGALRM, SIGINT, SIGTERM,
                               SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2};
  for (int sig : reset_signals) sigaddset(&defaults, sig);
  int rc = posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setpgroup(attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        attr,
        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  return rc;
}

// Starts the tool with `write_fd` as its output. 0 or an error number.
int spawn_with_output(const std::vector<std::string>& argv, int write_fd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  rc = add_stream_actions(&actions, write_fd);
  if (rc == 0) rc = set_spawn_attributes(&attr);
  if (rc == 0) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = c_locale_environment();
    std::vector<char*> arg_ptrs = c_pointers(args);
    std::vector<char*> env_ptrs = c_pointers(env);
    rc = posix_spawnp(&pid, arg_ptrs[0], &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Starts the tool on a fresh pipe. 0 or an error number.
int start_tool(const std::vector<std::string>& argv, RUNNING_TOOL& tool) {
  if (argv.empty()) return EINVAL;
  int fds[2];
  if (pipe(fds) != 0) return errno;
  // Neither end may leak into the tool (beyond its standard streams) or
  // into any other program started while this one runs.
  int rc = 0;
  for (int fd : fds) {
    if (rc == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) rc = errno;
  }
  if (rc == 0) rc = spawn_with_output(argv, fds[1], tool.pid);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return rc;
  }
  tool.output_fd = fds[0];
  return 0;
}

// Kills the tool's process group and reaps the tool.
void kill_and_reap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Milliseconds the next wait may last: -1 (for ever) without a limit, 0
// when the deadline (> 0) has passed.
int wait_ms_until(double deadline) {
  if (deadline <= 0) return -1;
  const double left = deadline - monotonic_seconds();
  if (left <= 0) return 0;
  return static_cast<int>(left * 1000.0) + 1;
}

// Reads the tool's output until every writer has closed the pipe. 0, or
// ERR_TIMEOUT when the deadline (> 0: none) passed first.
int read_until_deadline(int fd, std::string& output, double deadline) {
  // One read takes a whole state listing (about 3 KB): the state query runs
  // every second, and each read is a poll and a read system call.
  char buf[4096];
  for (;;) {
    const int wait_ms = wait_ms_until(deadline);
    if (wait_ms == 0) return ERR_TIMEOUT;
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int n = ::poll(&pfd, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) continue;  // the deadline is checked at the top
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;
    }
    if (got == 0) return 0;  // every writer has closed the pipe
    output.append(buf, static_cast<size_t>(got));
  }
}

// Waits for the tool itself once its output is closed. 0, or ERR_TIMEOUT
// when the deadline (> 0: none) passed first (the tool is then unreaped).
int reap_until_deadline(pid_t pid, double deadline) {
  for (;;) {
    int status;
    pid_t w = waitpid(pid, &status, deadline > 0 ? WNOHANG : 0);
    if (w == pid || (w < 0 && errno != EINTR)) return 0;
    if (w == 0) {
      if (wait_ms_until(deadline) == 0) return ERR_TIMEOUT;
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
}

}  // namespace

int vbm_run_process(const std::vector<std::string>& argv, std::string& output, int time_limit,
                    int& error_number) {
  output.clear();
  RUNNING_TOOL tool;
  error_number = start_tool(argv, tool);
  if (error_number != 0) return ERR_FOPEN;
  const double deadline = time_limit > 0 ? monotonic_seconds() + time_limit : 0.0;
  int result = read_until_deadline(tool.output_fd, output, deadline);
  close(tool.output_fd);
  if (result == 0) result = reap_until_deadline(tool.pid, deadline);
  if (result != 0) kill_and_reap(tool.pid);
  return result;
}

int vbm_result_code(const std::string& output) {
  int result = 0;
  size_t start = output.find("(0x");
  if (start != std::string::npos) {
    start += 1;  // at "0x"
    size_t end = output.find(')', start);
    std::string code =
        output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    unsigned int value = 0;
    // At most "0x" and eight digits: a longer number would not fit, and
    // VirtualBox's codes have eight.
    if (sscanf(code.c_str(), "%10x", &value) == 1) {
      result = static_cast<int>(value);
    }
  }
  if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
    result = static_cast<int>(0x800706BAu);
  }
  return result;
}
