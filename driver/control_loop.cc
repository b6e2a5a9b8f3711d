#include "driver/control_loop.h"

#include <cmath>
#include <cstdio>

#include "driver/end_of_job.h"
#include "driver/final_result.h"
#include "driver/guest_files.h"
#include "driver/startup.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "support/env.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/repeat_log.h"
#include "support/util.h"
#include "support/vboxlog.h"
#include "support/wait.h"

namespace {

const double kStatusReportInterval = 6000;
const char* const kReasonUnmanageable = "VM job unmanageable, restarting later.";
const char* const kReasonSaved = "VM was saved outside the job, restarting later.";

// Records the checkpoint after its snapshot and tells the client: true.
// False when the record could not be written: the client is not told (the
// job would be credited with a checkpoint a restart cannot find), and the
// failure is logged, its repeats counted.
bool record_checkpoint(RUN_STATE& st, LOOP_STATE& ls) {
  int r = st.checkpoint.update(st.elapsed_time, ls.current_cpu_time);
  if (r != 0) {
    ls.checkpoint_failures.msg(
        "ERROR: The checkpoint could not be recorded (%d); the last one stays.", r);
    return false;
  }
  quarn_checkpoint_completed();
  return true;
}

// Takes a snapshot and, when it worked, records the checkpoint. The result
// of the snapshot is returned.
int checkpoint_by_snapshot(RUN_STATE& st, LOOP_STATE& ls) {
  int r = st.vm->create_snapshot(st.elapsed_time);
  if (r == 0) record_checkpoint(st, ls);
  return r;
}

// The job is left for a day with the VM powered off.
EXIT_DECISION leave_unmanageable(VBOX_BASE& vm, const char* error) {
  vboxlog_msg("%s", error);
  vm.poweroff();
  return leave_for_later(kTemporaryExitDelay, kReasonUnmanageable, false, true);
}

// The guest's temporary-exit trigger: the VM is saved by a snapshot and
// powered off, and the job left for the file's delay.
EXIT_DECISION follow_temporary_exit_file(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  if (!trigger_file_exists(st.guest_files, TRIGGER_KIND::temporary_exit, vm)) return go_on();
  vboxlog_msg("VM Temporary Exit File Detected.");
  read_trigger_file_info(st.guest_files, TRIGGER_KIND::temporary_exit, st.temporary_delay,
                         st.is_notice, st.message, vm);
  if (!st.message.empty()) {
    vboxlog_msg("VM Temporary Exit Message: %s.", st.message.c_str());
  }
  delete_temporary_exit_trigger_file(st.guest_files, vm);
  vm.reset_vm_process_priority();
  // The figures the client is left with, read while the VM still runs. What
  // the guest handed over and the client has not taken stays in "shared":
  // the next start delivers it.
  take_last_figures(st, ls);
  quarn_report_app_status(ls.current_cpu_time, ls.last_checkpoint_cpu_time, st.fraction_done);
  checkpoint_by_snapshot(st, ls);
  vm.poweroff();
  if (!st.is_notice) return leave_for_later(st.temporary_delay, nullptr, false, true);
  return leave_for_later(st.temporary_delay, st.message.c_str(), true, true);
}

// The client's quit (or its loss) and abort.
EXIT_DECISION follow_stop_requests(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  if (quarn_status.no_heartbeat || quarn_status.quit_request) {
    vm.reset_vm_process_priority();
    if (!vm.job.enable_vm_savestate_usage) {
      vm.poweroff();
    } else {
      checkpoint_by_snapshot(st, ls);
      vm.stop();
    }
    return leave_as_asked(kTemporaryExitDelay, nullptr);
  }
  if (quarn_status.abort_request) {
    vm.reset_vm_process_priority();
    const EXIT_DECISION d = clean_up_for_result(vm, 194);
    vm.dump_hypervisor_logs(true);
    return d;
  }
  return go_on();
}

// Quit, abort, and the guest's completion and temporary-exit triggers.
EXIT_DECISION follow_requests(RUN_STATE& st, LOOP_STATE& ls) {
  EXIT_DECISION d = follow_stop_requests(st, ls);
  if (d.ends()) return d;
  d = finish_on_completion_file(st, ls);
  if (d.ends()) return d;
  return follow_temporary_exit_file(st, ls);
}

// A VM saved by someone else (VirtualBox's savestate) has not ended: the
// job is left for later with the VM kept as it is, and the next start
// resumes it. Started again at once it would undo what its user did.
EXIT_DECISION leave_saved_vm() {
  vboxlog_msg(
      "NOTE: The VM was saved by another VirtualBox client; the job has not ended and is left "
      "for a later start, which resumes it.");
  return leave_for_later(kTemporaryExitDelay, kReasonSaved, false, true);
}

// The VM ended by itself (powered off or crashed): the guest's last output
// is handed over, then the VM removed and the job finished. A powered-off
// VM before job_duration, or one that crashed, ended early.
EXIT_DECISION finish_on_vm_end(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  EXIT_DECISION d = run_end_of_job(st, ls);
  if (d.ends()) return d;
  const bool premature = vm.crashed() || vm.job.job_duration > st.elapsed_time;
  if (premature) vm.get_vm_exit_code(st.vm_exit_code);
  const int code = !premature             ? 0
                   : st.vm_exit_code == 0 ? 194
                                          : static_cast<int>(st.vm_exit_code);
  d = clean_up_for_result(vm, code);
  if (premature) {
    vboxlog_msg("VM Premature Shutdown Detected.");
    vm.dump_hypervisor_logs(true);
    return d;
  }
  vboxlog_msg("Virtual machine exited.");
  vm.dump_hypervisor_logs(false);
  return d;
}

// The guest reports that it ran out of memory: the job ends with 205 after
// the guest's last output, the VM removed as for every final result.
EXIT_DECISION finish_on_guest_out_of_memory(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  vboxlog_msg("ERROR: VM reports there is not enough memory to finish the task.");
  vm.reset_vm_process_priority();
  EXIT_DECISION d = run_end_of_job(st, ls);
  if (d.ends()) return d;
  vm.dump_hypervisor_logs(true);
  return clean_up_for_result(vm, 205);
}

// The VM has stopped, or the guest ran out of memory.
EXIT_DECISION check_vm_state(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  if (!vm.online()) {
    if (vm.is_logged_failure_host_out_of_memory()) {
      vboxlog_msg("NOTE: VirtualBox has failed to allocate enough memory to continue.");
      vboxlog_msg(
          "  This might be a temporary problem and so this job will be rescheduled "
          "for another time.");
      vm.reset_vm_process_priority();
      vm.poweroff();
      return leave_for_later(kTemporaryExitDelay,
                             "VM Hypervisor was unable to allocate enough memory.", false, true);
    }
    if (vm.saved()) return leave_saved_vm();
    return finish_on_vm_end(st, ls);
  }
  if (vm.is_logged_failure_guest_job_out_of_memory()) {
    return finish_on_guest_out_of_memory(st, ls);
  }
  return go_on();
}

}  // namespace

