// The text of a process listing (platform::read_process_listing's format),
// and its assembly from macOS's libproc answers for one process tree. The
// assembly is written against an interface of the few libproc calls it
// makes, so that it is built and tested on every platform; the macOS side of
// the platform layer gives it the real calls. Part of the platform layer:
// nothing outside it includes this.
#ifndef GK_SUPPORT_PROCESS_LISTING_H
#define GK_SUPPORT_PROCESS_LISTING_H

#include <cstdint>
#include <string>

namespace platform {

// The heading line of every listing.
extern const char kListingHeading[];

// Appends one process's line to a listing: sizes in kilobytes, the CPU time
// in hundredths of a second (written as minutes and seconds), control
// characters of the name shown as '?' so that a line stays one line.
void append_listing_line(int pid, int parent_pid, unsigned long long resident_kb,
                         unsigned long long virtual_kb, unsigned long long pageins,
                         unsigned long long cpu_hundredths, const char* name, std::string& text);

// What libproc's PROC_PIDT_SHORTBSDINFO tells of a process (the fields used).
struct libproc_short_info {
  int pid = 0;
  int parent_pid = 0;
  bool zombie = false;  // ended, not yet reaped by its parent
  char name[17] = {};   // the short command name, at most 16 bytes
};

// What libproc's PROC_PIDTASKINFO tells of a process (the fields used).
struct libproc_task_info {
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t total_user = 0;    // CPU time in Mach absolute time units
  std::uint64_t total_system = 0;  // the same
  std::int32_t pageins = 0;
};

// The libproc calls, each answering as libproc does.
class libproc_calls {
 public:
  virtual ~libproc_calls() {}
  // proc_listpids(PROC_PPID_ONLY, parent_pid, buffer, buffer_bytes): the
  // number of bytes of process IDs written (a full buffer may mean that more
  // did not fit), 0 with errno set on failure.
  virtual int list_children(int parent_pid, int* buffer, int buffer_bytes) = 0;
  // proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, ...): the bytes filled, 0 with
  // errno set on failure (ESRCH: no such process; EPERM: refused).
  virtual int short_info(int pid, libproc_short_info& out) = 0;
  // proc_pidinfo(pid, PROC_PIDTASKINFO, ...): the same (a zombie has no task).
  virtual int task_info(int pid, libproc_task_info& out) = 0;
  // mach_timebase_info: nanoseconds = Mach units * numer / denom.
  virtual void timebase(std::uint32_t& numer, std::uint32_t& denom) = 0;
};

// How assembling a tree listing went.
enum class tree_listing_result {
  listed,        // `text` holds the heading and every process of the tree that could be read
  root_refused,  // the system would not describe the root process itself (`text` is empty)
};

// Fills `text` with the heading and one line for `root_pid` and each of its
// descendants, breadth first, through `calls`. A process that ended meanwhile
// is left out with its subtree; one whose task libproc refuses (another
// user's, a setuid program's) or that is a zombie stays with sizes and times
// of 0, and its name "?" when even its short information is refused. A
// `root_pid` that does not exist gives the heading alone. Thread-safe as far
// as `calls` is.
tree_listing_result libproc_tree_listing(libproc_calls& calls, int root_pid, std::string& text);

}  // namespace platform

#endif  // GK_SUPPORT_PROCESS_LISTING_H
