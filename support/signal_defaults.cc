/*
 * Restores SIGCHLD's default handling and unblocks the signals the program needs; the unblocking
 * is tried even when the first step failed, and either failure gives -1.
 */
#include "support/signal_defaults.h"

#include <signal.h>

int reset_inherited_signals() {
  struct sigaction dfl;
  sigemptyset(&dfl.sa_mask);
  dfl.sa_flags = 0;
  dfl.sa_handler = SIG_DFL;
  int r = sigaction(SIGCHLD, &dfl, nullptr);

  sigset_t needed;
  sigemptyset(&needed);
  const int signals[] = {SIGCHLD, SIGALRM, SIGUSR2, SIGILL, SIGABRT,
                         SIGBUS,  SIGSEGV, SIGSYS,  SIGFPE};
  for (int sig : signals) sigaddset(&needed, sig);
  if (sigprocmask(SIG_UNBLOCK, &needed, nullptr) != 0) r = -1;
  return r == 0 ? 0 : -1;
}
