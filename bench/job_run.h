// One supervised job for the benchmarks: guestkeeper in a fresh slot under
// the client stand-in, with the VBoxManage stand-in first on PATH and its own
// HOME and VirtualBox home, all inside a temporary tree that is removed with
// the object. While the run goes on, a callback is called about every 20 ms
// so that the caller can sample the process and the stand-ins' files.
#ifndef GK_BENCH_JOB_RUN_H
#define GK_BENCH_JOB_RUN_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "testkit/job_tree.h"

struct BenchPaths {
  std::string tools_bin;    // folder of the built VBoxManage and standin_client
  std::string guestkeeper;  // the built program
};

// One line of the client stand-in's record (text as recorded, escapes left in).
using RecordEvent = testkit::RecordEvent;

class JobRun {
 public:
  // Makes the tree (slot/, vbox/, project/, a stand-in disk image); aborts
  // the benchmark when no temporary directory can be made.
  explicit JobRun(const BenchPaths& paths);
  // The destructor removes the tree; the stand-in's VM processes end with it.
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  void job(const std::string& elements);     // "slot/vbox_job.xml"
  void vbox_conf(const std::string& lines);  // the VBoxManage stand-in's configuration

  // Runs the client stand-in with `client_args` and, after "--", the program
  // (preceded by `wrapper`, e.g. a tracer, when given). `tick` gets the
  // seconds since the start; it may read files but must return quickly.
  // Returns the client stand-in's exit status (-1 when it could not run).
  int run(const std::vector<std::string>& client_args, const std::vector<std::string>& wrapper,
          const std::function<void(double)>& tick);

  // Wall clock just before the client stand-in was started: the record's
  // times are relative to a moment at or shortly after it.
  double started_at() const { return started_at_; }
  // The events recorded so far (readable while the run goes on).
  std::vector<RecordEvent> events() const;
  // First event of that name whose text holds `part`; null when there is none.
  static const RecordEvent* find(const std::vector<RecordEvent>& events, const std::string& name,
                                 const std::string& part = "");
  // The program's process ID from the record's "start" event, or 0.
  pid_t program_pid() const;

  // Runs the VBoxManage stand-in with `args` as another VirtualBox client
  // would, on this run's VirtualBox home; its exit status (-1: not run).
  int vboxmanage(const std::vector<std::string>& args) const;

  std::string root() const { return tree_.root(); }
  std::string slot() const { return tree_.slot(); }
  std::string vbox_home() const { return tree_.vbox_home(); }
  // The settings file and execution log of the job's one VM ("" while the
  // VM's folder does not exist yet).
  std::string vm_folder() const;
  // How many VBoxManage invocations so far held `part` (the stand-in's
  // invocation log).
  int invocations(const std::string& part) const;

 private:
  BenchPaths paths_;
  testkit::JobTree tree_;
  double started_at_ = 0;
};

using testkit::read_file;

#endif  // GK_BENCH_JOB_RUN_H
