// Diagnostics: redirection of the standard streams into the slot directory's
// log files, trace lines, log cycling and the crash signal handlers.
#include "runtime/diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "runtime/backtrace.h"
#include "runtime/filenames.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/xml_util.h"

namespace {

const char* kPerUserDir = "/Library/Application Support/QUARN";
const double kDefaultMaxLogSize = 2097152;  // 2 MiB

bool diagnostics_initialized = false;
int flags = 0;
char stdout_log[1024];
char stdout_archive[1024];
char stderr_log[1024];
char stderr_archive[1024];
FILE* stdout_file = nullptr;
FILE* stderr_file = nullptr;
double stdout_file_size = 0;
double stderr_file_size = 0;
double max_stdout_file_size = kDefaultMaxLogSize;
double max_stderr_file_size = kDefaultMaxLogSize;
char quarn_dir[1024];
char symstore[256];
bool quarn_proxy_enabled = false;
char quarn_proxy[256];
bool aborted_via_gui = false;
volatile sig_atomic_t signal_exit_code = QUARN_SIGNAL_EXIT_CODE;

// Points the standard stream `stream` (descriptor `fd`) at `path`, appending
// or truncating. The file is opened first and put in place with dup2, so a
// log that cannot be opened leaves the stream as it was, and programs this
// process starts inherit the redirection. Returns the stream or null.
FILE* redirect_stream(FILE* stream, int fd, const char* path, bool append) {
  int log_fd = open(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
  if (log_fd < 0) return nullptr;
  fflush(stream);
  if (log_fd != fd) {  // the same number when the stream's descriptor was closed
    int r;
    do {
      r = dup2(log_fd, fd);
    } while (r < 0 && errno == EINTR);
    close(log_fd);
    if (r < 0) return nullptr;
  }
  clearerr(stream);
  return stream;
}

// "<dir>/<prefix><ext>" (or "<prefix><ext>" without a directory) into a
// 1024-byte name buffer, cut silently when too long.
void log_name(char (&out)[1024], const char* dir, const char* prefix, const char* ext) {
  int n = dir ? snprintf(out, sizeof out, "%s/%s%s", dir, prefix, ext)
              : snprintf(out, sizeof out, "%s%s", prefix, ext);
  if (n < 0) out[0] = 0;
}

double current_size(const char* path) {
  double size = 0;
  file_size(path, size);  // a missing log counts as empty
  return size;
}

// Reads the values kept for the accessors from "init_data.xml", line by line
// (at most 255 characters a line) up to the end of its root element.
void read_init_data_values() {
  FILE* f = fopen(INIT_DATA_FILE, "r");
  if (!f) return;
  char proxy_name[256] = "";
  int proxy_port = 0;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, "</app_init_data>")) break;
    parse_str(line, "<quarn_dir>", quarn_dir, sizeof quarn_dir);
    parse_str(line, "<symstore>", symstore, sizeof symstore);
    if (strstr(line, "<use_http_proxy/>")) quarn_proxy_enabled = true;
    parse_str(line, "<http_server_name>", proxy_name, sizeof proxy_name);
    const char* port = strstr(line, "<http_server_port>");
    if (port) {
      const char* start = port + strlen("<http_server_port>");
      char* end = nullptr;
      errno = 0;
      long v = strtol(start, &end, 0);
      if (end != start && errno == 0 && v >= -2147483647L && v <= 2147483647L) {
        proxy_port = static_cast<int>(v);
      }
    }
  }
  fclose(f);
  if (quarn_proxy_enabled) {
    snprintf(quarn_proxy, sizeof quarn_proxy, "%s:%d", proxy_name, proxy_port);
  }
}

int set_handler(int sig, void (*handler)(int), bool force) {
  struct sigaction current;
  if (sigaction(sig, nullptr, &current) != 0) return ERR_SIGNAL_OP;
  if (!force && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) return 0;
  // The mask and flags stay; a one-argument handler cannot be called as an
  // extended (three-argument) one.
  current.sa_flags &= ~SA_SIGINFO;
  current.sa_handler = handler;
  if (sigaction(sig, &current, nullptr) != 0) return ERR_SIGNAL_OP;
  return 0;
}

}  // namespace

