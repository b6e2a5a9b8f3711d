/*
 * Builds a temporary job tree and starts programs in it. The constructor makes the directories,
 * job() and vbox_conf() write the input files, and run() and vboxmanage() both go through spawn(),
 * which gives the child the environment() of the tree. The caller's own environment and working
 * directory are never changed; only the child's are.
 */
#include "testkit/job_tree.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

extern char** environ;

namespace testkit {

JobTree::JobTree(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's inside the string, so pattern holds the real path afterwards. An
  // empty TMPDIR counts as unset.
  if (!mkdtemp(&pattern[0])) {
    perror("mkdtemp");
    abort();
  }
  root_ = pattern;
  mkdir(slot().c_str(), 0700);
  mkdir(vbox_home().c_str(), 0700);
  mkdir(project().c_str(), 0700);
  // write_file creates no directories, so slot() has to be made first.
  write_file(slot() + "/vm_image.vdi", "stand-in disk image\n");
}

JobTree::~JobTree() {
  // The tree holds only what the run made; rm also copes with entries whose
  // permissions were taken away.
  if (testkit::run({"/bin/rm", "-rf", root_}, "") != 0)
    fprintf(stderr, "could not remove %s\n", root_.c_str());
}

void JobTree::job(const std::string& elements) const {
  write_file(slot() + "/vbox_job.xml", "<vbox_job>\n" + elements + "\n</vbox_job>\n");
}

void JobTree::vbox_conf(const std::string& lines) const {
  write_file(vbox_home() + "/standin.conf", lines + "\n");
}

std::vector<std::string> JobTree::environment(const std::string& tools_bin) const {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string v = *e;
    // Inherited copies are left out because a second entry of the same name would make it unclear
    // which one a program sees. Dropping all VBOXSTANDIN_ variables also keeps the caller's
    // settings out of the run.
    if (v.rfind("PATH=", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
        v.rfind("VBOX_USER_HOME=", 0) == 0 || v.rfind("VBOXSTANDIN_", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  const char* path = getenv("PATH");
  env.push_back("PATH=" + tools_bin + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + root_);
  env.push_back("VBOX_USER_HOME=" + vbox_home());
  // Runs before the fork, so this is the calling process's ID, not the child's.
  env.push_back("VBOXSTANDIN_WATCH_PID=" + std::to_string(getpid()));
  return env;
}

pid_t JobTree::spawn(const std::string& tools_bin, std::vector<std::string> args,
                     const std::string& output) const {
  // env and args own the characters that argv and envp point to, so they must stay alive and
  // unchanged until execve.
  std::vector<std::string> env = environment(tools_bin);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before the chdir, so a relative output path is resolved in the caller's directory.
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    if (chdir(root_.c_str()) != 0) _exit(126);
    // execve doesn't search PATH, and a relative args[0] would be looked up in root_. 127 reports
    // a failed start, 126 a failed chdir.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int JobTree::vboxmanage(const std::string& tools_bin, const std::vector<std::string>& args,
                        std::string& out) const {
  std::vector<std::string> words = {tools_bin + "/VBoxManage", "-q"};
  words.insert(words.end(), args.begin(), args.end());
  const std::string output = root_ + "/vboxmanage.out";
  pid_t pid = spawn(tools_bin, words, output);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  out = read_file(output);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int JobTree::run(const std::string& tools_bin, const std::vector<std::string>& client_args,
                 const std::vector<std::string>& program, const std::string& output,
                 const std::function<void()>& tick) const {
  std::vector<std::string> args = {tools_bin + "/standin_client", "--slot", slot()};
  args.insert(args.end(), client_args.begin(), client_args.end());
  args.push_back("--");
  args.insert(args.end(), program.begin(), program.end());
  pid_t pid = spawn(tools_bin, args, output);
  if (pid < 0) return -1;
  int status = 0;
  for (;;) {
    // Without a tick the call blocks. With one it polls, and only then can waitpid return 0, so
    // tick is never called empty.
    pid_t w = waitpid(pid, &status, tick ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return -1;
    if (w == 0) {
      tick();
      struct timespec ts = {0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testkit
