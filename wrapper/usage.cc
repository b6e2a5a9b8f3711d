// --help, --version and the hand-over to the job checker.
#include "wrapper/usage.h"

#include <cstdio>
#include <cstring>

#include "wrapper/job_check.h"

namespace {

// Every option, one line each: the client's first, then a person's.
const char* const kUsageLines[] = {
    "Usage: guestkeeper [OPTION]...",
    "Runs one job inside a VirtualBox VM; the client starts it in the job's slot directory.",
    "",
    "  --trickle S          send a trickle with the elapsed time every S seconds",
    "  --nthreads N         processors of the VM (rounded up)",
    "  --memory_size_mb M   memory of the VM in MB (rounded up)",
    "  --vmimage N          use the disk image vm_image_N.vdi",
    "  --register_only      create and register the VM, remove it again, and end",
    "  --check-job [FILE]   check a job file (default vbox_job.xml) and exit",
    "    --slot DIR         with --check-job: also look in DIR for the files the job needs",
    "    --strict           with --check-job: exit 1 on warnings too",
    "  --help               print this help and exit",
    "  --version            print the version and exit",
    "",
    "Other arguments are ignored when a job runs.",
};

bool has_argument(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], option) == 0) return true;
  }
  return false;
}

}  // namespace

void print_usage(FILE* out) {
  for (const char* line : kUsageLines) fprintf(out, "%s\n", line);
}

int answer_terminal_options(int argc, char** argv) {
  if (has_argument(argc, argv, "--help")) {
    print_usage(stdout);
    return 0;
  }
  if (has_argument(argc, argv, "--version")) {
    printf("guestkeeper %s\n", kGuestkeeperVersion);
    return 0;
  }
  if (has_argument(argc, argv, "--check-job")) return check_job_command(argc, argv);
  return -1;
}
