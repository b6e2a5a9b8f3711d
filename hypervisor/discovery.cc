// Finding VirtualBox, its version and the host's readiness, and the small
// installation queries VM creation needs.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "hypervisor/vboxmanage.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/platform.h"
#include "support/str_util.h"
#include "support/vboxlog.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// The text after the first `label` up to the next line feed (or the end),
// without surrounding white space. False when the label is absent.
bool labelled_value(const std::string& output, const char* label, std::string& value) {
  // The text after the label is cut at the line feed and then stripped, so "Name:            eth0"
  // read with the label "Name:" gives "eth0". A label with nothing behind it still returns true
  // with an empty value, which is why the callers test for emptiness themselves. Without the
  // label, `value` keeps what it held.
  size_t pos = output.find(label);
  if (pos == std::string::npos) return false;
  pos += std::string(label).size();
  size_t lf = output.find('\n', pos);
  value = output.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
  strip_whitespace(value);
  return true;
}

// Reads "major.minor.release" from the first line that starts with three
// dot-separated numbers; warnings about kernel modules or libraries may come
// before the version line.
bool find_version(const std::string& output, int& major, int& minor, int& release) {
  // With "WARNING: ..." on one line and "7.0.14r161095" on the next, the first line is skipped and
  // the second gives 7, 0 and 14, since the third %d stops at the "r". The numbers count only when
  // the result is true: a line such as "12 modules" fails the match but has already overwritten
  // `major`.
  size_t start = 0;
  while (start < output.size()) {
    size_t lf = output.find('\n', start);
    std::string line =
        output.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    // The digit test keeps out lines that %d alone would accept, because it skips leading blanks
    // and takes a sign.
    if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) &&
        sscanf(line.c_str(), "%d.%d.%d", &major, &minor, &release) == 3) {
      return true;
    }
    // The last line may lack a line feed. Without this exit, npos + 1 would wrap to 0 and the scan
    // would start over for ever.
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return false;
}

}  // namespace

std::string virtualbox_home_for(const std::string& home) {
  // VirtualBox keeps using the home of an older installation while it exists.
  const std::string legacy = home + "/.VirtualBox";
  if (is_dir(legacy.c_str())) return legacy;
  return platform::default_virtualbox_home(home);
}

// /usr/bin wins when both places have the program. An old path of "/bin" then becomes
// "/usr/bin/:/bin". The result is false only when there is neither a prefix nor an old path, so
// that the caller leaves an unset PATH unset instead of setting it to an empty one.
bool virtualbox_search_path(const char* old_path, bool local_bin, bool usr_bin, std::string& path) {
  const std::string old_value = old_path ? old_path : "";
  const char* prefix = usr_bin ? "/usr/bin/" : local_bin ? "/usr/local/bin/" : nullptr;
  if (!prefix) {
    path = old_value;
    return old_path != nullptr;
  }
  // An empty old path adds no ":", since an empty entry would make the
  // current directory part of the search.
  path = prefix;
  if (!old_value.empty()) path += ":" + old_value;
  return true;
}

int VBOX_VM::initialize() {
  get_scratch_directory(virtualbox_scratch_directory_);

  std::string path;
  if (virtualbox_search_path(getenv("PATH"), quarn_file_exists("/usr/local/bin/VBoxManage"),
                             quarn_file_exists("/usr/bin/VBoxManage"), path) &&
      setenv("PATH", path.c_str(), 1) != 0) {
    vboxlog_msg("Failed to modify the search path.");
  }

  const char* vbox_user_home = getenv("VBOX_USER_HOME");
  const char* home = getenv("HOME");
  if (vbox_user_home) {
    virtualbox_home_directory_ = vbox_user_home;
  } else if (home) {
    virtualbox_home_directory_ = virtualbox_home_for(home);
  }

  if (aid_.using_sandbox || !home) {
    virtualbox_home_directory_ = std::string(aid_.project_dir) + "/../virtualbox";
    if (!is_dir(virtualbox_home_directory_.c_str())) {
      quarn_mkdir(virtualbox_home_directory_.c_str());
    }
    if (setenv("VBOX_USER_HOME", virtualbox_home_directory_.c_str(), 1) != 0) {
      vboxlog_msg("Failed to modify the VBOX_USER_HOME path.");
    }
  }

  int rc = get_version_information(virtualbox_version_raw_, virtualbox_version_display_);
  if (rc) return rc;

  get_guest_additions(virtualbox_guest_additions_);
  return 0;
}