int quarn_init_diagnostics(int f) {
  return diagnostics_init(f | QUARN_DIAG_APP_MODE, "stdout", "stderr");
}

int quarn_init_graphics_diagnostics(int f) {
  return diagnostics_init(f | QUARN_DIAG_APP_MODE, "stdoutgfx", "stderrgfx");
}

int diagnostics_init(int new_flags, const char* stdout_prefix, const char* stderr_prefix) {
  if (diagnostics_initialized) return ERR_INVALID_PARAM;
  diagnostics_initialized = true;
  flags = new_flags;
  stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = 0;
  quarn_dir[0] = 0;
  symstore[0] = 0;
  quarn_proxy_enabled = false;
  quarn_proxy[0] = 0;

  if ((flags & QUARN_DIAG_APPEND_STDERR) && (flags & QUARN_DIAG_TRUNCATE_STDERR))
    return ERR_INVALID_PARAM;
  if ((flags & QUARN_DIAG_APPEND_STDOUT) && (flags & QUARN_DIAG_TRUNCATE_STDOUT))
    return ERR_INVALID_PARAM;

  if (flags & QUARN_DIAG_PER_USER_DIR) {
    const char* home = getenv("HOME");
    char dir[1024];
    snprintf(dir, sizeof dir, "%s%s", home ? home : "", kPerUserDir);
    if (!is_dir(dir)) quarn_mkdir(dir);
    log_name(stdout_log, dir, stdout_prefix, ".txt");
    log_name(stdout_archive, dir, stdout_prefix, ".old");
    log_name(stderr_log, dir, stderr_prefix, ".txt");
    log_name(stderr_archive, dir, stderr_prefix, ".old");
  } else {
    log_name(stdout_log, nullptr, stdout_prefix, ".txt");
    log_name(stdout_archive, nullptr, stdout_prefix, ".old");
    log_name(stderr_log, nullptr, stderr_prefix, ".txt");
    log_name(stderr_archive, nullptr, stderr_prefix, ".old");
  }

  if (flags & QUARN_DIAG_ARCHIVE_STDERR) quarn_copy(stderr_log, stderr_archive);
  if (flags & QUARN_DIAG_ARCHIVE_STDOUT) quarn_copy(stdout_log, stdout_archive);

  if (flags & (QUARN_DIAG_APPEND_STDERR | QUARN_DIAG_TRUNCATE_STDERR)) {
    bool append = (flags & QUARN_DIAG_APPEND_STDERR) != 0;
    stderr_file_size = append ? current_size(stderr_log) : 0;
    stderr_file = redirect_stream(stderr, 2, stderr_log, append);
    if (!stderr_file) return ERR_FOPEN;
    setvbuf(stderr_file, nullptr, _IONBF, 0);
  }
  if (flags & (QUARN_DIAG_APPEND_STDOUT | QUARN_DIAG_TRUNCATE_STDOUT)) {
    bool append = (flags & QUARN_DIAG_APPEND_STDOUT) != 0;
    stdout_file_size = append ? current_size(stdout_log) : 0;
    stdout_file = redirect_stream(stdout, 1, stdout_log, append);
    if (!stdout_file) return ERR_FOPEN;
  }

  quarn_install_signal_handlers();

  if (flags & QUARN_DIAG_APP_MODE) read_init_data_values();
  return 0;
}

int quarn_finish_diag() {
  diagnostics_initialized = false;
  return 0;
}

int diagnostics_is_initialized() { return diagnostics_initialized; }
int diagnostics_is_flag_set(int bits) { return flags & bits; }
char* diagnostics_get_quarn_dir() { return quarn_dir; }
char* diagnostics_get_symstore() { return symstore; }

int diagnostics_set_symstore(const char* s) {
  if (symstore[0] == 0) snprintf(symstore, sizeof symstore, "%s", s ? s : "");
  return 0;
}

int diagnostics_is_proxy_enabled() { return quarn_proxy_enabled; }
char* diagnostics_get_proxy() { return quarn_proxy; }

int diagnostics_set_aborted_via_gui() {
  aborted_via_gui = true;
  return 0;
}

int diagnostics_is_aborted_via_gui() { return aborted_via_gui; }

// ---- Signals ----

