// --help, --version and the hand-over to the job checker.
#include "wrapper/usage.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "wrapper/explain.h"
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
    "    --slot DIR         with --check-job: read DIR's vbox_job.xml (when no FILE is",
    "                       given) and look in DIR for the files the job needs",
    "    --strict           with --check-job: exit 1 on warnings too",
    "  --explain [SLOT_DIR | FILE]",
    "                       say why a finished job ended, from its log (default: the",
    "                       current directory's stderr.txt) and, in a slot, its end records",
    "  -h, --help           print this help and exit",
    "  -V, --version        print the version and exit",
    "",
    "Other arguments are ignored when a job runs; a misspelling of --help, --version,",
    "--check-job or --explain (--Version, -help, --help=1) is refused and no job starts.",
};

// A person's option, in its long and (where it has one) its short form.
struct TERMINAL_OPTION {
  const char* name;
  const char* short_name;
};

const TERMINAL_OPTION kHelp = {"--help", "-h"};
const TERMINAL_OPTION kVersion = {"--version", "-V"};
const TERMINAL_OPTION kCheckJob = {"--check-job", nullptr};
const TERMINAL_OPTION kExplain = {"--explain", nullptr};
const TERMINAL_OPTION* const kTerminalOptions[] = {&kHelp, &kVersion, &kCheckJob, &kExplain};

bool is_option(const char* arg, const TERMINAL_OPTION& option) {
  return strcmp(arg, option.name) == 0 ||
         (option.short_name && strcmp(arg, option.short_name) == 0);
}

bool has_argument(int argc, char** argv, const TERMINAL_OPTION& option) {
  for (int i = 1; i < argc; i++) {
    if (is_option(argv[i], option)) return true;
  }
  return false;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The option that `arg` is a misspelling of: another case (--Version, -v), one
// dash (-help) or a value after '=' (--help=1). Such an argument comes from a
// person at a terminal who asked for something else than a job; null when it
// is none of these. Called after the options themselves were looked for.
const TERMINAL_OPTION* misspelt_option(const char* arg) {
  std::string text = arg;
  std::string name = lower(text.substr(0, text.find('=')));
  for (const TERMINAL_OPTION* option : kTerminalOptions) {
    std::string long_name = option->name;
    if (name == long_name || name == long_name.substr(1) ||
        (option->short_name && name == lower(option->short_name)))
      return option;
  }
  return nullptr;
}

// Refuses the first misspelt option as a usage error (status 2), so that the
// job does not start; -1 when there is none.
int refuse_misspelt_options(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const TERMINAL_OPTION* option = misspelt_option(argv[i]);
    if (!option) continue;
    if (strchr(argv[i], '='))
      fprintf(stderr, "guestkeeper: option '%s' takes nothing after '='\n", option->name);
    else
      fprintf(stderr, "guestkeeper: unknown option '%s' (did you mean %s?)\n", argv[i],
              option->name);
    fprintf(stderr, "Try 'guestkeeper --help'.\n");
    return 2;
  }
  return -1;
}

}  // namespace

void print_usage(FILE* out) {
  for (const char* line : kUsageLines) fprintf(out, "%s\n", line);
}

int answer_terminal_options(int argc, char** argv) {
  if (has_argument(argc, argv, kHelp)) {
    print_usage(stdout);
    return 0;
  }
  if (has_argument(argc, argv, kVersion)) {
    printf("guestkeeper %s\n", kGuestkeeperVersion);
    return 0;
  }
  if (has_argument(argc, argv, kCheckJob)) return check_job_command(argc, argv);
  if (has_argument(argc, argv, kExplain)) return explain_command(argc, argv);
  return refuse_misspelt_options(argc, argv);
}