void update_progress(RUN_STATE& st) {
  VBOX_BASE& vm = *st.vm;
  if (vm.job.job_duration != 0) {
    st.fraction_done = st.elapsed_time / vm.job.job_duration;
  } else if (!vm.job.fraction_done_filename.empty()) {
    if (!read_fraction_done(st.guest_files, st.fraction_done, vm)) st.fraction_done = 0.001;
  }
  if (st.fraction_done > 1.0) st.fraction_done = 1.0;
}

namespace {

void status_report(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  if (vm.job.job_duration != 0) {
    vboxlog_msg("Status Report: Job Duration: '%f'", vm.job.job_duration);
  }
  if (st.elapsed_time != 0) {
    vboxlog_msg("Status Report: Elapsed Time: '%f'", st.elapsed_time);
  }
  vboxlog_msg("Status Report: CPU Time: '%f'", ls.current_cpu_time);
  if (st.aid.global_preferences.daily_xfer_limit_mb != 0) {
    vboxlog_msg("Status Report: Network Bytes Sent (Total): '%f'", ls.bytes_sent);
    vboxlog_msg("Status Report: Network Bytes Received (Total): '%f'", ls.bytes_received);
  }
  vm.dump_hypervisor_status_reports();
  ls.last_status_report_time = st.elapsed_time;
}

// Whether a checkpoint is due, once the client allows one: the interval
// (and, the first time, the random offset) has passed since the last
// checkpoint, or at once with disable_automatic_checkpoints. After a try
// whose record could not be written, the next waits the interval from that
// try either way: a snapshot at every pass would fill the disk, and a
// failing write every second the log.
bool checkpoint_due(const RUN_STATE& st, const LOOP_STATE& ls) {
  if (ls.failed_checkpoint_elapsed_time >= 0) {
    return st.elapsed_time >= ls.failed_checkpoint_elapsed_time + ls.checkpoint_interval;
  }
  if (st.vm->job.disable_automatic_checkpoints) return true;
  return st.elapsed_time >=
         ls.checkpoint_interval + st.last_checkpoint_elapsed_time + st.random_checkpoint_offset;
}

EXIT_DECISION maybe_checkpoint(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  if (quarn_time_to_checkpoint() != 1) return go_on();
  if (!checkpoint_due(st, ls)) return go_on();
  int r = vm.create_snapshot(st.elapsed_time);
  st.random_checkpoint_offset = 0;
  // A snapshot ended because the job is to stop: the next pass follows the
  // request as it does any other time.
  if (r == RUN_NEEDS_CLEANUP) return go_on();
  if (r != 0) {
    vboxlog_msg(
        "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
        "(%d)",
        r);
    vm.poweroff();
    return leave_for_later(kTemporaryExitDelay, kReasonUnmanageable, false, true);
  }
  // The checkpoint's figures move only with its record: the client is told
  // of no checkpoint a restart cannot find.
  if (!record_checkpoint(st, ls)) {
    ls.failed_checkpoint_elapsed_time = st.elapsed_time;
    return go_on();
  }
  ls.failed_checkpoint_elapsed_time = -1;
  st.last_checkpoint_elapsed_time = st.elapsed_time;
  ls.last_checkpoint_cpu_time = ls.current_cpu_time;
  return go_on();
}

void apply_new_preferences(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  quarn_status.reread_app_info = 0;
  vboxlog_msg("Preference change detected");
  quarn_parse_init_data_file();
  quarn_get_init_data_p(&st.aid);
  set_throttles(st.aid, vm);
  ls.checkpoint_interval = vm.job.minimum_checkpoint_interval;
  if (st.aid.checkpoint_period > ls.checkpoint_interval) {
    ls.checkpoint_interval = st.aid.checkpoint_period;
  }
  vboxlog_msg(
      "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d "
      "seconds) or (Vbox_job.xml: %d seconds))",
      whole_int(ls.checkpoint_interval), whole_int(st.aid.checkpoint_period),
      whole_int(vm.job.minimum_checkpoint_interval));
}

EXIT_DECISION finish_at_job_duration(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  EXIT_DECISION d = run_end_of_job(st, ls);
  if (d.ends()) return d;
  // Written before the clean-up, so that the job's result is complete
  // once it is recorded.
  if (vm.job.enable_lumo_dataformat) {
    FILE* f = open_regular_for_writing(kOutputFile, false);
    if (f) {
      fputs("Work Unit completed!\n", f);
      fclose(f);
    }
  }
  return clean_up_for_result(vm, 0);
}

// The steps of a pass that run only while the client has not suspended the job.
EXIT_DECISION running_pass(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  if (vm.suspended() && vm.resume() == VBOX_E_SESSION_LOCKED) {
    return leave_unmanageable(
        vm, "ERROR: VM task failed to resume, rescheduling task for a later time.");
  }
  const bool tenth = take_tenth_pass_steps(ls);
  if (tenth) ls.current_cpu_time = vm.get_vm_cpu_time() + st.starting_cpu_time;
  // The guest's trickles and uploads: every tenth pass, and every pass while
  // something of them waits or the guest has lately written one.
  if (tenth || guest_output_look_due(st.guest_files)) check_guest_output(st.guest_files, vm);
  update_progress(st);
  quarn_report_app_status(ls.current_cpu_time, ls.last_checkpoint_cpu_time, st.fraction_done);
  if (st.elapsed_time - ls.last_status_report_time >= kStatusReportInterval) {
    status_report(st, ls);
  }
  EXIT_DECISION d = maybe_checkpoint(st, ls);
  if (d.ends()) return d;
  if (st.trickle_period != 0)
    check_trickle_period(st.elapsed_time, st.trickle_period, ls.last_trickle_report_time);
  if (quarn_status.reread_app_info) apply_new_preferences(st, ls);
  if (vm.job.job_duration != 0 && st.elapsed_time > vm.job.job_duration) {
    return finish_at_job_duration(st, ls);
  }
  return go_on();
}

// Sleeps out the rest of the second and counts the pass into the elapsed time.
void pace(RUN_STATE& st, LOOP_STATE& ls) {
  double d = steady_time() - ls.pass_start;
  if (d < 0) d = 0;
  if (d > 60) d = 0;
  bool slept = false;
  if (1 - d > 0) {
    pause_for(1 - d);  // a stop ends it: the next pass follows the request
    slept = true;
  }
  if (!quarn_status.suspended && !st.vm->suspended()) st.elapsed_time += slept ? 1 : d;
}

}  // namespace

