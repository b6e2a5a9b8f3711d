#include "wrapper/guest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/vboxlog.h"

namespace {

const size_t MAX_GUEST_PATH = 1023;  // "shared/" + name, without the NUL
const size_t MAX_LIST_NAME = 255;    // trickle and upload names live in 256-byte buffers

// True when a trigger file is present. A symbolic link put there by the guest
// could point anywhere on the host: it is logged and removed (the link only).
bool trigger_present(const std::string& path) {
  std::string link;
  switch (guest_entry(path, &link)) {
    case ENTRY_FILE:
      return true;
    case ENTRY_LINK:
      vboxlog_msg("ERROR: '%s' is a symbolic link; removing it without following it.",
                  link.c_str());
      unlink(link.c_str());
      return false;
    default:
      return false;
  }
}

// Opens a guest file for reading without following a symbolic link.
FILE* open_guest_file(const std::string& path) {
  if (guest_entry(path) != ENTRY_FILE) return nullptr;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r");
  if (!f) close(fd);
  return f;
}

// Reads a whole guest file, up to its first NUL byte. 0, or -108 when it cannot be opened.
int read_guest_file(const std::string& path, std::string& text) {
  text.clear();
  FILE* f = open_guest_file(path);
  if (!f) return ERR_FOPEN;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    text.clear();
    return ERR_FREAD;
  }
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return 0;
}

// The leading integer of a line, as atoi reads it, but held to the range of
// int: a guest's "4294967296" must not wrap round to 0 (success).
int line_integer(const char* text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Reads the two-line header and the message of a completion or temporary-exit
// trigger. first_line receives line 1's integer value; is_notice is set only
// when line 2 is present.
void read_trigger_file(const std::string& name, int& first_line, bool& is_notice,
                       std::string& message) {
  first_line = 0;
  message.clear();
  std::string path;
  if (!guest_file_path(name, path)) return;
  FILE* f = open_guest_file(path);
  if (!f) return;
  char buf[1024];
  if (fgets(buf, sizeof(buf), f)) {
    first_line = line_integer(buf);
    if (fgets(buf, sizeof(buf), f)) {
      is_notice = line_integer(buf) != 0;
      while (fgets(buf, sizeof(buf), f)) message += buf;
    }
  }
  fclose(f);
}

bool name_is_safe(const std::string& name, size_t max_len) {
  std::string path;
  return name.size() <= max_len && guest_file_path(name, path);
}

void log_rejected(const char* what, const std::string& name) {
  vboxlog_msg("ERROR: Ignoring %s '%s': guest file names must stay inside the shared directory.",
              what, name.c_str());
}

// Clears a single name that may not be used.
void check_single(std::string& name, const char* what) {
  if (name.empty() || name_is_safe(name, MAX_GUEST_PATH)) return;
  log_rejected(what, name);
  name.clear();
}

}  // namespace

GuestEntry guest_entry(const std::string& path, std::string* link) {
  // A folder on the way that is a link would lead out of "shared" as well.
  struct stat sb;
  size_t slash = path.find('/', sizeof(SHARED_DIR));
  for (;; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (lstat(part.c_str(), &sb) != 0) return ENTRY_NONE;
    if (S_ISLNK(sb.st_mode)) {
      if (link) *link = part;
      return ENTRY_LINK;
    }
    if (slash == std::string::npos) return ENTRY_FILE;
  }
}

bool guest_file_path(const std::string& name, std::string& path) {
  path.clear();
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  std::string full = std::string(SHARED_DIR) + "/" + name;
  if (full.size() > MAX_GUEST_PATH) return false;
  path = full;
  return true;
}

void reject_unsafe_guest_names(VBOX_VM& vm) {
  check_single(vm.fraction_done_filename, "progress file");
  check_single(vm.completion_trigger_file, "completion trigger file");
  check_single(vm.temporary_exit_trigger_file, "temporary exit trigger file");

  std::vector<std::string> kept;
  for (const std::string& name : vm.copy_to_shared) {
    if (name_is_safe(name, MAX_GUEST_PATH)) {
      kept.push_back(name);
    } else {
      log_rejected("copy_to_shared file", name);
    }
  }
  vm.copy_to_shared = kept;

  kept.clear();
  for (const std::string& name : vm.trickle_trigger_files) {
    if (name_is_safe(name, MAX_LIST_NAME)) {
      kept.push_back(name);
    } else {
      log_rejected("trickle trigger file", name);
    }
  }
  vm.trickle_trigger_files = kept;

  for (size_t i = 0; i < vm.intermediate_upload_files.size();) {
    const std::string& name = vm.intermediate_upload_files[i].file;
    if (name_is_safe(name, MAX_LIST_NAME)) {
      ++i;
    } else {
      log_rejected("intermediate upload file", name);
      vm.intermediate_upload_files.erase(vm.intermediate_upload_files.begin() + i);
    }
  }
}

