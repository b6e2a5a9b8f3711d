// guestkeeper's start-up: the runtime and the hypervisor are brought up, the
// command line is read, the host and the client's configuration are checked
// and the job is set up (job file, shared folders, names, processors, memory,
// checkpoint) so that the VM can be brought up. Every function runs on the
// main thread; the ones that can end the run return how (exit_decision.h).
#ifndef GK_DRIVER_STARTUP_H
#define GK_DRIVER_STARTUP_H

#include <ctime>

#include "driver/exit_decision.h"
#include "driver/run_state.h"

// Starts the diagnostics and the runtime (the driver acts on the client's
// requests itself), logs the banner and copies the init data into st.aid.
void start_runtime(RUN_STATE& st);

// Creates the VM handle in st.vm and lets it find VirtualBox. The job ends
// (ERR_NOT_FOUND, logged) before any command when the slot directory's path
// cannot be read; a temporary exit when no hypervisor is found.
EXIT_DECISION detect_hypervisor(RUN_STATE& st);

// The command-line scan alone: fills trickle_period, nthreads,
// memory_size_override, vmimage_index and register_only. Values convert as
// atof/atoi; an option needing a value that is the last argument is ignored.
void parse_command_line(int argc, char** argv, RUN_STATE& st);

// The random checkpoint offset, 0..599 seconds: srand is seeded with now, or
// with now * image_mtime in 32-bit wrap-around arithmetic when the image's
// time is known (have_mtime), and one rand() is drawn.
int random_checkpoint_offset(time_t now, bool have_mtime, time_t image_mtime);

// The command line, the random offset (from "vm_image.vdi") and their log
// lines; hands register_only to the handle.
void read_command_line(RUN_STATE& st, int argc, char** argv);

// Logs the detected configuration and refuses what cannot run: sandbox with a
// console window, known-bad VirtualBox versions, a host that is not ready.
// Each refusal is a temporary exit.
EXIT_DECISION check_configuration(RUN_STATE& st);

// True when version (the raw "major.minor.release" text) holds one of the
// VirtualBox versions known not to work, as a substring.
bool is_incompatible_virtualbox_version(const std::string& version);

// Reads the job file (the job ends when it cannot), prepares "shared"
// and the scratch folder, names the VM and its files, sets processors and
// memory, and restores elapsed time, CPU time and ports from the checkpoint.
EXIT_DECISION set_up_job(RUN_STATE& st);

// Copies the job's copy_to_shared files into "shared", each created anew
// through the descriptor walker: a target that is already there (a link the
// guest left included) is not replaced, and a folder on the way that the
// guest made a link is not followed. A source in the slot may be a link (the
// client's, into the project's folder) but must end at a regular file.
void copy_files_to_shared(VBOX_BASE& vm);

// The processor count of the VM as decimal text, and its memory in MB
// (memory_size_mb unchanged when neither it nor the override passes 1).
std::string vm_cpu_count_for(double ncpus, double nthreads);
double vm_memory_for(double memory_size_mb, double memory_size_override);

// True when the job's elapsed time already passes its job_duration (0 = no limit).
bool job_time_used_up(const RUN_STATE& st);

#endif  // GK_DRIVER_STARTUP_H
