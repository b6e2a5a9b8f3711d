/*
 * Runs a guest as a QEMU child process and steers it over a QMP socket. start forks, the child
 * becomes QEMU inside the Logs folder, and the parent connects, reads the greeting and enables
 * commands; after that pause, resume and quit each send one command and wait for its answer. A
 * positive pid_ means a child that has not been collected yet. reap clears it, keeps the exit
 * status for alive and closes the socket, so commands sent after QEMU's end fail at once.
 */
#include "qemu_vm.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstring>
#include <vector>

#include "util.h"

namespace standin {

namespace {

// Relative on purpose: QEMU creates the socket in its working directory, the Logs folder, and
// connect_monitor enters that folder to reach it.
const char kSocketName[] = "qmp.sock";
const char kQemu[] = "qemu-system-x86_64";
const char kQboot[] = "/usr/share/qemu/qboot.rom";
const double kConnectWait = 10.0;
const double kQuitWait = 5.0;
// Milliseconds, for poll; the two waits above are in seconds. It limits each silent stretch, not
// the whole command, because every arriving piece of data starts the wait again.
const int kReplyWaitMs = 5000;

// QEMU runs with the Logs folder as its working directory, so the bare socket and console names
// land there. The guest, share and floppy paths must be absolute for the same reason.
std::vector<std::string> qemu_arguments(const QemuSetup& s) {
  std::string accel;
  read_file(s.guest_dir + "/accel", accel);
  // Only the word "kvm" selects hardware acceleration; other content, or none, falls back to
  // QEMU's software emulation.
  accel = trim(accel) == "kvm" ? "kvm" : "tcg";
  // "panic=-1" makes the guest kernel reboot at once on a panic, and "-no-reboot" turns a reboot
  // into QEMU's exit, so a crashed guest ends the process instead of looping. "wait=off" lets the
  // guest boot before a QMP client has connected.
  std::vector<std::string> args = {kQemu,
                                   "-accel",
                                   accel,
                                   "-machine",
                                   "pc",
                                   "-m",
                                   std::to_string(s.memory_mb),
                                   "-display",
                                   "none",
                                   "-nodefaults",
                                   "-no-user-config",
                                   "-no-reboot",
                                   "-serial",
                                   "file:qemu-console.log",
                                   "-kernel",
                                   s.guest_dir + "/vmlinux",
                                   "-initrd",
                                   s.guest_dir + "/initramfs.cpio.gz",
                                   "-append",
                                   "console=ttyS0 quiet panic=-1",
                                   "-qmp",
                                   std::string("unix:") + kSocketName + ",server=on,wait=off"};
  // Where this firmware is not installed, QEMU boots with its default one.
  if (file_exists(kQboot)) args.insert(args.end(), {"-bios", kQboot});
  if (!s.share_path.empty())
    args.insert(args.end(), {"-virtfs", "local,path=" + qemu_option_value(s.share_path) +
                                            ",mount_tag=" + qemu_option_value(s.share_name) +
                                            ",security_model=none,id=share0"});
  // A 1.44 MB drive, as VirtualBox's: the mailbox's two areas then lie in different cylinders.
  if (!s.floppy_path.empty())
    args.insert(args.end(), {"-global", "isa-fdc.fallback=144", "-drive",
                             "file=" + qemu_option_value(s.floppy_path) + ",if=floppy,format=raw"});
  return args;
}

// The child's side of the fork: QEMU in the Logs folder, its output in qemu.log, ending with
// the VM process.
[[noreturn]] void exec_qemu(const std::vector<std::string>& args, const std::string& logs_dir,
                            pid_t parent) {
#ifdef __linux__
  // The kernel kills this process when its parent dies. The setting survives execvp, so QEMU does
  // not outlive a VM process that was itself killed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  // The parent may have died before prctl took effect, and then no signal would come. A changed
  // parent pid shows this.
  if (getppid() != parent) _exit(127);
  if (chdir(logs_dir.c_str()) != 0) _exit(127);
  int in = open("/dev/null", O_RDONLY);
  // Opened for appending, so the output of earlier runs stays in the log.
  int out = open("qemu.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // The pointers refer to the strings in `args`, which must stay unchanged until execvp; the
  // closing null pointer marks the end of the list.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // Reached only when execvp failed. Descriptor 2 is qemu.log by now, so the reason can be read
  // there. _exit skips the exit handlers and the stdio buffers copied from the parent, which would
  // otherwise be written twice.
  const char msg[] = "cannot run qemu-system-x86_64\n";
  if (write(2, msg, sizeof msg - 1) < 0) _exit(127);
  _exit(127);
}

}  // namespace

// For example "/srv/a,b" becomes "/srv/a,,b"; with a single comma QEMU would take "b" as the next
// option.
std::string qemu_option_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

QemuVm::~QemuVm() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  if (fd_ >= 0) close(fd_);
}

bool QemuVm::start(const QemuSetup& setup, std::string& error) {
  if (!make_dirs(setup.logs_dir)) {
    error = "cannot create " + setup.logs_dir;
    return false;
  }
  // Removes the socket of an earlier run, so that a connection can only reach the QEMU started
  // now.
  unlink((setup.logs_dir + "/" + kSocketName).c_str());
  std::vector<std::string> args = qemu_arguments(setup);
  // Taken before the fork, because the child compares it with getppid.
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    error = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) exec_qemu(args, setup.logs_dir, parent);
  pid_ = child;
  // The order is QMP's: the server greets first and accepts other commands only after
  // qmp_capabilities.
  if (connect_monitor(setup.logs_dir, now_seconds() + kConnectWait) && read_reply() &&
      command("qmp_capabilities"))
    return true;
  error = "QEMU did not start (see " + setup.logs_dir + "/qemu.log)";
  kill(pid_, SIGKILL);
  reap(true);
  return false;
}

