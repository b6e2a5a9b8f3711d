// guestkeeper: the application that a volunteer-computing client starts in a
// job's slot directory to run the job inside a VirtualBox VM
// (driver/program.h holds the run itself).
#include "cli/usage.h"
#include "driver/program.h"

int main(int argc, char** argv) {
  // A person's --help, --version or --check-job is answered before the
  // runtime starts: it takes the slot lock and writes into the directory.
  int status = answer_terminal_options(argc, argv);
  if (status >= 0) return status;
  return guestkeeper_main(argc, argv);
}
