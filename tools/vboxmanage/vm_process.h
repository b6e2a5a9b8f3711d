// The detached VM process that startvm launches: it keeps the VM's VBox.log, follows state
// requests from controlvm, plays the configured guest scenario and ends with its VM.
#ifndef GK_TOOLS_VBOXMANAGE_VM_PROCESS_H
#define GK_TOOLS_VBOXMANAGE_VM_PROCESS_H

#include <string>

#include "config.h"

namespace standin {

// Body of the process that startvm forks: detaches from the caller (new session, standard
// streams on /dev/null, no inherited descriptors), forks the VM process and waits for it, playing
// VirtualBox's service: a VM process that dies without recording its end leaves the VM
// "aborted". The VM runs until it is powered off, saved, crashed, unregistered or out of
// lifetime. Expects the machine in state "starting". Never returns: ends the process.
[[noreturn]] void launch_vm(const std::string& home, const std::string& uuid, const Config& config);

// Appends one line to <vm folder>/Logs/VBox.log prefixed with the stamp of `elapsed` seconds.
void vm_log_line(const std::string& log_path, double elapsed, const std::string& text);

}  // namespace standin

#endif
