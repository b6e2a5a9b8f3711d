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
  return ts.tv_sec + ts.tv_nsec / 1e9;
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

// Kills the child's process group and reaps the child.
void kill_and_reap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int vbm_run_process(const std::vector<std::string>& argv, std::string& output, int time_limit,
                    int& error_number) {
  output.clear();
  error_number = 0;
  if (argv.empty()) {
    error_number = EINVAL;
    return ERR_FOPEN;
  }

  int fds[2];
  if (pipe(fds) != 0) {
    error_number = errno;
    return ERR_FOPEN;
  }
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  // Own process group (so a time-out can end the tool and its helpers),
  // default signal dispositions and an empty signal mask.
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  const int reset_signals[] = {SIGPIPE, SIGCHLD, SIGALRM, SIGINT, SIGTERM,
                               SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2};
  for (int sig : reset_signals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = c_locale_environment();
  std::vector<char*> arg_ptrs = c_pointers(args);
  std::vector<char*> env_ptrs = c_pointers(env);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, arg_ptrs[0], &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    error_number = rc;
    return ERR_FOPEN;
  }

  const double deadline = time_limit > 0 ? monotonic_seconds() + time_limit : 0.0;
  bool timed_out = false;
  // One read takes a whole state listing (about 3 KB): the state query runs
  // every second, and each read is a poll and a read system call.
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (time_limit > 0) {
      double left = deadline - monotonic_seconds();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left * 1000.0) + 1;
    }
    struct pollfd pfd;
    pfd.fd = fds[0];
    pfd.events = POLLIN;
    pfd.revents = 0;
    int n = ::poll(&pfd, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;  // the deadline is checked at the top
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;  // every writer has closed the pipe
    output.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);

  if (timed_out) {
    kill_and_reap(pid);
    return ERR_TIMEOUT;
  }

  // The output is closed; wait for the tool itself, within the limit.
  for (;;) {
    int status;
    pid_t w = waitpid(pid, &status, time_limit > 0 ? WNOHANG : 0);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w == 0) {
      if (monotonic_seconds() >= deadline) {
        kill_and_reap(pid);
        return ERR_TIMEOUT;
      }
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  return 0;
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
