// The stand-in's commands. Each takes the invocation and returns the process exit status after
// printing what VBoxManage prints; state changes are made under the home lock.
#ifndef GK_TOOLS_VBOXMANAGE_COMMANDS_H
#define GK_TOOLS_VBOXMANAGE_COMMANDS_H

#include <string>
#include <utility>
#include <vector>

#include "config.h"

namespace standin {

struct Invocation {
  std::string home;
  Config config;
  std::vector<std::string> args;  // args[0] is the command word; "-q" already removed
};

using OptionList = std::vector<std::pair<std::string, std::string>>;

// Reads "--opt value" / "--opt=value" pairs from args[from..]; options in `flags` take no
// value. On an unknown option or a missing value, prints the usage error and returns false
// with `status` set to the exit status.
bool parse_options(const Invocation& inv, size_t from, const std::vector<std::string>& with_value,
                   const std::vector<std::string>& flags, OptionList& out, int& status);

// Machine configuration (commands_config.cc).
int cmd_createvm(Invocation& inv);
int cmd_registervm(Invocation& inv);
int cmd_unregistervm(Invocation& inv);
int cmd_modifyvm(Invocation& inv);
int cmd_storagectl(Invocation& inv);
int cmd_storageattach(Invocation& inv);
int cmd_sharedfolder(Invocation& inv);
int cmd_bandwidthctl(Invocation& inv);
int cmd_closemedium(Invocation& inv);

// Queries (commands_info.cc).
int cmd_version(Invocation& inv);
int cmd_showvminfo(Invocation& inv);
int cmd_showmediuminfo(Invocation& inv);
int cmd_list(Invocation& inv);
int cmd_snapshot(Invocation& inv);
int cmd_debugvm(Invocation& inv);
int cmd_metrics(Invocation& inv);

// Running VMs (commands_run.cc).
int cmd_startvm(Invocation& inv);
int cmd_controlvm(Invocation& inv);

}  // namespace standin

#endif