bool take_tenth_pass_steps(LOOP_STATE& ls) {
  int tens = ls.loop_counter / 10;
  if (tens <= ls.tenth_passes_done) return false;
  ls.tenth_passes_done = tens;
  return true;
}

void follow_network(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  if (vm.job.enable_network) {
    if (quarn_status.network_suspended && !vm.network_suspended()) {
      vm.set_network_access(false);
    } else if (!quarn_status.network_suspended && vm.network_suspended()) {
      vm.set_network_access(true);
    }
  }
  bool report_due = false;
  if (st.aid.global_preferences.daily_xfer_limit_mb != 0 && vm.job.enable_network &&
      !vm.suspended()) {
    ls.traffic_countdown -= 1;
    if (ls.traffic_countdown <= 0) {
      double value = 0;
      if (vm.get_vm_network_bytes_sent(value) == 0 && value != ls.bytes_sent) {
        ls.bytes_sent = value;
        ls.traffic_changed = true;
      }
      int r = vm.get_vm_network_bytes_received(value);
      ls.traffic_countdown = kTrafficPasses;
      if (r == 0 && value != ls.bytes_received) {
        ls.bytes_received = value;
        report_due = true;
      }
    }
  }
  if (report_due || ls.traffic_changed) {
    int r = quarn_report_app_status_aux(ls.current_cpu_time, ls.last_checkpoint_cpu_time,
                                        st.fraction_done, vm.vm_pid(), ls.bytes_sent,
                                        ls.bytes_received);
    ls.traffic_changed = r != 0;
  }
}

