// guestkeeper's control loop: once a second, while the VM runs, it follows
// the client's requests, acts on the guest's trigger files, watches for the
// VM's end, reports progress and CPU time, takes checkpoints, sends trickles,
// applies throttling preferences and keeps the job's elapsed time. Runs on
// the main thread; every way out is an exit decision (exit_decision.h).
#ifndef GK_DRIVER_CONTROL_LOOP_H
#define GK_DRIVER_CONTROL_LOOP_H

#include "driver/exit_decision.h"
#include "driver/run_state.h"
#include "init_data/app_init_data.h"
#include "support/repeat_log.h"

// Passes between two traffic measurements.
const double kTrafficPasses = 600;

// The loop's own variables, alive for the whole loop.
struct LOOP_STATE {
  int loop_counter = 1;
  int tenth_passes_done = 0;  // tens of passes whose every-tenth-pass steps were taken
  double pass_start = 0;
  double current_cpu_time = 0;  // the job's CPU time, earlier runs included
  double last_checkpoint_cpu_time = 0;
  double checkpoint_interval = 0;
  // Elapsed time of the last checkpoint whose record could not be written,
  // -1 when the last try was recorded: the next try is due an interval after it.
  double failed_checkpoint_elapsed_time = -1;
  REPEAT_LOG checkpoint_failures;  // the records that failed, counted when they repeat
  double last_status_report_time = 0;
  double last_trickle_report_time = 0;  // elapsed time of the last periodic trickle
  double bytes_sent = 0;                // the VM's last traffic totals
  double bytes_received = 0;
  double traffic_countdown = kTrafficPasses;  // passes left to the next measurement
  bool traffic_changed = false;               // a traffic report is due
};

// Whether this running pass (the client has not suspended the job) takes the
// every-tenth-pass steps: the VM's CPU time and the trigger scans (these also
// at every pass while guest output waits: guest_output_look_due). They are
// due on every tenth pass; one that falls while the job is suspended is taken
// at the first running pass after it, not skipped, so that a short job
// suspended over its tenth pass still reports the VM's CPU time before the VM
// ends. Counts the steps taken in `ls`.
bool take_tenth_pass_steps(LOOP_STATE& ls);

// Runs passes until the job ends; returns how it ends (never go_on()).
EXIT_DECISION run_control_loop(RUN_STATE& st);

// One pass of the loop: polls the VM, follows the client's requests and the
// guest's triggers, watches for the VM's end, and while the job is not
// suspended reports, checkpoints and applies preferences; then the network
// steps and the pacing to one second (ls.pass_start set at its start,
// ls.loop_counter advanced at its end). go_on() while the job runs on;
// otherwise the VM has been powered off, saved or cleaned up as the ending
// needs, and the decision says how the run ends.
EXIT_DECISION control_pass(RUN_STATE& st, LOOP_STATE& ls);

// The network steps of a pass: follows the client's network suspension
// with the VM's cable; while the daily transfer limit is set and the VM's
// network is on and running, measures the traffic every kTrafficPasses
// passes; when the totals changed, reports them with the job's CPU time,
// again at the next pass while the client has not taken the report.
void follow_network(RUN_STATE& st, LOOP_STATE& ls);

// When the guest's completion trigger file is in the shared folder: runs
// the end of the job (driver/end_of_job.h), then removes the VM and ends
// the job with the file's exit code (and its message when it is a notice).
// go_on() at once without the file. When a stop or a silent client ends the
// hand-over, the job is left for later (an abort ends it) and the trigger
// stays for the next start. `ls` gives the loop's CPU figures; without it
// they are the earlier runs' (a start that finds the guest completed).
EXIT_DECISION finish_on_completion_file(RUN_STATE& st, LOOP_STATE& ls);
EXIT_DECISION finish_on_completion_file(RUN_STATE& st);

// The job's progress: elapsed_time / job_duration with a duration, else the
// guest's progress file (0.001 while it cannot be read), at most 1.
void update_progress(RUN_STATE& st);

// Applies the CPU limit and the network rate limit of aid's global
// preferences to the VM (see cpu_usage_percentage and network_rate_kb);
// without a network limit, lifts the one the VM may still hold.
void set_throttles(APP_INIT_DATA& aid, VBOX_BASE& vm);

// The execution cap for a cpu_usage_limit preference: 100 for 0 (or NaN),
// else its whole part (held to int's range) but at least 1.
int cpu_usage_percentage(double cpu_usage_limit);

// The network limit in whole KB/s: the smaller of the down and up limits
// that are set (0 = not set), held to int's range and at least 1; 0 when
// neither is.
int network_rate_kb(double max_bytes_sec_down, double max_bytes_sec_up);

// Sends the periodic trickle when trickle_period seconds of elapsed time have
// passed since last_trickle_report_time (the loop's, 0 at its start), which it
// then advances. While an earlier trickle is not yet announced to the client
// it stays due.
void check_trickle_period(double& elapsed_time, double& trickle_period,
                          double& last_trickle_report_time);

#endif  // GK_DRIVER_CONTROL_LOOP_H
