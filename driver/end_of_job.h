// The end of the job: the one phase that every ending in which the client
// still listens goes through before its clean-up and the record of its final
// result (the guest's completion trigger, job_duration reached, the VM's
// own end, the guest's out-of-memory signal). What the guest handed over
// and the client has not yet taken is handed over to the end, at the
// client's pace: every trickle trigger handed over and its notice taken,
// every upload whose file exists requested and its status read, and the
// job's CPU time and progress reported a last time. An abort or a lost
// client skips it; a stop meanwhile ends it early, and the guest's files
// then stay in "shared" for the job's next start, which delivers them.
// Driver thread only.
#ifndef GK_DRIVER_END_OF_JOB_H
#define GK_DRIVER_END_OF_JOB_H

#include "driver/control_loop.h"
#include "driver/exit_decision.h"
#include "driver/run_state.h"

// Seconds between two looks at the guest's files while they are handed over.
const double kHandOverLook = 0.5;
// Seconds in which a client that is still there may take nothing of what
// waits for it before the job is left for a later start.
const double kClientSilenceLimit = 300;
// Seconds after which the client starts a job again that was left because
// it took nothing of the guest's last output.
const int kUndeliveredDelay = 600;

// The job's last CPU time and progress: the VM's CPU time is read anew (to
// be read before the VM is powered off while it still runs) into
// ls.current_cpu_time, earlier runs included, and the progress brought up
// to date. Tells the client nothing yet.
void take_last_figures(RUN_STATE& st, LOOP_STATE& ls);

// How the hand-over of the guest's last output ended.
enum class HAND_OVER {
  kDone,          // everything reached the client
  kStopped,       // the client asked to quit or abort, or is gone
  kClientSilent,  // the client took nothing for kClientSilenceLimit seconds
};

// Hands over the guest's last output and the figures of take_last_figures:
// looks at every trickle trigger and upload file every kHandOverLook
// seconds until nothing is left to hand over, announce or ask about and
// the client has taken the last status report. No time limit while the
// client takes something; on the run's clock (support/env.h).
HAND_OVER hand_over_guest_output(RUN_STATE& st, LOOP_STATE& ls);

// The end of the job for an ending whose VM may still run: its CPU time is
// read last, the VM powered off, and the guest's output handed over.
// go_on() when all of it reached the client: the ending goes on with its
// clean-up and its final result. Otherwise how the run ends instead, with
// the VM kept (powered off) and the guest's files in "shared" for the next
// start: a quit or a lost client leaves the job for later as a quit does
// (an abort ends it with 194 as an abort does), and a client that took
// nothing for kClientSilenceLimit seconds leaves it for kUndeliveredDelay
// seconds, one log line naming each file that waits.
EXIT_DECISION run_end_of_job(RUN_STATE& st, LOOP_STATE& ls);

#endif  // GK_DRIVER_END_OF_JOB_H
