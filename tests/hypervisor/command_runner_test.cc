#include "hypervisor/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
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
    EXPECT_EQ(cmd.time_limit, kVbmTimeLimit);
  }
  EXPECT_EQ(vbm_command("snapshot \"{}\" list ", {"v"}, 0).time_limit, 0);
}

TEST(VbmResultCode, ReadsTheCodeDetailElseTheFirstParenthesisedCode) {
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
      // A process exit code printed before the COM result code is not it.
      {"VBoxManage: error: The virtual machine 'job' has terminated unexpectedly during startup "
       "with exit code 1 (0x1).  More details may be available in '/h/job/Logs/"
       "VBoxHardening.log'\n"
       "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
       "interface IMachine\n",
       0x80004005u},
      {"exit code 1 (0x1)\nCode CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution\n",
       0x80080005u},
      // Only a name right before the number makes a code detail.
      {"exit code 1 (0x1), code of (0x80004005)\n", 0x1u},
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
  // A start that failed when the VM process ended prints its exit code first.
  const std::string exited =
      "VBoxManage: error: The virtual machine 'job' has terminated unexpectedly during startup "
      "with exit code 1 (0x1)\n";
  for (const auto& s : kSamples) {
    const std::string text = StandinEnv::read(std::string(GK_SAMPLES_DIR) + "/vbox/" + s.file);
    ASSERT_FALSE(text.empty()) << s.file;
    EXPECT_EQ(vbm_result_code(text), static_cast<int>(s.code)) << s.file;
    if (s.code != 0) {
      EXPECT_EQ(vbm_result_code(exited + text), static_cast<int>(s.code)) << s.file;
    }
  }
}

TEST(VbmRunProcess, CapturesBothStreamsInTheCLocaleWithNoInput) {
  std::string output;
  setenv("LANG", "de_DE.UTF-8", 1);
  // The caller's standard input is a pipe that stays open and silent, as
  // the client's may be. The tool's is /dev/null: "cat" ends at once.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const int saved_stdin = dup(0);
  ASSERT_EQ(dup2(input[0], 0), 0);
  VBM_PROCESS_RESULT run = vbm_run_process(
      {"/bin/sh", "-c", "echo \"$LC_ALL/$LANG\"; echo to-stderr >&2; cat; exit 3"}, output, 5);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(input[0]);
  close(input[1]);
  unsetenv("LANG");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(output, "C/C\nto-stderr\n");
  EXPECT_EQ(run.output_size, output.size());

  EXPECT_EQ(vbm_run_process({"/bin/sh", "-c", "kill -9 $$"}, output, 45).exit_status, 128 + 9);
}

TEST(VbmRunProcess, ProgramThatCannotStartGivesFopenError) {
  std::string output = "stale";
  VBM_PROCESS_RESULT run = vbm_run_process({"/nonexistent/VBoxManage", "--version"}, output, 45);
  EXPECT_EQ(run.result, ERR_FOPEN);
  EXPECT_NE(run.error_number, 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(vbm_run_process({}, output, 45).result, ERR_FOPEN);
}

// A tool whose helper in the background keeps the output open, and the
// helper's process ID, so that the test can see both are gone.
struct HangingTool {
  StandinEnv env;
  std::string pid_file = env.root() + "/helper.pid";
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "sleep 60 & echo $! > '" + pid_file + "'; echo started; exit 0"};

  // SIGKILL is delivered before kill() returns, but the process may take
  // a moment to finish dying.
  void expect_helper_gone() {
    int helper = atoi(StandinEnv::read(pid_file).c_str());
    ASSERT_GT(helper, 0);
    for (int i = 0; i < 500 && alive(helper); ++i) usleep(10000);
    EXPECT_FALSE(alive(helper));
    if (alive(helper)) kill(helper, SIGKILL);
  }
};

TEST(VbmRunProcess, TimeLimitOrAbandonKillsTheWholeProcessGroup) {
  struct Case {
    int time_limit;
    bool abandon;  // the caller gives up once the helper is running
    int result;
  } cases[] = {{1, false, ERR_TIMEOUT}, {0, true, RUN_NEEDS_CLEANUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    HangingTool tool;
    std::function<bool()> abandon;
    if (c.abandon) {
      abandon = [&tool] { return !StandinEnv::read(tool.pid_file).empty(); };
    }
    std::string output;
    VBM_PROCESS_RESULT run = vbm_run_process(tool.argv, output, c.time_limit, abandon);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.exit_status, -1);
    // What was printed before the end is kept (the caller who gives up
    // may do so before the runner read it).
    if (!c.abandon) {
      EXPECT_EQ(output, "started\n");
    }
    tool.expect_helper_gone();
  }
}

TEST(VbmRunProcess, HugeAnswerIsReadToTheEndButKeptOnlyUpToTheLimit) {
  std::string output;
  const size_t total = kVbmOutputLimit + 3 * 4096;
  VBM_PROCESS_RESULT run = vbm_run_process(
      {"/bin/sh", "-c", "head -c " + std::to_string(total) + " /dev/zero; echo end >&2"}, output,
      45);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output_size, total + 4);
  EXPECT_EQ(output.size(), kVbmOutputLimit);
}

TEST(VbmCommandResult, ExitStatusCountsWhenNoCodeIsPrinted) {
  VBM_COMMAND list = vbm_command("snapshot \"{}\" list ", {"vm"}, 0);
  list.answer_on_failure = "does not have any snapshots";
  const VBM_COMMAND plain = vbm_command("controlvm \"{}\" pause", {"vm"});
  const std::string not_running = "VBoxManage: error: Machine 'vm' is not currently running\n";
  const std::string locked =
      StandinEnv::read(std::string(GK_SAMPLES_DIR) +
                       "/vbox/error-VBOX_E_INVALID_OBJECT_STATE-modifyvm-locked-4.2-1.txt");
  const std::string none =
      StandinEnv::read(std::string(GK_SAMPLES_DIR) + "/vbox/snapshot-list-none-4.3.4-1.txt");
  ASSERT_FALSE(locked.empty());
  ASSERT_FALSE(none.empty());
  struct Case {
    const VBM_COMMAND* command;
    int run_result, exit_status;
    const std::string* output;
    int expected;
  } cases[] = {
      {&plain, 0, 1, &not_running, VBM_FAILED_WITHOUT_CODE},
      {&plain, 0, 128 + 11, &not_running, VBM_FAILED_WITHOUT_CODE},
      {&plain, 0, 0, &not_running, 0},  // exit status 0: what it printed is an answer
      {&plain, 0, 1, &locked, VBOX_E_SESSION_LOCKED},
      {&plain, 0, 0, &locked, VBOX_E_SESSION_LOCKED},
      {&list, 0, 1, &none, 0},  // "no snapshots" is an answer
      {&plain, 0, 1, &none, VBM_FAILED_WITHOUT_CODE},
      {&plain, ERR_TIMEOUT, -1, &locked, ERR_TIMEOUT},
      {&plain, RUN_NEEDS_CLEANUP, -1, &locked, RUN_NEEDS_CLEANUP},
      {&plain, ERR_FOPEN, -1, &none, ERR_FOPEN},
  };
  for (const Case& c : cases) {
    VBM_PROCESS_RESULT run;
    run.result = c.run_result;
    run.exit_status = c.exit_status;
    EXPECT_EQ(vbm_command_result(*c.command, run, *c.output), c.expected)
        << c.command->text << " / " << c.exit_status << " / " << *c.output;
  }
  EXPECT_NE(VBM_FAILED_WITHOUT_CODE, 0);
}

}  // namespace
