#include "hypervisor/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "standin_env.h"
#include "support/error_numbers.h"
#include "support/util.h"

namespace {

// Whether `pid` is a live process (a zombie waiting for its reaper is not).
bool alive(int pid) {
  if (!process_exists(pid)) return false;
  std::string cmd = "ps -o stat= -p " + std::to_string(pid);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return true;
  char buf[64] = {0};
  bool got = fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  const char* s = buf;
  while (*s == ' ') ++s;
  return got && *s != 'Z';
}

struct TemplateCase {
  const char* tmpl;
  std::vector<std::string> values;
  std::vector<std::string> args;
  const char* text;
};

TEST(VbmCommand, SplitsTheTemplateAndKeepsEachValueOneArgument) {
  const TemplateCase cases[] = {
      {"--version ", {}, {"--version"}, "--version "},
      {"list extpacks", {}, {"list", "extpacks"}, "list extpacks"},
      {"modifyvm \"{}\" --memory {} ",
       {"job vm", "2047"},
       {"modifyvm", "job vm", "--memory", "2047"},
       "modifyvm \"job vm\" --memory 2047 "},
      // A quoted empty word is an argument of its own.
      {"storageattach \"{}\" --setuuid \"\" --medium \"{}\" ",
       {"vm", "/s/disk.vdi"},
       {"storageattach", "vm", "--setuuid", "", "--medium", "/s/disk.vdi"},
       "storageattach \"vm\" --setuuid \"\" --medium \"/s/disk.vdi\" "},
      // Values glued to literal text stay in their word.
      {"bandwidthctl \"{}\" set \"{}_net\" --limit {}K ",
       {"vm", "vm", "100"},
       {"bandwidthctl", "vm", "set", "vm_net", "--limit", "100K"},
       "bandwidthctl \"vm\" set \"vm_net\" --limit 100K "},
      // Quotes, blanks and shell syntax inside a value are data.
      {"createvm --name \"{}\" --register",
       {"a\"; touch x; \"$(touch y) b"},
       {"createvm", "--name", "a\"; touch x; \"$(touch y) b", "--register"},
       "createvm --name \"a\"; touch x; \"$(touch y) b\" --register"},
      // A missing value counts as empty.
      {"startvm \"{}\"", {}, {"startvm", ""}, "startvm \"\""},
  };
  for (const TemplateCase& c : cases) {
    VBM_COMMAND cmd = vbm_command(c.tmpl, c.values);
    EXPECT_EQ(cmd.args, c.args) << c.tmpl;
    EXPECT_EQ(cmd.text, c.text) << c.tmpl;
    EXPECT_EQ(cmd.time_limit, VBM_TIME_LIMIT);
  }
  EXPECT_EQ(vbm_command("snapshot \"{}\" list ", {"v"}, 0).time_limit, 0);
}

TEST(VbmResultCode, ReadsTheFirstParenthesisedCode) {
  struct Case {
    const char* output;
    unsigned int code;
  } cases[] = {
      {"VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE "
       "(0x80bb0007), component SessionMachine\n",
       0x80bb0007u},
      {"error: something failed\n", 0},
      {"", 0},
      {"first (0x80bb0001) then (0x80bb0004)\n", 0x80bb0001u},
      {"cut off (0x80004005", 0x80004005u},
      // A number too long for a code gives its first eight digits.
      {"at (0xfffff804e8d80000)\n", 0xfffff804u},
      {"Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server\n", 0x800706bau},
      // The unreachable service wins over another code.
      {"(0x80bb0007) later RPC_S_SERVER_UNAVAILABLE\n", 0x800706bau},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vbm_result_code(c.output), static_cast<int>(c.code)) << c.output;
  }
  EXPECT_LT(vbm_result_code("(0x80bb0007)"), 0);

  // VirtualBox's own answers (Windows and Unix builds).
  const struct {
    const char* file;
    unsigned int code;
  } kSamples[] = {
      {"error-CO_E_SERVER_EXEC_FAILURE-list-vms-4.2.12-windows-1.txt", 0x80080005u},
      {"error-VBOX_E_INVALID_OBJECT_STATE-modifyvm-locked-4.2-1.txt", 0x80bb0007u},
      {"error-VBOX_E_INVALID_OBJECT_STATE-startvm-locked-windows-1.txt", 0x80bb0007u},
      {"error-VBOX_E_OBJECT_NOT_FOUND-showvminfo-machinereadable-1.txt", 0x80bb0001u},
      // "(VERR_VMX_NO_VMX)" comes first but is no code.
      {"startvm-fail-VERR_VMX_NO_VMX-unix-1.txt", 0x80004005u},
      {"startvm-headless-success-windows-1.txt", 0},
      // Printed with exit code 1, but without a code it is no failure.
      {"snapshot-list-none-4.3.4-1.txt", 0},
  };
  for (const auto& s : kSamples) {
    const std::string text = StandinEnv::read(std::string(GK_SAMPLES_DIR) + "/vbox/" + s.file);
    ASSERT_FALSE(text.empty()) << s.file;
    EXPECT_EQ(vbm_result_code(text), static_cast<int>(s.code)) << s.file;
  }
}

TEST(VbmRunProcess, CapturesBothStreamsInTheCLocaleWithNoInput) {
  std::string output;
  int err = 0;
  setenv("LANG", "de_DE.UTF-8", 1);
  // The caller's standard input is a pipe that stays open and silent, as
  // the client's may be. The tool's is /dev/null: "cat" ends at once.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const int saved_stdin = dup(0);
  ASSERT_EQ(dup2(input[0], 0), 0);
  int rc = vbm_run_process(
      {"/bin/sh", "-c", "echo \"$LC_ALL/$LANG\"; echo to-stderr >&2; cat; exit 3"}, output, 5, err);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(input[0]);
  close(input[1]);
  unsetenv("LANG");
  EXPECT_EQ(rc, 0);  // the exit status is not used
  EXPECT_EQ(output, "C/C\nto-stderr\n");
}

TEST(VbmRunProcess, ProgramThatCannotStartGivesFopenError) {
  std::string output = "stale";
  int err = 0;
  EXPECT_EQ(vbm_run_process({"/nonexistent/VBoxManage", "--version"}, output, 45, err), ERR_FOPEN);
  EXPECT_NE(err, 0);
  EXPECT_EQ(output, "");
}

TEST(VbmRunProcess, TimeLimitKillsTheWholeProcessGroup) {
  StandinEnv env;
  const std::string pid_file = env.root() + "/helper.pid";
  std::string output;
  int err = 0;
  // The helper in the background keeps the output open; both must go.
  int rc = vbm_run_process(
      {"/bin/sh", "-c", "sleep 60 & echo $! > '" + pid_file + "'; echo started; wait"}, output, 1,
      err);
  EXPECT_EQ(rc, ERR_TIMEOUT);
  EXPECT_EQ(output, "started\n");

  int helper = atoi(StandinEnv::read(pid_file).c_str());
  ASSERT_GT(helper, 0);
  // SIGKILL is delivered before kill() returns, but the process may take a
  // moment to finish dying.
  for (int i = 0; i < 500 && alive(helper); ++i) usleep(10000);
  EXPECT_FALSE(alive(helper));
  if (alive(helper)) kill(helper, SIGKILL);
}

}  // namespace
