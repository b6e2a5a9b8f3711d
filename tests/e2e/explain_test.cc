// --explain on the slot of a job the program has just run: the explanation follows what the
// program logs today (tests/inspect/explain_test.cc reads logs captured earlier).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "scenario.h"

namespace e2e {
namespace {

// The real program's --explain on `slot`: its output, and its exit status in `status`.
std::string explain(const std::string& slot, int& status) {
  std::string cmd = std::string("'") + GK_GUESTKEEPER_BIN + "' --explain '" + slot + "' 2>&1";
  std::string out;
  status = -1;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int w = pclose(p);
  if (WIFEXITED(w)) status = WEXITSTATUS(w);
  return out;
}

TEST(Explain, AJobJustRunIsExplainedByItsRow) {
  const struct {
    const char* job;
    const char* vbox;
    const char* row;
  } cases[] = {
      {"<job_duration>3600</job_duration>", "at 2 poweroff",
       "Troubleshooting row: final 194, or the VM's exit code\n"},
      {"", "at 2 file later 60\\n1\\nBack soon\\n",
       "Troubleshooting row: temporary, the guest's delay and message\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vbox);
    Scenario s;
    s.job(std::string("<enable_shared_directory/>\n<completion_trigger_file>done"
                      "</completion_trigger_file>\n<temporary_exit_trigger_file>later"
                      "</temporary_exit_trigger_file>\n") +
          c.job);
    s.vbox(c.vbox);
    s.run();
    int status = -1;
    std::string out = explain(s.slot_path(""), status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find(c.row), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace e2e