int quarn_install_signal_handlers() {
  prepare_crash_backtrace();
  const int signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
  int result = 0;
  for (int sig : signals) {
    int r = quarn_set_signal_handler(sig, quarn_catch_signal);
    if (r != 0) result = r;
  }
  return result;
}

int quarn_set_signal_handler(int sig, void (*handler)(int)) {
  return set_handler(sig, handler, false);
}

int quarn_set_signal_handler_force(int sig, void (*handler)(int)) {
  return set_handler(sig, handler, true);
}

void set_signal_exit_code(int code) { signal_exit_code = code; }

void quarn_catch_signal(int sig) {
  int saved_errno = errno;  // the interrupted code may be looking at it
  bool end = true;
  switch (sig) {
    case SIGHUP:
      write_to_stderr("SIGHUP: terminal line hangup\n");
      end = false;
      break;
    case SIGINT:
      write_to_stderr("SIGINT: interrupt program\n");
      break;
    case SIGILL:
      write_to_stderr("SIGILL: illegal instruction\n");
      break;
    case SIGABRT:
      write_to_stderr("SIGABRT: abort called\n");
      break;
    case SIGBUS:
      write_to_stderr("SIGBUS: bus error\n");
      break;
    case SIGSEGV:
      write_to_stderr("SIGSEGV: segmentation violation\n");
      break;
    case SIGSYS:
      write_to_stderr("SIGSYS: system call given invalid argument\n");
      break;
    case SIGPIPE:
      write_to_stderr("SIGPIPE: write on a pipe with no reader\n");
      end = false;
      break;
    default: {
      // "unknown signal %d\n", formatted without stdio.
      char line[40] = "unknown signal ";
      char digits[16];
      int n = 0;
      unsigned int v = sig < 0 ? static_cast<unsigned int>(-sig) : static_cast<unsigned int>(sig);
      do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
      size_t pos = strlen(line);
      if (sig < 0) line[pos++] = '-';
      while (n > 0) line[pos++] = digits[--n];
      line[pos++] = '\n';
      line[pos] = 0;
      write_to_stderr(line);
      break;
    }
  }
  if (!end) {
    errno = saved_errno;
    return;
  }
  print_crash_backtrace();
  write_to_stderr("\nExiting...\n");
  _exit(signal_exit_code);
}

// ---- Log hooks ----

void quarn_info(const char*, ...) {}

void quarn_trace(const char* format, ...) {
  bool to_stderr = (flags & QUARN_DIAG_TRACE_TO_STDERR) != 0;
  bool to_stdout = (flags & QUARN_DIAG_TRACE_TO_STDOUT) != 0;
  if (!to_stderr && !to_stdout) return;

  char message[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  // The "asctime" form without its line end.
  char when[64] = "";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);

  if (to_stderr) {
    int n = fprintf(stderr, "[%s] TRACE: %s\n", when, message);
    if (n > 0) stderr_file_size += n;
  }
  if (to_stdout) {
    int n = fprintf(stdout, "[%s] TRACE: %s\n", when, message);
    if (n > 0) stdout_file_size += n;
  }
}

// ---- Log cycling ----

int diagnostics_cycle_logs() {
  if (flags & QUARN_DIAG_APPEND_STDERR) {
    if (!stderr_file) return ERR_FOPEN;
    if (stderr_file_size > max_stderr_file_size) {
      fflush(stderr_file);
      quarn_copy(stderr_log, stderr_archive);
      stderr_file_size = 0;
      stderr_file = redirect_stream(stderr, 2, stderr_log, false);
      if (!stderr_file) return ERR_FOPEN;
      setvbuf(stderr_file, nullptr, _IONBF, 0);
    }
  }
  if (flags & QUARN_DIAG_APPEND_STDOUT) {
    if (!stdout_file) return ERR_FOPEN;
    if (stdout_file_size > max_stdout_file_size) {
      fflush(stdout_file);
      quarn_copy(stdout_log, stdout_archive);
      stdout_file_size = 0;
      stdout_file = redirect_stream(stdout, 1, stdout_log, false);
      if (!stdout_file) return ERR_FOPEN;
    }
  }
  return 0;
}

void diagnostics_set_max_file_sizes(double stdout_max, double stderr_max) {
  if (stdout_max != 0) max_stdout_file_size = stdout_max;
  if (stderr_max != 0) max_stderr_file_size = stderr_max;
}
