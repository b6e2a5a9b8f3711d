/*
 * Turns an strace log into a list of child processes in one pass over its lines. A call that
 * strace split in two is joined again first; then clones and forks by the first process's threads
 * yield children or further threads, and execve calls are kept by process ID. Programs are
 * attached to the children only after the last line, because a child's execve can appear before
 * the line that completes its parent's clone.
 */
#include "spawn_trace.h"

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace {

const char kUnfinished[] = " <unfinished ...>";

struct Exec {
  std::string program, args;
};

}  // namespace

std::vector<Spawn> direct_children(const std::string& strace_output) {
  std::istringstream in(strace_output);
  std::string line;
  long leader = 0;
  std::set<long> own_threads;
  std::map<long, std::string> pending;  // pid -> start of an unfinished call
  std::map<long, double> pending_when;
  std::map<long, Exec> execs;
  std::vector<Spawn> children;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long pid = 0;
    double when = 0;
    if (!(fields >> pid >> when)) continue;
    std::string call;
    std::getline(fields, call);
    if (!call.empty() && call[0] == ' ') call.erase(0, 1);
    if (leader == 0) {
      leader = pid;
      own_threads.insert(pid);
    }
    if (call.size() >= sizeof(kUnfinished) - 1 &&
        call.compare(call.size() - (sizeof(kUnfinished) - 1), std::string::npos, kUnfinished) ==
            0) {
      pending[pid] = call.substr(0, call.size() - (sizeof(kUnfinished) - 1));
      pending_when[pid] = when;
      continue;
    }
    if (call.rfind("<... ", 0) == 0) {
      size_t resumed = call.find(" resumed>");
      if (resumed == std::string::npos || !pending.count(pid)) continue;
      // "clone(flags=X <unfinished ...>" and "<... clone resumed>) = 42" become "clone(flags=X) =
      // 42". The 9 is the length of " resumed>", and the time stays that of the first half.
      call = pending[pid] + call.substr(resumed + 9);
      when = pending_when[pid];
      pending.erase(pid);
    }
    size_t paren = call.find('(');
    // The last " = " is taken, because an argument may hold one too.
    size_t eq = call.rfind(" = ");
    if (paren == std::string::npos || eq == std::string::npos) continue;
    std::string name = call.substr(0, paren);
    long result = atol(call.c_str() + eq + 3);
    if (name == "execve") {
      // A failed execve, such as a try along PATH, is passed over, and once one has succeeded
      // later ones are ignored.
      if (result != 0 || execs.count(pid)) continue;
      Exec e;
      size_t q1 = call.find('"');
      size_t q2 = q1 == std::string::npos ? q1 : call.find('"', q1 + 1);
      if (q2 != std::string::npos) e.program = call.substr(q1 + 1, q2 - q1 - 1);
      size_t b1 = call.find('[');
      size_t b2 = b1 == std::string::npos ? b1 : call.find(']', b1);
      if (b2 != std::string::npos) e.args = call.substr(b1 + 1, b2 - b1 - 1);
      execs[pid] = e;
    } else if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork") {
      if (result <= 0 || !own_threads.count(pid)) continue;
      // The new thread's own clones must count as the program's, so its ID joins the set instead
      // of the list.
      if (call.find("CLONE_THREAD") != std::string::npos) {
        own_threads.insert(result);
        continue;
      }
      Spawn s;
      s.when = when;
      s.pid = result;
      children.push_back(s);
    }
  }
  for (Spawn& s : children) {
    auto e = execs.find(s.pid);
    if (e == execs.end()) continue;
    s.program = e->second.program;
    s.args = e->second.args;
  }
  return children;
}
