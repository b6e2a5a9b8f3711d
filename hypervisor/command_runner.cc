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
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "support/env.h"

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

// The tool runs in real time: its limit is kept on the system's clock even
// when another Env is installed, so that a hung tool is always ended.
double monotonic_seconds() { return system_env().now(); }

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

// Whether the wait is over: the deadline passed (ERR_TIMEOUT) or the caller
// gives up (RUN_NEEDS_CLEANUP); 0 to go on. `wait_ms` is how long the next
// wait may last.
int check_wait(double deadline, const std::function<bool()>& should_abandon, int& wait_ms) {
  if (should_abandon && should_abandon()) return RUN_NEEDS_CLEANUP;
  const double left = deadline - monotonic_seconds();
  if (left <= 0) return ERR_TIMEOUT;
  // A caller that may give up is asked again within a tenth of a second.
  const double cap = should_abandon ? 0.1 : left;
  wait_ms = static_cast<int>((left < cap ? left : cap) * 1000.0) + 1;
  return 0;
}

// Reads the tool's output until every writer has closed the pipe. Keeps
// at most kVbmOutputLimit bytes and counts all. 0, or check_wait's code.
int read_until_deadline(int fd, std::string& output, size_t& output_size, double deadline,
                        const std::function<bool()>& should_abandon) {
  // One read takes a whole state listing (about 3 KB): the state query runs
  // every second, and each read is a poll and a read system call.
  char buf[4096];
  for (;;) {
    int wait_ms = 0;
    int stop = check_wait(deadline, should_abandon, wait_ms);
    if (stop) return stop;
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
    const size_t size = static_cast<size_t>(got);
    output_size += size;
    if (output.size() < kVbmOutputLimit) {
      output.append(buf, std::min(size, kVbmOutputLimit - output.size()));
    }
  }
}

// Waits for the tool itself once its output is closed. 0 with its exit
// status, or check_wait's code (the tool is then still unreaped).
int reap_until_deadline(pid_t pid, double deadline, const std::function<bool()>& should_abandon,
                        int& exit_status) {
  for (;;) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return 0;
    }
    if (w < 0 && errno != EINTR) return 0;  // not ours to wait for any more
    int wait_ms = 0;
    int stop = check_wait(deadline, should_abandon, wait_ms);
    if (stop) return stop;
    system_env().sleep(0.01);  // real time, as the limit (see monotonic_seconds)
  }
}

}  // namespace

VBM_PROCESS_RESULT vbm_run_process(const std::vector<std::string>& argv, std::string& output,
                                   int time_limit, const std::function<bool()>& should_abandon) {
  VBM_PROCESS_RESULT run;
  output.clear();
  RUNNING_TOOL tool;
  run.error_number = start_tool(argv, tool);
  if (run.error_number != 0) {
    run.result = ERR_FOPEN;
    return run;
  }
  const double deadline = monotonic_seconds() + (time_limit > 0 ? time_limit : kVbmOuterTimeLimit);
  run.result =
      read_until_deadline(tool.output_fd, output, run.output_size, deadline, should_abandon);
  close(tool.output_fd);
  if (run.result == 0) {
    run.result = reap_until_deadline(tool.pid, deadline, should_abandon, run.exit_status);
  }
  if (run.result != 0) kill_and_reap(tool.pid);
  return run;
}

namespace {

bool is_name_char(char c) { return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether the "(0x" at `pos` stands on a result-code detail: right after
// "code NAME " or "Code NAME " (NAME of letters, digits and "_", starting
// with a capital, as COM names do: "exit code 1 (0x1)" is no result code).
bool follows_code_name(const std::string& text, size_t pos) {
  if (pos == 0 || text[pos - 1] != ' ') return false;
  size_t name_start = pos - 1;
  while (name_start > 0 && is_name_char(text[name_start - 1])) --name_start;
  if (name_start == pos - 1 || name_start < 5) return false;
  if (!isupper(static_cast<unsigned char>(text[name_start]))) return false;
  return text.compare(name_start - 5, 5, "code ") == 0 ||
         text.compare(name_start - 5, 5, "Code ") == 0;
}

// Where the code to read stands: the first "(0x" on a result-code detail,
// else the first "(0x" at all; npos when there is none.
size_t code_position(const std::string& output) {
  const size_t first = output.find("(0x");
  for (size_t p = first; p != std::string::npos; p = output.find("(0x", p + 1)) {
    if (follows_code_name(output, p)) return p;
  }
  return first;
}

}  // namespace

int vbm_result_code(const std::string& output) {
  int result = 0;
  size_t start = code_position(output);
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
    result = VBOX_E_SERVICE_GONE;
  }
  return result;
}

int vbm_command_result(const VBM_COMMAND& command, const VBM_PROCESS_RESULT& run,
                       const std::string& output) {
  if (run.result != 0) {
    // A tool that could not be started or ran out of time keeps that code,
    // unless what it printed already says the service is unreachable.
    if (run.result == RUN_NEEDS_CLEANUP) return run.result;
    return output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos ? VBOX_E_SERVICE_GONE
                                                                        : run.result;
  }
  const int code = vbm_result_code(output);
  if (code != 0 || run.exit_status == 0) return code;
  if (!command.answer_on_failure.empty() &&
      output.find(command.answer_on_failure) != std::string::npos) {
    return 0;
  }
  return VBM_FAILED_WITHOUT_CODE;
}
