// The platform layer's Linux side, the one these tests are built with.
#include "support/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(PlatformLinux, VirtualBoxHomeIsInTheUsersConfigurationFolder) {
  const char* saved = getenv("XDG_CONFIG_HOME");
  const std::string old_value = saved ? saved : "";
  struct Case {
    const char* config;  // XDG_CONFIG_HOME; null: unset
    const char* expected;
  } cases[] = {
      {nullptr, "/home/u/.config/VirtualBox"},
      {"", "/home/u/.config/VirtualBox"},
      {"/srv/cfg", "/srv/cfg/VirtualBox"},
      {"cfg", "/home/u/.config/VirtualBox"},  // relative: not a valid setting
  };
  for (const Case& c : cases) {
    if (c.config) {
      setenv("XDG_CONFIG_HOME", c.config, 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(platform::default_virtualbox_home("/home/u"), c.expected)
        << (c.config ? c.config : "(unset)");
  }
  if (saved) {
    setenv("XDG_CONFIG_HOME", old_value.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
