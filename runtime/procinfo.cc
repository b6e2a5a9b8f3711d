// Process tree accounting and control.
#include "runtime/procinfo.h"

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/error_numbers.h"
#include "support/foreign_file.h"
#include "support/platform.h"
#include "support/util.h"
#include "support/wait.h"

namespace {

const char* kBrandingFile = "/Library/Application Support/QUARN Data/Branding";

// Names (matched anywhere in the executable's name, ignoring case) of the
// client's own processes, and of its branded editions for brand numbers 1..3.
const char* const kClientNames[] = {"quarn", "screensaverengine"};
const char* const kBrandedClientNames[] = {"gridharbor", "sparecycle", "sharebench"};

// The service processes of VirtualBox, left out of the non-client sum.
const char* const kHypervisorServiceNames[] = {"VBoxSVC", "VBoxXPCOMIPCD"};

bool contains_ignoring_case(const char* haystack, const char* needle) {
  size_t n = strlen(needle);
  for (const char* h = haystack; *h; h++) {
    size_t i = 0;
    while (i < n && h[i] &&
           tolower(static_cast<unsigned char>(h[i])) ==
               tolower(static_cast<unsigned char>(needle[i]))) {
      i++;
    }
    if (i == n) return true;
  }
  return n == 0;
}

// The brand number from the branding file (0 when the file is absent or does
// not hold one).
long read_brand_number() {
  long b = 0;
  FILE* f = open_foreign_stream(kBrandingFile, kBrandingFileCap);
  if (f) {
    if (fscanf(f, "BrandId=%ld\n", &b) != 1) b = 0;
    fclose(f);
  }
  return b;
}

// The brand number, read once per process (safely from either thread).
long brand_number() {
  static const long brand = read_brand_number();
  return brand;
}

bool is_client_name(const char* exe_name, long brand) {
  for (const char* name : kClientNames) {
    if (contains_ignoring_case(exe_name, name)) return true;
  }
  if (brand >= 1 && brand <= 3 &&
      contains_ignoring_case(exe_name, kBrandedClientNames[brand - 1])) {
    return true;
  }
  return false;
}

// A count from the listing as an unsigned long; out-of-range values saturate.
unsigned long to_count(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(static_cast<unsigned long>(-1)))
    return static_cast<unsigned long>(-1);
  return static_cast<unsigned long>(v);
}

// Parses one listing line into `p`; false when the seven leading values are
// not all there. Sizes and page-ins are read as floating-point numbers so that
// a size beyond the range of int (a large virtual size) cannot overflow.
bool parse_listing_line(const char* line, PROCINFO& p) {
  int pid = 0, ppid = 0, minutes = 0;
  double rss_kb = 0, vsz_kb = 0, pageins = 0, seconds = 0;
  int name_start = -1;
  int n = sscanf(line, "%d%d%lf%lf%lf%d:%lf %n", &pid, &ppid, &rss_kb, &vsz_kb, &pageins, &minutes,
                 &seconds, &name_start);
  if (n < 7 || name_start < 0) return false;
  p.clear();
  p.pid = pid;
  p.parent_pid = ppid;
  p.resident_bytes = rss_kb * 1024;
  p.virtual_bytes = vsz_kb * 1024;
  p.page_faults = to_count(pageins);
  p.cpu_time = minutes * 60.0 + seconds;
  snprintf(p.exe_name, sizeof p.exe_name, "%s", line + name_start);
  return true;
}

// Adds the descendants of `p` to `pi`: CPU time summed, sizes the largest.
// A child already counted is skipped (its subtree with it).
void add_descendants(PROCINFO& pi, const PROCINFO& p, PROC_MAP& pm) {
  for (int child_pid : p.child_pids) {
    PROC_MAP::iterator it = pm.find(child_pid);
    if (it == pm.end()) continue;
    PROCINFO& child = it->second;
    if (child.visited) continue;
    child.visited = true;
    pi.cpu_time += child.cpu_time;
    if (child.virtual_bytes > pi.virtual_bytes) pi.virtual_bytes = child.virtual_bytes;
    if (child.resident_bytes > pi.resident_bytes) pi.resident_bytes = child.resident_bytes;
    child.is_client_process = true;
    add_descendants(pi, child, pm);
  }
}

void collect_descendants(int pid, PROC_MAP& pm, std::vector<int>& out) {
  PROC_MAP::iterator it = pm.find(pid);
  if (it == pm.end() || it->second.visited) return;
  it->second.visited = true;
  for (int child_pid : it->second.child_pids) {
    out.push_back(child_pid);
    collect_descendants(child_pid, pm, out);
  }
}

// Whether any of `pids` still exists. Own children that have ended are reaped
// here; a process that is not this program's child is probed with signal 0.
bool any_process_exists(const std::vector<int>& pids) {
  bool any = false;
  for (int pid : pids) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) {
      any = true;  // an own child, still running
    } else if (r < 0 && errno == ECHILD && process_exists(pid)) {
      any = true;
    }
  }
  return any;
}

void signal_all(const std::vector<int>& pids, int sig) {
  for (int pid : pids) {
    if (pid > 0) kill(pid, sig);
  }
}

}  // namespace

PROCINFO::PROCINFO() { clear(); }

void PROCINFO::clear() {
  pid = 0;
  parent_pid = 0;
  virtual_bytes = 0;
  resident_bytes = 0;
  page_faults = 0;
  cpu_time = 0;
  is_client_process = false;
  exe_name[0] = 0;
  visited = false;
  child_pids.clear();
}

