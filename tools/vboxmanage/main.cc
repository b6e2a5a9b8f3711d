// VBoxManage stand-in: entry point. Logs the invocation, applies injected faults, then runs the
// command. Also the body of the detached VM process that startvm forks.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "util.h"

namespace standin {
namespace {

// Sleeps `seconds`, or less when the watched test process is gone, so that a hang leaves
// nothing behind.
void wait_out(const Config& config, double seconds) {
  double end = now_seconds() + seconds;
  while (now_seconds() < end && !(config.watch_pid > 0 && !process_alive(config.watch_pid)))
    sleep_seconds(std::min(0.1, end - now_seconds()));
}

struct Command {
  const char* name;
  int (*run)(Invocation&);
};

const Command kCommands[] = {
    {"createvm", cmd_createvm},
    {"registervm", cmd_registervm},
    {"unregistervm", cmd_unregistervm},
    {"modifyvm", cmd_modifyvm},
    {"storagectl", cmd_storagectl},
    {"storageattach", cmd_storageattach},
    {"sharedfolder", cmd_sharedfolder},
    {"bandwidthctl", cmd_bandwidthctl},
    {"closemedium", cmd_closemedium},
    {"showvminfo", cmd_showvminfo},
    {"showhdinfo", cmd_showmediuminfo},
    {"showmediuminfo", cmd_showmediuminfo},
    {"list", cmd_list},
    {"snapshot", cmd_snapshot},
    {"debugvm", cmd_debugvm},
    {"metrics", cmd_metrics},
    {"startvm", cmd_startvm},
    {"controlvm", cmd_controlvm},
};

std::string quote_arg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  for (char c : a) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void log_call(const std::string& home, const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) line += (i ? " " : "") + quote_arg(argv[i]);
  append_file(home + "/standin_calls.log", line + "\n");
}

// Finds the first matching rule that is not used up and counts its use. -1 when none fires.
// Counts are kept per rule text, so a test that rewrites the configuration starts new rules at 0.
int fire_fault(const Invocation& inv) {
  const auto& rules = inv.config.faults;
  if (rules.empty()) return -1;
  HomeLock lock(inv.home);
  std::string path = inv.home + "/standin_faults.txt";
  std::map<std::string, int> used;
  std::string text;
  if (read_file(path, text)) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::vector<std::string> f =
          split_fields(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      if (f.size() == 2) used[f[1]] = std::atoi(f[0].c_str());
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    const FaultRule& r = rules[i];
    if (r.words.size() > inv.args.size()) continue;
    bool match = true;
    for (size_t w = 0; w < r.words.size() && match; ++w) match = r.words[w] == inv.args[w];
    if (!match || (r.times >= 0 && used[r.text] >= r.times)) continue;
    ++used[r.text];
    std::string out;
    for (const auto& u : used)
      if (u.second > 0) out += join_fields({std::to_string(u.second), u.first}) + "\n";
    write_file_atomic(path, out);
    return static_cast<int>(i);
  }
  return -1;
}

int dispatch(Invocation& inv) {
  if (inv.args.empty()) return syntax_error("No command given");
  if (inv.args[0] == "--version" || inv.args[0] == "-v" || inv.args[0] == "-version")
    return cmd_version(inv);
  for (const auto& c : kCommands)
    if (inv.args[0] == c.name) return c.run(inv);
  return syntax_error("Invalid command '" + inv.args[0] + "'");
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
  using namespace standin;
  Invocation inv;
  inv.home = vbox_home();
  make_dirs(inv.home);
  std::vector<std::string> all(argv + 1, argv + argc);
  log_call(inv.home, all);
  size_t first = 0;
  while (first < all.size() && (all[first] == "-q" || all[first] == "--nologo")) ++first;
  inv.args.assign(all.begin() + static_cast<long>(first), all.end());
  inv.config = load_config(inv.home);
  // Unreadable configuration lines are reported in a file: the output must stay VirtualBox's.
  std::string problems_path = inv.home + "/standin_config_errors.txt";
  if (inv.config.problems.empty()) {
    std::remove(problems_path.c_str());
  } else {
    std::string text;
    for (const auto& p : inv.config.problems) text += p + "\n";
    write_file_atomic(problems_path, text);
  }
  if (inv.config.warn_libxml)
    std::fprintf(stderr, "Warning: program compiled against libxml 208 using older 207\n");
  // VirtualBox's launcher script prints this before every command when the module is missing.
  if (inv.config.warn_vboxdrv) {
    std::printf(
        "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
        "         available for the current kernel (5.0.0-27-generic) or it failed to\n"
        "         load. Please recompile the kernel module and install it by\n\n"
        "           sudo /sbin/vboxconfig\n\n"
        "         You will not be able to start VMs until this problem is fixed.\n");
    std::fflush(stdout);
  }

  int rule = fire_fault(inv);
  if (rule >= 0) {
    const FaultRule& r = inv.config.faults[static_cast<size_t>(rule)];
    if (r.action == "hang") {
      wait_out(inv.config, std::atof(r.argument.c_str()));
    } else if (r.action == "hold_output") {
      // A helper that inherited the standard streams keeps them open after the command
      // itself has finished, as a service started by the command may.
      std::fflush(stdout);
      std::fflush(stderr);
      if (fork() == 0) {
        wait_out(inv.config, std::atof(r.argument.c_str()));
        _exit(0);
      }
    } else if (r.action == "output") {
      std::string text;
      read_file(r.argument, text);
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    } else if (r.action == "silent") {
      return 1;
    } else {
      // The lock error names the VM (the second word of VM commands); the others the command.
      std::string subject = inv.args.size() > 1 ? inv.args[1] : inv.args.empty() ? "" : inv.args[0];
      unsigned long code = std::strtoul(r.argument.c_str(), nullptr, 16);
      return injected_error(code, code == 0x80bb0007UL ? subject
                                  : inv.args.empty()   ? ""
                                                       : inv.args[0]);
    }
  }
  int status = dispatch(inv);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
