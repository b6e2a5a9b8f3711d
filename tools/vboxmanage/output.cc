/*
 * Prints failures on standard error in VBoxManage's layout and returns the exit status, so that a
 * command can end with a single return of the call. Errors with a result code pass through
 * vbox_error, which builds the message, Details and Context lines; the helpers for particular
 * failures only supply its texts. Errors without a code print the message alone, with status 2 for
 * usage mistakes and 1 otherwise. No state is kept between calls.
 */
#include "output.h"

#include <cstdio>
#include <sstream>

namespace standin {

namespace {

struct CodeName {
  unsigned long code;
  const char* name;
};

// code_name takes the first match, so a code should appear once. A code that is not listed can
// still be reported: vbox_error then prints its number under a general name.
const CodeName kCodes[] = {
    {0x80bb0001UL, "VBOX_E_OBJECT_NOT_FOUND"},
    {0x80bb0002UL, "VBOX_E_INVALID_VM_STATE"},
    {0x80bb0003UL, "VBOX_E_VM_ERROR"},
    {0x80bb0004UL, "VBOX_E_FILE_ERROR"},
    {0x80bb0005UL, "VBOX_E_IPRT_ERROR"},
    {0x80bb0006UL, "VBOX_E_PDM_ERROR"},
    {0x80bb0007UL, "VBOX_E_INVALID_OBJECT_STATE"},
    {0x80bb0008UL, "VBOX_E_HOST_ERROR"},
    {0x80bb0009UL, "VBOX_E_NOT_SUPPORTED"},
    {0x80bb000aUL, "VBOX_E_XML_ERROR"},
    {0x80bb000bUL, "VBOX_E_INVALID_SESSION_STATE"},
    {0x80bb000cUL, "VBOX_E_OBJECT_IN_USE"},
    {0x80004001UL, "NS_ERROR_NOT_IMPLEMENTED"},
    {0x80004005UL, "NS_ERROR_FAILURE"},
    {0x80070005UL, "E_ACCESSDENIED"},
    {0x8007000eUL, "E_OUTOFMEMORY"},
    {0x80070057UL, "NS_ERROR_INVALID_ARG"},
    {0x80080005UL, "CO_E_SERVER_EXEC_FAILURE"},
    {0x800706baUL, "RPC_S_SERVER_UNAVAILABLE"},
    {0x800706beUL, "RPC_S_CALL_FAILED"},
};

void error_line(const std::string& text) {
  std::fprintf(stderr, "VBoxManage: error: %s\n", text.c_str());
}

}  // namespace

// Gives an empty string, not a null pointer, for an unknown code, so callers can test the first
// character.
const char* code_name(unsigned long code) {
  for (const auto& c : kCodes)
    if (c.code == code) return c.name;
  return "";
}

// Each line of the message gets its own "VBoxManage: error:" prefix; an empty message prints only
// the Details and Context lines. The line number in the Context is computed from the length of the
// file name, so it is stable from run to run: "VBoxManageInfo.cpp" has 18 characters and gives 100
// + 18 * 37 = 766.
int vbox_error(const std::string& message, unsigned long code, const std::string& component,
               const std::string& interface_name, const std::string& context,
               const std::string& file) {
  std::istringstream in(message);
  std::string line;
  while (std::getline(in, line)) error_line(line);
  const char* name = code_name(code);
  // snprintf cuts the text at 255 characters, so long component or interface names shorten the
  // line and cannot overrun the buffer.
  char details[256];
  // An unknown code keeps its own number beside the substitute name: 0x80001234 prints as "code
  // NS_ERROR_FAILURE (0x80001234)".
  std::snprintf(details, sizeof details,
                "Details: code %s (0x%08lx), component %s, interface %s, callee nsISupports",
                *name ? name : "NS_ERROR_FAILURE", code, component.c_str(), interface_name.c_str());
  error_line(details);
  // The line numbers are those of one VirtualBox build; readers must not rely on them.
  error_line("Context: \"" + context + "\" at line " +
             std::to_string(100 + static_cast<int>(file.size()) * 37) + " of file " + file);
  std::fflush(stderr);
  return 1;
}

int syntax_error(const std::string& message) {
  error_line(message);
  return 2;
}

int plain_error(const std::string& message) {
  error_line(message);
  return 1;
}

int machine_not_found(const std::string& name) {
  return vbox_error("Could not find a registered machine named '" + name + "'", 0x80bb0001UL,
                    "VirtualBoxWrap", "IVirtualBox",
                    "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                    "VBoxManageInfo.cpp");
}

int session_locked(const std::string& name) {
  return vbox_error(
      "The machine '" + name + "' is already locked for a session (or being unlocked)",
      0x80bb0007UL, "MachineWrap", "IMachine", "LockMachine(a->session, LockType_Write)",
      "VBoxManageModifyVM.cpp");
}

int not_running(const std::string& name) {
  return plain_error("Machine '" + name + "' is not currently running");
}

int file_not_found(const std::string& path) {
  return vbox_error(
      "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", 0x80bb0004UL,
      "MediumWrap", "IMedium",
      "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
      "pMedium.asOutParam())",
      "VBoxManageDisk.cpp");
}

// The two server failures are printed here because their layout has no Details line. For the lock
// code `command` has to hold the machine's name, since it goes into session_locked's message; for
// the codes that reach vbox_error it becomes the Context text.
int injected_error(unsigned long code, const std::string& command) {
  if (code == 0x80080005UL) {
    error_line("Failed to create the VirtualBox object!");
    error_line(
        "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not "
        "available)");
    error_line("Most likely, the VirtualBox COM server is not running or failed to start.");
    return 1;
  }
  if (code == 0x800706baUL) {
    error_line(
        "Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server is unavailable. (extended "
        "info not available)");
    error_line("Context: \"" + command + "\" at line 525 of file VBoxManage.cpp");
    return 1;
  }
  if (code == 0x80bb0007UL) return session_locked(command);
  return vbox_error("The operation failed", code, "MachineWrap", "IMachine", command,
                    "VBoxManageMisc.cpp");
}

// Goes to standard output, unlike the errors, and stays in the stream's buffer until that is
// flushed.
void print_progress() {
  std::printf("0%%...10%%...20%%...30%%...40%%...50%%...60%%...70%%...80%%...90%%...100%%\n");
}

}  // namespace standin
