// --help, --version and the hand-over to the job checker.
#include "cli/usage.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/version.h"
#include "inspect/explain.h"
#include "inspect/job_check.h"

namespace {

int answer_help(int, char**) {
  print_usage(stdout);
  return 0;
}

int answer_version(int, char**) {
  printf("guestkeeper %s\n", kGuestkeeperVersion);
  return 0;
}

int answer_check_job(int argc, char** argv) { return check_job_command(argc, argv); }

int answer_explain(int argc, char** argv) { return explain_command(argc, argv); }

// One option of the command line: its help and, for a person's option, how
// it is answered. Rows without an answer are the client's options and the
// sub-options of --check-job: the help names them, nothing else looks at them.
struct TERMINAL_OPTION {
  const char* name;        // "--check-job"
  const char* short_name;  // "-h", or nullptr
  const char* argument;    // "[FILE]", or nullptr
  bool nested;             // a sub-option of the row above it, indented further
  const char* help[3];     // its help lines, up to three
  int (*answer)(int argc, char** argv);  // nullptr: help only
  int rank;  // of several given, the one of lowest rank is answered
};

// Every option, in the order of the help: the client's first, then a person's.
const TERMINAL_OPTION kOptions[] = {
    {"--trickle", nullptr, "S", false,
     {"send a trickle with the elapsed time every S seconds"}, nullptr, 0},
    {"--nthreads", nullptr, "N", false, {"processors of the VM (rounded up)"}, nullptr, 0},
    {"--memory_size_mb", nullptr, "M", false, {"memory of the VM in MB (rounded up)"}, nullptr,
     0},
    {"--vmimage", nullptr, "N", false, {"use the disk image vm_image_N.vdi"}, nullptr, 0},
    {"--register_only", nullptr, nullptr, false,
     {"create and register the VM, remove it again, and end"}, nullptr, 0},
    {"--check-job", nullptr, "[FILE]", false,
     {"check a job file (default vbox_job.xml) and exit"}, answer_check_job, 3},
    {"--slot", nullptr, "DIR", true,
     {"with --check-job: read DIR's vbox_job.xml (when no FILE is",
      "given) and look in DIR for the files the job needs"},
     nullptr, 0},
    {"--strict", nullptr, nullptr, true, {"with --check-job: exit 1 on warnings too"}, nullptr, 0},
    {"--explain", nullptr, "[SLOT_DIR | FILE]", false,
     {"say why a finished job ended, from its log (default: the",
      "current directory's stderr.txt) and, in a slot, its end records"},
     answer_explain, 4},
    {"--help", "-h", nullptr, false, {"print this help and exit"}, answer_help, 1},
    {"--version", "-V", nullptr, false, {"print the version and exit"}, answer_version, 2},
};

const char* const kUsageHeading[] = {
    "Usage: guestkeeper [OPTION]...",
    "Runs one job inside a VirtualBox VM; the client starts it in the job's slot directory.",
    "",
};

const char* const kUsageClosing[] = {
    "",
    "Other arguments are ignored when a job runs; a misspelling of --help, --version,",
    "--check-job or --explain (--Version, -help, --help=1) is refused and no job starts.",
};

// The column where the help lines start; a longer label has them below it.
const size_t kHelpColumn = 23;

void print_option(FILE* out, const TERMINAL_OPTION& option) {
  std::string label = option.nested ? "    " : "  ";
  if (option.short_name) label += std::string(option.short_name) + ", ";
  label += option.name;
  if (option.argument) label += std::string(" ") + option.argument;
  for (const char* line : option.help) {
    if (!line) break;
    if (label.size() >= kHelpColumn) {
      fprintf(out, "%s\n", label.c_str());
      label.clear();
    }
    label.resize(kHelpColumn, ' ');
    fprintf(out, "%s%s\n", label.c_str(), line);
    label.clear();
  }
}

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
  for (const TERMINAL_OPTION& option : kOptions) {
    if (!option.answer) continue;
    std::string long_name = option.name;
    if (name == long_name || name == long_name.substr(1) ||
        (option.short_name && name == lower(option.short_name)))
      return &option;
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
  for (const char* line : kUsageHeading) fprintf(out, "%s\n", line);
  for (const TERMINAL_OPTION& option : kOptions) print_option(out, option);
  for (const char* line : kUsageClosing) fprintf(out, "%s\n", line);
}

int answer_terminal_options(int argc, char** argv) {
  const TERMINAL_OPTION* given = nullptr;
  for (const TERMINAL_OPTION& option : kOptions) {
    if (option.answer && (!given || option.rank < given->rank) &&
        has_argument(argc, argv, option))
      given = &option;
  }
  if (given) return given->answer(argc, argv);
  return refuse_misspelt_options(argc, argv);
}