int cpu_usage_percentage(double cpu_usage_limit) {
  double pct = cpu_usage_limit == 0 || std::isnan(cpu_usage_limit) ? 100 : cpu_usage_limit;
  int percentage = whole_int(pct);
  return percentage < 1 ? 1 : percentage;
}

int network_rate_kb(double max_bytes_sec_down, double max_bytes_sec_up) {
  double rate;
  if (max_bytes_sec_down == 0) {
    rate = max_bytes_sec_up;
  } else if (max_bytes_sec_up == 0 || max_bytes_sec_up > max_bytes_sec_down) {
    rate = max_bytes_sec_down;
  } else {
    rate = max_bytes_sec_up;
  }
  // A limit below 1 KB/s is not "no limit": it is held at the least one
  // VirtualBox can set.
  if (rate > 0 && rate < 1024) return 1;
  return whole_int(rate / 1024);
}

void set_throttles(APP_INIT_DATA& aid, VBOX_BASE& vm) {
  vm.set_cpu_usage(cpu_usage_percentage(aid.global_preferences.cpu_usage_limit));
  double down = aid.global_preferences.max_bytes_sec_down;
  double up = aid.global_preferences.max_bytes_sec_up;
  if (down != 0 || up != 0) {
    vm.set_network_usage(network_rate_kb(down, up));
  } else if (vm.network_limit_set()) {
    vm.set_network_usage(0);  // the limit of an earlier setting (or run) is lifted
  }
}

