// The detached VM process that startvm launches: it keeps the VM's VBox.log, follows state
// requests from controlvm, plays the configured guest scenario and ends with its VM.
#ifndef GK_TOOLS_VBOXMANAGE_VM_PROCESS_H
#define GK_TOOLS_VBOXMANAGE_VM_PROCESS_H

#include <string>

#include "config.h"

namespace standin {

// Runs the VM of the machine with this UUID until it is powered off, saved, crashed,
// unregistered or out of lifetime. Expects the machine in state "starting" and standard streams
// already detached. Never returns: ends the process.
[[noreturn]] void run_vm_process(const std::string& home, const std::string& uuid, const Config& config);

// Appends one line to <vm folder>/Logs/VBox.log prefixed with the stamp of `elapsed` seconds.
void vm_log_line(const std::string& log_path, double elapsed, const std::string& text);

}  // namespace standin

#endif
