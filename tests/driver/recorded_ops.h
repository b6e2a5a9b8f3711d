// What the driver's test handles share: the record of the operations that
// changed the VM, by name and time, and the empty init data they are made
// with.
#ifndef GK_TESTS_DRIVER_RECORDED_OPS_H
#define GK_TESTS_DRIVER_RECORDED_OPS_H

#include <string>
#include <vector>

#include "init_data/app_init_data.h"
#include "support/env.h"

struct RecordedOps {
  std::vector<std::string> ops;  // "poweroff", "stop", "cleanup", "snapshot", ...
  std::vector<double> op_times;  // env().now() at each of ops

  void did(const char* op) {
    ops.push_back(op);
    op_times.push_back(env().now());
  }
  // Init data with nothing set, for a handle whose client says nothing.
  static const APP_INIT_DATA& no_init_data() {
    static const APP_INIT_DATA aid;
    return aid;
  }
};

#endif  // GK_TESTS_DRIVER_RECORDED_OPS_H
