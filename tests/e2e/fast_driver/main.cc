// guestkeeper on a clock that runs GK_E2E_CLOCK_SPEED times faster: the
// program's own run (guestkeeper_main) with a faster Env installed first.
// Scenarios that wait out the program's long limits run it under a client
// stand-in on a clock of the same speed.
#include "driver/program.h"
#include "tools/scaled_env/scaled_env.h"

int main(int argc, char** argv) {
  static ScaledEnv fast(GK_E2E_CLOCK_SPEED);
  install_env(&fast);
  return guestkeeper_main(argc, argv);
}