bool read_fraction_done(double& fraction_done, VBOX_VM& vm) {
  std::string path;
  if (!guest_file_path(vm.fraction_done_filename, path)) return false;
  FILE* f = open_guest_file(path);
  if (!f) return false;
  if (fseek(f, -32, SEEK_END) != 0) rewind(f);
  double value = 0;
  char line[256];
  while (fgets(line, sizeof(line), f)) {
    double x;
    // A "nan" would survive the range limit below and reach the client.
    if (sscanf(line, "%lf", &x) == 1 && !std::isnan(x)) value = x;
  }
  fclose(f);
  if (value > 1) value = 1;
  if (value < 0) value = 0;
  fraction_done = value;
  return true;
}

bool completion_file_exists(VBOX_VM& vm) {
  std::string path;
  return guest_file_path(vm.completion_trigger_file, path) && trigger_present(path);
}

void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               VBOX_VM& vm) {
  int code;
  read_trigger_file(vm.completion_trigger_file, code, is_notice, message);
  exit_code = code != 0 ? 1 : 0;
}

bool temporary_exit_file_exists(VBOX_VM& vm) {
  std::string path;
  return guest_file_path(vm.temporary_exit_trigger_file, path) && trigger_present(path);
}

void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message, VBOX_VM& vm) {
  read_trigger_file(vm.temporary_exit_trigger_file, delay, is_notice, message);
}

void delete_temporary_exit_trigger_file(VBOX_VM& vm) {
  std::string path;
  if (guest_file_path(vm.temporary_exit_trigger_file, path) && trigger_present(path)) {
    quarn_delete_file(path.c_str());
  }
}

void check_trickle_triggers(VBOX_VM& vm) {
  for (const std::string& name : vm.trickle_trigger_files) {
    // "trickle_up.xml" holds one trickle until the client has been told
    // of it: a second one written now would replace the first unseen.
    // The remaining triggers wait for the next scan.
    if (quarn_trickle_up_pending()) return;
    std::string path;
    if (name.size() > MAX_LIST_NAME || !guest_file_path(name, path)) continue;
    if (!trigger_present(path)) continue;
    vboxlog_msg("Reporting a trickle. (%s)", name.c_str());
    std::string text;
    if (read_guest_file(path, text) != 0) {
      vboxlog_msg("ERROR: can't read trickle trigger file %s", name.c_str());
    } else {
      char variety[256];
      snprintf(variety, sizeof(variety), "%s", name.c_str());
      int r = quarn_send_trickle_up(variety, text.c_str());
      if (r) vboxlog_msg("quarn_send_trickle_up() failed: %s (%d)", quarnerror(r), r);
    }
    quarn_delete_file(path.c_str());
  }
}

void check_intermediate_uploads(VBOX_VM& vm) {
  for (VBOX_INTERMEDIATE_UPLOAD& upload : vm.intermediate_upload_files) {
    if (upload.ignore) continue;
    std::string path;
    if (upload.file.size() > MAX_LIST_NAME || !guest_file_path(upload.file, path)) continue;
    GuestEntry entry = guest_entry(path);
    if (entry == ENTRY_NONE) continue;
    if (entry == ENTRY_LINK) {
      // The client would upload whatever the link points at.
      vboxlog_msg("ERROR: '%s' is a symbolic link; it will not be uploaded.", path.c_str());
      upload.ignore = true;
      continue;
    }
    if (!upload.reported) {
      vboxlog_msg("Reporting an intermediate file. (%s)", upload.file.c_str());
      int r = quarn_upload_file(upload.file);
      if (r == 0) {
        upload.reported = true;
      } else {
        vboxlog_msg("quarn_upload_file() failed: %s", quarnerror(r));
        upload.ignore = true;
      }
    } else if (quarn_upload_status(upload.file) == 0) {
      vboxlog_msg("Intermediate file uploaded. (%s)", upload.file.c_str());
      upload.ignore = true;
    }
  }
}

void report_web_graphics_url(VBOX_VM& vm) {
  if (vm.pf_host_port == 0 || quarn_file_exists("graphics_app")) return;
  char url[256];
  snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
  vboxlog_msg("Detected: Web Application Enabled (%s)", url);
  quarn_web_graphics_url(url);
}

void report_remote_desktop_info(VBOX_VM& vm) {
  if (vm.rd_host_port == 0) return;
  char addr[256];
  snprintf(addr, sizeof(addr), "localhost:%d", vm.rd_host_port);
  vboxlog_msg("Detected: Remote Desktop Enabled (%s)", addr);
  quarn_remote_desktop_addr(addr);
}