void check_trickle_period(double& elapsed_time, double& trickle_period,
                          double& last_trickle_report_time) {
  if (trickle_period > elapsed_time - last_trickle_report_time) return;
  // A guest's trickle not yet announced would be replaced unseen; the
  // periodic one stays due and goes out at a later pass.
  if (quarn_trickle_up_pending()) return;
  last_trickle_report_time = elapsed_time;
  vboxlog_msg("Status Report: Trickle-Up Event.");
  // The project's server reads this tag as the job's elapsed time (the
  // "--trickle" contract), so it stays the elapsed time despite its name.
  char variety[] = "cpu_time";
  char text[256];
  snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>",
           quarn_finite_or_zero(last_trickle_report_time));
  int r = quarn_send_trickle_up(variety, text);
  // Due again every period: a failure that persists is counted, not repeated.
  static REPEAT_LOG failures;
  if (r) failures.msg("Sending Trickle-Up Event failed (%d).", r);
}

EXIT_DECISION finish_on_completion_file(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  if (!trigger_file_exists(st.guest_files, TRIGGER_KIND::completion, vm)) return go_on();
  vboxlog_msg("VM Completion File Detected.");
  int code = 0;
  read_trigger_file_info(st.guest_files, TRIGGER_KIND::completion, code, st.is_notice, st.message,
                         vm);
  st.vm_exit_code = static_cast<unsigned long>(code);
  if (!st.message.empty()) vboxlog_msg("VM Completion Message: %s.", st.message.c_str());
  vm.reset_vm_process_priority();
  // The trigger stays in "shared" until the clean-up: a start after a stop
  // or a kill in the hand-over delivers the rest and finishes the job by it.
  EXIT_DECISION d = run_end_of_job(st, ls);
  if (d.ends()) return d;
  FINAL_RESULT result;
  result.code = static_cast<int>(st.vm_exit_code);
  result.as_notice = st.is_notice;
  if (st.is_notice) result.message = st.message;
  return clean_up_for_result(vm, result);
}

EXIT_DECISION finish_on_completion_file(RUN_STATE& st) {
  LOOP_STATE ls;
  ls.current_cpu_time = st.starting_cpu_time;
  ls.last_checkpoint_cpu_time = st.starting_cpu_time;
  return finish_on_completion_file(st, ls);
}

EXIT_DECISION control_pass(RUN_STATE& st, LOOP_STATE& ls) {
  VBOX_BASE& vm = *st.vm;
  ls.pass_start = steady_time();
  if (vm.poll(true)) {
    vboxlog_msg(
        "ERROR: Guestkeeper lost communication with VirtualBox, rescheduling "
        "task for a later time.");
    vm.reset_vm_process_priority();
    vm.poweroff();
    return leave_for_later(kTemporaryExitDelay, kReasonUnmanageable, false, true);
  }
  // One system call: when the VM ends by itself, its process and the CPU
  // time it used in its last seconds are gone before the next reading.
  if (vm.online()) vm.follow_vm_cpu_time();
  if (vm.job.enable_graphics_support) {
    quarn_write_graphics_status(ls.current_cpu_time, st.elapsed_time, st.fraction_done);
  }
  EXIT_DECISION d = follow_requests(st, ls);
  // A guest that wrote its trigger and then powered off within the pass: the file can no
  // longer change, so it is confirmed now rather than the VM's end taken for the job's.
  if (!d.ends() && !vm.online() && trigger_file_unsettled(st.guest_files)) {
    d = follow_requests(st, ls);
  }
  if (!d.ends()) d = check_vm_state(st, ls);
  if (d.ends()) return d;
  if (!quarn_status.suspended) {
    d = running_pass(st, ls);
    if (d.ends()) return d;
  } else if (!vm.suspended() && vm.pause() == VBOX_E_SESSION_LOCKED) {
    return leave_unmanageable(
        vm, "ERROR: VM task failed to pause, rescheduling task for a later time.");
  }
  follow_network(st, ls);
  pace(st, ls);
  ls.loop_counter++;
  // The counts of repeated guest-file messages and command failures, hourly.
  if (ls.loop_counter % 3600 == 0) {
    st.guest_files.refusals.flush();
    vm.runner().flush_counts();
  }
  return go_on();
}

EXIT_DECISION run_control_loop(RUN_STATE& st) {
  LOOP_STATE ls;
  ls.current_cpu_time = st.starting_cpu_time;
  ls.last_checkpoint_cpu_time = st.starting_cpu_time;
  quarn_status.reread_app_info = 1;
  for (;;) {
    EXIT_DECISION d = control_pass(st, ls);
    if (d.ends()) return d;
  }
}
