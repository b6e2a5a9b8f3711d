// Processes that a traced program started, read from the output of
// `strace -f -ttt -e trace=execve,clone,clone3,fork,vfork -o FILE PROGRAM`.
#ifndef GK_BENCH_SPAWN_TRACE_H
#define GK_BENCH_SPAWN_TRACE_H

#include <string>
#include <vector>

struct Spawn {
  double when = 0;  // wall clock of the call that made the process
  long pid = 0;
  std::string program;  // path of its first successful execve; "" when it ran none
  std::string args;     // that execve's argument list as strace printed it
};

// The processes made directly by the first traced process (or one of its
// threads), in the order they were made. Threads are not processes and are
// left out; so are the descendants of the children.
std::vector<Spawn> direct_children(const std::string& strace_output);

#endif  // GK_BENCH_SPAWN_TRACE_H
