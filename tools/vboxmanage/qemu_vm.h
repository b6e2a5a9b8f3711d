// The real-guest mode of the stand-in's VM process: the VM is a QEMU process (a child of the VM
// process) booting a small Linux guest, with the machine's shared folder as its 9p share and
// its floppy image as its floppy. The VM process drives it through QEMU's machine protocol
// (QMP) on a socket in the machine's Logs folder. Used by one thread, the VM process's.
#ifndef GK_TOOLS_VBOXMANAGE_QEMU_VM_H
#define GK_TOOLS_VBOXMANAGE_QEMU_VM_H

#include <sys/types.h>

#include <string>

namespace standin {

struct QemuSetup {
  std::string guest_dir;    // vmlinux, initramfs.cpio.gz and accel, as build-guest.sh makes them
  std::string logs_dir;     // the machine's Logs folder: QMP socket, console and QEMU's own log
  std::string share_name;   // the shared folder's name, the guest's 9p mount tag
  std::string share_path;   // its host folder; empty for none
  std::string floppy_path;  // the floppy image; empty for none
  int memory_mb = 256;
};

class QemuVm {
 public:
  QemuVm() = default;
  // Kills QEMU if it still runs.
  ~QemuVm();
  QemuVm(const QemuVm&) = delete;
  QemuVm& operator=(const QemuVm&) = delete;

  // Starts QEMU and connects to its QMP socket. False, with the reason in `error`, when QEMU
  // cannot be started or does not answer within 10 s (QEMU is then gone).
  bool start(const QemuSetup& setup, std::string& error);
  // QMP stop / cont: the guest's processors halt or go on. False when QEMU did not confirm.
  bool pause();
  bool resume();
  // Asks QEMU to quit and waits for it (SIGKILL after 5 s). Does nothing once QEMU has ended.
  void quit();
  // False once QEMU has ended (the guest powered off, or QEMU died); `clean` then says whether
  // it ended with status 0, as it does when the guest powers itself off.
  bool alive(bool& clean);
  pid_t pid() const { return pid_; }

 private:
  bool command(const std::string& name);  // one QMP command; true on its "return"
  bool read_reply();                      // reads messages until a "return" or an "error"
  bool connect_monitor(const std::string& logs_dir, double deadline);
  void reap(bool wait);

  pid_t pid_ = 0;
  int fd_ = -1;
  int status_ = 0;
  std::string pending_;  // bytes read past the last complete message
};

// QEMU's option-value quoting: a comma inside a value is written twice.
std::string qemu_option_value(const std::string& value);

}  // namespace standin

#endif
