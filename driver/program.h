// The whole run of guestkeeper, phase by phase, as the program's main
// calls it. The phases decide how the run ends (exit_decision.h); this is the
// one place that carries the decision out: through the runtime (quarn_finish
// or a temporary exit), except the time-limit check, whose status is returned.
#ifndef GK_DRIVER_PROGRAM_H
#define GK_DRIVER_PROGRAM_H

// Runs the job with the program's command line; returns the exit status for
// the few ways out that return. Main thread; once per process.
int guestkeeper_main(int argc, char** argv);

#endif  // GK_DRIVER_PROGRAM_H