int procinfo_parse_listing(const char* text, PROC_MAP& pm, int self_pid, long brand) {
  pm.clear();
  const char* line = strchr(text, '\n');
  if (!line) return ERR_GETS;  // not even a complete heading line
  line++;

  std::string buf;
  while (*line) {
    const char* end = strchr(line, '\n');
    size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
    buf.assign(line, len);
    if (!buf.empty() && buf.back() == '\r') buf.pop_back();
    PROCINFO p;
    if (!parse_listing_line(buf.c_str(), p)) break;
    p.is_client_process = (p.pid == self_pid) || is_client_name(p.exe_name, brand);
    pm.insert(PROC_MAP::value_type(p.pid, p));  // a second entry of a pid is dropped
    if (!end) break;
    line = end + 1;
  }

  for (PROC_MAP::iterator it = pm.begin(); it != pm.end(); ++it) {
    PROC_MAP::iterator parent = pm.find(it->second.parent_pid);
    if (parent != pm.end() && parent != it) parent->second.child_pids.push_back(it->first);
  }
  return 0;
}

int procinfo_setup(PROC_MAP& pm) {
  pm.clear();
  long brand = brand_number();
  std::string text;
  if (platform::read_process_listing(text) != 0) return ERR_FOPEN;
  return procinfo_parse_listing(text.c_str(), pm, static_cast<int>(getpid()), brand);
}

void procinfo_app(PROCINFO& pi, std::vector<int>* extra_pids, PROC_MAP& pm,
                  char* graphics_program) {
  for (PROC_MAP::iterator it = pm.begin(); it != pm.end(); ++it) {
    PROCINFO& p = it->second;
    bool is_root = p.pid == pi.pid;
    if (!is_root && extra_pids) {
      for (int extra : *extra_pids) {
        if (extra == p.pid) {
          is_root = true;
          break;
        }
      }
    }
    // A root already counted as a descendant of an earlier root is not
    // counted twice.
    if (is_root && !p.visited) {
      pi.cpu_time += p.cpu_time;
      pi.virtual_bytes += p.virtual_bytes;
      pi.resident_bytes += p.resident_bytes;
      p.is_client_process = true;
      p.visited = true;
      add_descendants(pi, p, pm);
    }
    if (graphics_program && strcmp(graphics_program, p.exe_name) == 0) {
      p.is_client_process = true;
    }
  }
}

double process_tree_cpu_time(int pid) {
  // 0 is no process (a VM whose process is not known yet); where the table
  // lists the kernel as process 0, its tree would be the whole host.
  if (pid <= 0) return 0;
  // Only the tree is read where the platform can: this runs every tenth
  // control-loop pass, and reading the whole table costs milliseconds.
  std::string text;
  if (platform::read_process_tree_listing(pid, text) != 0) return 0;
  PROC_MAP pm;
  if (procinfo_parse_listing(text.c_str(), pm, static_cast<int>(getpid()), brand_number()) != 0)
    return 0;
  PROCINFO pi;
  pi.pid = pid;
  procinfo_app(pi, nullptr, pm, nullptr);
  return pi.cpu_time;
}

void procinfo_non_quarn(PROCINFO& pi, PROC_MAP& pm) {
  pi.clear();
  for (PROC_MAP::iterator it = pm.begin(); it != pm.end(); ++it) {
    const PROCINFO& p = it->second;
    if (p.is_client_process) continue;
    bool service = false;
    for (const char* name : kHypervisorServiceNames) {
      if (strstr(p.exe_name, name)) service = true;
    }
    if (service) continue;
    pi.cpu_time += p.cpu_time;
    pi.virtual_bytes += p.virtual_bytes;
    pi.resident_bytes += p.resident_bytes;
  }
}

void get_descendants(int pid, std::vector<int>& descendants) {
  descendants.clear();
  PROC_MAP pm;
  if (procinfo_setup(pm) != 0) return;
  collect_descendants(pid, pm, descendants);
}

void kill_descendants(int main_child) {
  int self = static_cast<int>(getpid());
  std::vector<int> descendants;
  get_descendants(self, descendants);
  if (main_child == 0) {
    signal_all(descendants, SIGTERM);
    return;
  }
  if (main_child > 0) kill(main_child, SIGTERM);
  for (int i = 0; i < 10; i++) {
    if (!any_process_exists(descendants)) return;
    pause_for(1.0, 0);  // part of the exit: nothing ends it early
  }
  signal_all(descendants, SIGTERM);
  get_descendants(self, descendants);
  signal_all(descendants, SIGTERM);
}

void suspend_or_resume_descendants(bool resume) {
  std::vector<int> descendants;
  get_descendants(static_cast<int>(getpid()), descendants);
  signal_all(descendants, resume ? SIGCONT : SIGSTOP);
}

int suspend_or_resume_process(int pid, bool resume) {
  // kill() with 0 or a negative ID would stop a whole process group (this
  // program's own included) or every process of the user.
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return kill(pid, resume ? SIGCONT : SIGSTOP);
}

int process_priority_value(int priority) {
  switch (priority) {
    case 1:
      return 19;
    case 2:
      return 10;
    case 3:
      return 0;
    case 4:
      return -10;
    case 5:
      return -16;
    default:
      return 0;
  }
}
