// Process tree accounting and control: a snapshot of the host's process table
// arranged as a tree, the CPU time of a process and its descendants, and the
// suspension, resumption and termination of this program's descendants.
//
// Every snapshot reads the whole process table (on macOS by starting a
// process-listing command), so callers take one only when they need it. The
// functions keep no state between calls except the brand number, read once.
#ifndef GK_RUNTIME_PROCINFO_H
#define GK_RUNTIME_PROCINFO_H

#include <map>
#include <vector>

// One process of a snapshot.
struct PROCINFO {
  int pid;
  int parent_pid;
  double virtual_bytes;         // virtual size, bytes
  double resident_bytes;        // resident size, bytes
  unsigned long page_faults;    // page-ins
  double cpu_time;              // user plus system CPU time, seconds
  bool is_client_process;       // the client, one of its jobs, or the screen saver
  char exe_name[256];           // the executable's short name
  bool visited;                 // already counted in the current tree walk
  std::vector<int> child_pids;  // children in ascending order of process ID

  PROCINFO();
  void clear();  // back to the all-empty state
};

// A snapshot: process ID -> PROCINFO, ordered by process ID.
typedef std::map<int, PROCINFO> PROC_MAP;

// Takes a snapshot of the host's process table into `pm` (emptied first).
// 0; -108 when the table cannot be read; -139 when it is empty (no heading
// line). On failure `pm` holds what was read before the failure (nothing).
int procinfo_setup(PROC_MAP& pm);

// Parses a process listing in the format of platform::read_process_listing
// into `pm` (emptied first) and links the tree: the heading line is skipped,
// lines are read until one does not hold the seven leading values. The first
// entry of a process ID listed twice stays. `self_pid` marks this program's
// own process as a client process; `brand` selects the branded client name
// recognised besides the fixed ones (0: none). 0, or -139 when the text has
// no complete heading line (then `pm` is empty).
int procinfo_parse_listing(const char* text, PROC_MAP& pm, int self_pid, long brand);

// Adds up the processes of a job into `pi`: the process `pi.pid` and those in
// `extra_pids` (may be null) with their CPU times and sizes summed, and their
// descendants with CPU time summed but only the largest sizes counted. Marks
// what it counts as client processes and visited (each process is counted at
// most once); marks the process whose name equals `graphics_program` (may be
// null) as a client process.
void procinfo_app(PROCINFO& pi, std::vector<int>* extra_pids, PROC_MAP& pm, char* graphics_program);

// CPU time, seconds, of `pid` and all its descendants; 0 when no snapshot can
// be taken, `pid` is not in it, or `pid` is 0 or negative.
double process_tree_cpu_time(int pid);

// Resets `pi` and sums CPU time and sizes of every process of `pm` that is not
// a client process and is not one of VirtualBox's service processes.
void procinfo_non_quarn(PROCINFO& pi, PROC_MAP& pm);

// All descendants of `pid`, without `pid`, depth first in pre-order; empty when
// no snapshot can be taken or `pid` is not in it.
void get_descendants(int pid, std::vector<int>& descendants);

// Terminates this program's descendants. With `main_child` 0: SIGTERM to each
// of them, no waiting. Otherwise SIGTERM to `main_child`, then up to ten checks
// one second apart for whether any descendant still exists, and if one does
// after the tenth, SIGTERM to every descendant collected and to every
// descendant found anew. Signals to processes that are gone are ignored.
// Reaps those of the descendants that are this program's own children. The
// pauses between the checks are slept on the installed Env (support/env.h).
void kill_descendants(int main_child);

// SIGCONT (resume) or SIGSTOP to each of this program's descendants.
void suspend_or_resume_descendants(bool resume);
// The same for one process; the result of kill(): 0, or -1 with errno set
// (ESRCH, without a signal sent, for a `pid` of 0 or less).
int suspend_or_resume_process(int pid, bool resume);

// Scheduling niceness for a priority class 1..5: 19, 10, 0, -10, -16; 0 otherwise.
int process_priority_value(int priority);

#endif  // GK_RUNTIME_PROCINFO_H
