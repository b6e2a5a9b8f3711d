// Each line marked BAD ends the process past the exit's own steps.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>

void ends(int code) {
  if (code == 1) exit(1);  // BAD
  if (code == 2) _exit(2);  // BAD
  if (code == 3) abort();  // BAD
  if (code == 4) std::terminate();  // BAD
  if (code == 5) quick_exit(5);  // BAD
  if (code == 6) raise(SIGKILL);  // BAD
}

// A declaration of that name is no call.
void exit_code_of(int status);
