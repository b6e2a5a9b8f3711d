// A VM handle and a runner of its own against the VBoxManage stand-in
// (standin_env.h), whose pauses cost no real time: a ManualEnv is the Env in
// use while the test runs, and `waits` lists the pauses asked of it. Shared
// by the runner, discovery and resource tests.
#ifndef GK_TESTS_HYPERVISOR_STANDIN_HANDLE_H
#define GK_TESTS_HYPERVISOR_STANDIN_HANDLE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hypervisor/vbm_runner.h"
#include "hypervisor/vboxmanage.h"
#include "standin_env.h"
#include "testkit/manual_env.h"
#include "testkit/open_handle.h"

class StandinHandleTest : public ::testing::Test {
 protected:
  StandinEnv env;
  testkit::ScopedManualEnv clock;
  APP_INIT_DATA aid;  // the init data handed to the handle
  OpenVm vm{aid};
  VBM_RUNNER runner;
  std::vector<double>& waits = clock.slept;

  // How often `what` occurs in `text`.
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
      ++n;
    }
    return n;
  }
};

#endif  // GK_TESTS_HYPERVISOR_STANDIN_HANDLE_H