// Connects through the socket's name relative to the Logs folder: a full path could pass the
// 108 bytes a socket address holds.
bool QemuVm::connect_monitor(const std::string& logs_dir, double deadline) {
  // Keeps the current folder open so that fchdir can return to it after each attempt. The working
  // directory belongs to the whole process, so no other thread may depend on it meanwhile.
  int here = open(".", O_RDONLY | O_DIRECTORY);
  if (here < 0) return false;
  bool connected = false;
  while (!connected && now_seconds() < deadline) {
    bool ended = false;
    // Stops early when QEMU has already exited, for instance over a bad argument, instead of
    // waiting for the deadline.
    if (alive(ended) == false) break;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sizeof counts the terminating null as well, 9 bytes for "qmp.sock".
    std::memcpy(addr.sun_path, kSocketName, sizeof kSocketName);
    // The attempt fails until QEMU has created the socket and listens on it, so it is repeated
    // every 20 ms with a new descriptor.
    if (chdir(logs_dir.c_str()) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      connected = true;
    } else {
      close(fd);
      sleep_seconds(0.02);
    }
    if (fchdir(here) != 0) connected = false;
  }
  close(here);
  return connected;
}

// Takes complete lines from pending_ and reads more when none is left. If one read brings an event
// line and a "return" line, the event is dropped and the second line answers; half a line stays in
// pending_ until its rest arrives.
bool QemuVm::read_reply() {
  for (;;) {
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // Events ({"event": ...}) come in between; the greeting counts as an answer.
      if (contains(message, "\"return\"") || contains(message, "\"QMP\"")) return true;
      if (contains(message, "\"error\"")) return false;
    }
    pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, kReplyWaitMs);
    if (r < 0 && errno == EINTR) continue;
    // Zero means that nothing came within the wait; it counts as a failure, like an error.
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that QEMU has closed the connection.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Sends for example {"execute": "stop"} and a line feed. There is no place for arguments, so only
// commands without them can be sent, and `name` is inserted unescaped.
bool QemuVm::command(const std::string& name) {
  if (fd_ < 0) return false;
  std::string text = "{\"execute\": \"" + name + "\"}\n";
  if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  return read_reply();
}

bool QemuVm::pause() { return command("stop"); }

bool QemuVm::resume() { return command("cont"); }

void QemuVm::quit() {
  if (pid_ <= 0) return;
  // The answer is ignored: QEMU may be gone before it can be read, and the end of the process is
  // what counts.
  command("quit");
  double deadline = now_seconds() + kQuitWait;
  bool clean = false;
  while (alive(clean) && now_seconds() < deadline) sleep_seconds(0.02);
  // alive sets pid_ to 0 once it has collected the process, so a pid left here means that the time
  // ran out.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
}

// With `wait` it blocks until the child ends. Without it waitpid returns 0 for a running child,
// and nothing changes.
void QemuVm::reap(bool wait) {
  if (pid_ <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD means there is no such child left to collect, so it also counts as ended. Clearing pid_
  // keeps later calls from signalling a number the system may have given to another process.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    status_ = status;
    pid_ = 0;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
}

// Collects an ended child first, so the answer is current. A guest that powers off leaves exit
// status 0 and `clean` true; a QEMU ended by SIGKILL did not exit by itself, and `clean` is false.
// Later calls repeat the answer from status_.
bool QemuVm::alive(bool& clean) {
  reap(false);
  clean = pid_ == 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  return pid_ > 0;
}

}  // namespace standin
