// VirtualBox's error shapes as VBoxManage prints them on standard error.
#ifndef GK_TOOLS_VBOXMANAGE_OUTPUT_H
#define GK_TOOLS_VBOXMANAGE_OUTPUT_H

#include <string>

namespace standin {

// Symbolic name of a result code ("VBOX_E_OBJECT_NOT_FOUND"), or "" when unknown.
const char* code_name(unsigned long code);

// Prints "VBoxManage: error: <message>" (one line per message line), the Details line with the
// code, component and interface, and the Context line; returns the exit status 1.
int vbox_error(const std::string& message, unsigned long code, const std::string& component,
               const std::string& interface_name, const std::string& context,
               const std::string& file);
// A usage error: "VBoxManage: error: <message>"; returns the exit status 2.
int syntax_error(const std::string& message);
// Plain one-line error without a code ("Machine 'x' is not currently running"); returns 1.
int plain_error(const std::string& message);

int machine_not_found(const std::string& name);
int session_locked(const std::string& name);
int not_running(const std::string& name);
int file_not_found(const std::string& path);

// The error printed for an injected result code; `subject` is the VM name for the session-lock
// error and the command word otherwise. Returns 1.
int injected_error(unsigned long code, const std::string& subject);

// "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%" and a line feed.
void print_progress();

}  // namespace standin

#endif