// Only a failed command gives an error. An answer without a recognizable version line returns 0
// with "Unknown" in both strings, so callers cannot take 0 as proof that a number was found.
int VBOX_VM::get_version_information(std::string& version_raw, std::string& version_display) {
  VBM_COMMAND command = vbm_command("--version ");
  std::string output;
  int rc = runner_.vbm_popen(command, output, "version check", true, true, true);
  if (rc) return rc;

  int major = 0, minor = 0, release = 0;
  char buf[256];
  if (find_version(output, major, minor, release)) {
    snprintf(buf, sizeof buf, "%d.%d.%d", major, minor, release);
    version_raw = buf;
    snprintf(buf, sizeof buf, "VirtualBox VboxManage Interface (Version: %d.%d.%d)", major, minor,
             release);
    version_display = buf;
  } else {
    version_raw = "Unknown";
    version_display = "VirtualBox VboxManage Interface (Version: Unknown)";
  }
  return 0;
}

bool VBOX_VM::is_system_ready(std::string& message) {
  VBM_COMMAND command = vbm_command("list hostinfo ");
  std::string output;
  int rc = runner_.vbm_popen(command, output, "host info", true, true, true);
  bool ready = (rc == 0);

  if (output.empty()) {
    vboxlog_msg(
        "WARNING: Communication with VM Hypervisor failed. (Possibly Out of "
        "Memory).");
    message =
        "Communication with VM Hypervisor failed. (Possibly Out of "
        "Memory).";
    ready = false;
  }
  // A host listing that lacks this line is taken as a failed answer, even when the command itself
  // returned 0.
  if (!contains(output, "Processor count:")) {
    vboxlog_msg("WARNING: Communication with VM Hypervisor failed.");
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  // The tests from here on run even if an earlier one has failed, so their specific advice
  // replaces the general message.
  if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
      contains(output, "WARNING: The VirtualBox kernel modules are not loaded.")) {
    vboxlog_msg("WARNING: The VirtualBox kernel modules are not loaded.");
    vboxlog_msg("WARNING: Please update/recompile VirtualBox kernel drivers.");
    message = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  // Both fragments must be present, since the version numbers printed between them vary.
  if (contains(output, "Warning: program compiled against ") && contains(output, " using older ")) {
    vboxlog_msg("WARNING: VirtualBox incompatible dependencies detected.");
    message = "Please update/reinstall VirtualBox";
    ready = false;
  }
  return ready;
}

// The query is neither retried nor logged as an error, and a failed command counts as "not
// installed". A listed pack is accepted only if the answer also mentions VBoxVRDP.
bool VBOX_VM::is_extpack_installed() {
  VBM_COMMAND command = vbm_command("list extpacks");
  std::string output;
  int rc = runner_.vbm_popen(command, output, "extpack detection", false, false, true);
  if (rc) return false;
  // The pack lost the "VM" in its name with VirtualBox 7.1.
  bool pack = contains(output, "Oracle VM VirtualBox Extension Pack") ||
              contains(output, "Oracle VirtualBox Extension Pack");
  return pack && contains(output, "VBoxVRDP");
}

// The answer is searched before `rc` matters, so a missing label gives ERR_NOT_FOUND even when the
// command failed with another code. `path` stays unchanged without the label, but is emptied when
// the named file does not exist.
int VBOX_VM::get_guest_additions(std::string& path) {
  VBM_COMMAND command = vbm_command("list systemproperties");
  std::string output;
  int rc = runner_.vbm_popen(command, output, "guest additions", true, true, true);

  std::string value;
  if (!labelled_value(output, "Default Guest Additions ISO:", value)) {
    return ERR_NOT_FOUND;
  }
  path = value;
  if (path.empty()) return ERR_NOT_FOUND;
  if (!quarn_file_exists(path.c_str())) {
    path.clear();
    return ERR_NOT_FOUND;
  }
  return rc;
}

// The search stops at the first "Name:", so the first bridged interface listed becomes the
// default. As above, the command's own code is returned only once a name has been found.
int VBOX_VM::get_default_network_interface(std::string& name) {
  VBM_COMMAND command = vbm_command("list bridgedifs");
  std::string output;
  int rc = runner_.vbm_popen(command, output, "default interface", true, true, true);

  std::string value;
  if (!labelled_value(output, "Name:", value)) return ERR_NOT_FOUND;
  name = value;
  if (name.empty()) return ERR_NOT_FOUND;
  return rc;
}

}  // namespace vboxmanage
