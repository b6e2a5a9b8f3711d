// The text of a process listing, and its assembly from libproc's answers.
#include "support/process_listing.h"

#include <errno.h>
#include <stdio.h>

#include <set>
#include <vector>

namespace platform {

const char kListingHeading[] = "PID PPID RSS VSZ PAGEIN TIME COMMAND\n";

void append_listing_line(int pid, int parent_pid, unsigned long long resident_kb,
                         unsigned long long virtual_kb, unsigned long long pageins,
                         unsigned long long cpu_hundredths, const char* name, std::string& text) {
  char shown[256];
  snprintf(shown, sizeof shown, "%s", name);
  for (char* c = shown; *c; c++) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
  }
  unsigned long long minutes = cpu_hundredths / 6000ULL;
  unsigned long long rest = cpu_hundredths % 6000ULL;
  char line[512];
  snprintf(line, sizeof line, "%d %d %llu %llu %llu %llu:%02llu.%02llu %s\n", pid, parent_pid,
           resident_kb, virtual_kb, pageins, minutes, rest / 100ULL, rest % 100ULL, shown);
  text += line;
}

namespace {

// Room for this many process IDs at first; doubled while a list fills it, up
// to the last size.
const size_t kFirstChildRoom = 64;
const size_t kMostChildRoom = 64 * 1024;
// No tree of a VM is larger; a bound against a table that changes under us.
const size_t kMostTreeProcesses = 100000;

// The children of `pid` as libproc names them; empty when it has none or
// libproc fails. The answer is in bytes, and a full buffer may have cut it.
std::vector<int> children_of(libproc_calls& calls, int pid) {
  std::vector<int> ids(kFirstChildRoom);
  for (;;) {
    int room = static_cast<int>(ids.size() * sizeof(int));
    int bytes = calls.list_children(pid, ids.data(), room);
    if (bytes <= 0) return std::vector<int>();
    if (bytes < room || ids.size() >= kMostChildRoom) {
      ids.resize(static_cast<size_t>(bytes) / sizeof(int));
      break;
    }
    ids.assign(ids.size() * 2, 0);
  }
  std::vector<int> children;
  for (int id : ids) {
    if (id > 0 && id != pid) children.push_back(id);
  }
  return children;
}

enum class described { yes, gone, refused };

// Appends the line of `pid`, a child of `parent_pid` (or the root, whose
// parent its own information names). Sizes and times are those of its task,
// 0 where there is none (a zombie) or libproc refuses it.
described describe(libproc_calls& calls, int pid, int parent_pid, std::string& text) {
  libproc_short_info info;
  errno = 0;
  if (calls.short_info(pid, info) < static_cast<int>(sizeof info)) {
    if (errno == ESRCH) return described::gone;
    append_listing_line(pid, parent_pid, 0, 0, 0, 0, "?", text);
    return described::refused;
  }
  libproc_task_info task;
  errno = 0;
  bool has_task = !info.zombie && calls.task_info(pid, task) >= static_cast<int>(sizeof task);
  if (!has_task) {
    if (!info.zombie && errno == ESRCH) return described::gone;
    append_listing_line(pid, info.parent_pid, 0, 0, 0, 0, info.name, text);
    return info.zombie ? described::yes : described::refused;
  }
  std::uint32_t numer = 1, denom = 1;
  calls.timebase(numer, denom);
  if (numer == 0 || denom == 0) numer = denom = 1;
  double ns = static_cast<double>(task.total_user + task.total_system) * numer / denom;
  std::int32_t pageins = task.pageins < 0 ? 0 : task.pageins;
  append_listing_line(pid, info.parent_pid, task.resident_bytes / 1024, task.virtual_bytes / 1024,
                      static_cast<unsigned long long>(pageins),
                      static_cast<unsigned long long>(ns / 1e7), info.name, text);
  return described::yes;
}

}  // namespace

tree_listing_result libproc_tree_listing(libproc_calls& calls, int root_pid, std::string& text) {
  text = kListingHeading;
  // Breadth first from the root, each process once (an ID reused meanwhile
  // could otherwise come round again).
  std::vector<int> pending(1, root_pid), parents(1, 0);
  std::set<int> seen;
  seen.insert(root_pid);
  for (size_t i = 0; i < pending.size() && i < kMostTreeProcesses; i++) {
    described d = describe(calls, pending[i], parents[i], text);
    if (i == 0 && d == described::refused) {
      text.clear();
      return tree_listing_result::root_refused;
    }
    if (d == described::gone) continue;
    for (int child : children_of(calls, pending[i])) {
      if (!seen.insert(child).second) continue;
      pending.push_back(child);
      parents.push_back(pending[i]);
    }
  }
  return tree_listing_result::listed;
}

}  // namespace platform
