// One job's temporary tree for runs of a program under the client stand-in:
// slot/ (with a stand-in disk image "vm_image.vdi"), vbox/ (the VirtualBox
// home) and project/, removed with the object. run() starts the client
// stand-in there with the VBoxManage stand-in first on PATH and HOME and
// VBOX_USER_HOME inside the tree. Shared by the end-to-end tests and the
// benchmarks. Main thread only.
#ifndef GK_TESTS_TESTKIT_JOB_TREE_H
#define GK_TESTS_TESTKIT_JOB_TREE_H

#include <functional>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace testkit {

class JobTree {
 public:
  // `prefix` names the temporary tree; aborts when none can be made.
  explicit JobTree(const std::string& prefix);
  // Removes the tree; without its registry every VM process of the
  // VBoxManage stand-in ends by itself.
  ~JobTree();
  JobTree(const JobTree&) = delete;
  JobTree& operator=(const JobTree&) = delete;

  const std::string& root() const { return root_; }
  std::string slot() const { return root_ + "/slot"; }
  std::string vbox_home() const { return root_ + "/vbox"; }
  std::string project() const { return root_ + "/project"; }

  // "slot/vbox_job.xml" holding <vbox_job> + elements + </vbox_job>.
  void job(const std::string& elements) const;
  // The VBoxManage stand-in's configuration, one directive a line.
  void vbox_conf(const std::string& lines) const;

  // Runs "<tools_bin>/standin_client --slot <slot> <client_args> -- <program>"
  // in the tree's root, its output to `output`, and waits for it, calling
  // `tick` (when given) about every 20 ms meanwhile. The stand-in's VM
  // processes end at the latest with the calling process. Returns the client
  // stand-in's exit status (128 + the signal's number when one ended it), or
  // -1 when it could not be started or waited for.
  int run(const std::string& tools_bin, const std::vector<std::string>& client_args,
          const std::vector<std::string>& program, const std::string& output,
          const std::function<void()>& tick = nullptr) const;

  // Runs "<tools_bin>/VBoxManage -q <args>" in the tree's environment, as
  // another VirtualBox client would, and waits for it; its standard output
  // and error go to `out`. Returns its exit status as run() does.
  int vboxmanage(const std::string& tools_bin, const std::vector<std::string>& args,
                 std::string& out) const;

 private:
  std::vector<std::string> environment(const std::string& tools_bin) const;
  // Starts args[0] with the tree's environment in its root, output to
  // `output`; the process ID, or -1.
  pid_t spawn(const std::string& tools_bin, std::vector<std::string> args,
              const std::string& output) const;
  std::string root_;
};

}  // namespace testkit

#endif  // GK_TESTS_TESTKIT_JOB_TREE_H
