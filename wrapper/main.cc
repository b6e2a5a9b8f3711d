// guestkeeper: the application that a volunteer-computing client starts in a
// job's slot directory to run the job inside a VirtualBox VM
// (wrapper/program.h holds the run itself).
#include "wrapper/program.h"

int main(int argc, char** argv) { return guestkeeper_main(argc, argv); }
