// Each line marked BAD waits by itself, where no quit or abort ends it.
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/env.h"
#include "support/util.h"

void waits(int fd, pid_t child, Env& clock) {
  sleep(1);  // BAD
  usleep(1000);  // BAD
  struct timespec ts = {0, 1000};
  nanosleep(&ts, nullptr);  // BAD
  std::this_thread::sleep_for(std::chrono::seconds(1));  // BAD
  quarn_sleep(0.5);  // BAD
  clock.sleep(1.0);  // BAD
  struct pollfd p = {fd, POLLIN, 0};
  poll(&p, 1, 1000);  // BAD
  poll(&p, 1, 0);  // a look without waiting
  int status = 0;
  waitpid(child, &status, 0);  // BAD
  waitpid(child, &status, WNOHANG);  // a look without waiting
  pause();  // BAD
}

// A class's own functions of those names, called without an object inside
// its (or a derived class's) member functions, are not the system's.
class VM_BASE {
 public:
  virtual ~VM_BASE() {}
  virtual int poll(bool log_state) = 0;
  int pause();
};

class VM : public VM_BASE {
 public:
  int poll(bool log_state) override;
  void checkpoint();
};

void VM::checkpoint() {
  pause();
  poll(false);
}

void outside_the_class() {
  pause();  // BAD
}
