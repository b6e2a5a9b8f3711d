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

#include <set>
#include <string>

#include "runtime/backtrace.h"
#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"
#include "support/env.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/vboxlog.h"
#include "support/xml_util.h"

using quarn_rt::DIAGNOSTICS_STATE;
using quarn_rt::state;

namespace {

const char* kPerUserDir = "/Library/Application Support/QUARN";

void cycle_stderr_before(size_t line_length);
volatile sig_atomic_t signal_exit_code = QUARN_SIGNAL_EXIT_CODE;

// Points the standard stream `stream` (descriptor `fd`) at `path`, appending
// or truncating. The file is opened first and put in place with dup2, so a
// log that cannot be opened leaves the stream as it was, and programs this
// process starts inherit the redirection. Returns the stream or null.
// `open_log` opens without blocking and only a regular file (a FIFO or a
// directory in the log's place is refused instead of holding the process in
// open()): open_regular_fd_for_writing, which logs the refusal, or, while
// the log's own writer is held, open_regular_fd_unlogged.
FILE* redirect_stream(FILE* stream, int fd, const char* path, bool append,
                      int (*open_log)(const char*, bool)) {
  int log_fd = open_log(path, append);
  if (log_fd < 0) return nullptr;
  fflush(stream);
  if (log_fd == fd) {
    // The stream's descriptor was closed and the log took its number: it is
    // standard error or output now, which the programs this one starts keep.
    int fl = fcntl(fd, F_GETFD);
    if (fl != -1) fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC);
  } else {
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

// Copies the log `log` over `archive` before the log is opened: each read
// and written as every other file (never blocking, regular files only).
void copy_log(const char* log, const char* archive) {
  FOREIGN_FILE src;
  if (src.open(log, 0) != FOREIGN_REGULAR) return;
  FILE* out = open_regular_for_writing(archive, false);
  if (!out) return;
  std::string chunk;
  for (off_t done = 0; done < src.size(); done += static_cast<off_t>(chunk.size())) {
    if (src.read(chunk, 65536, done) != 0 || chunk.empty()) break;
    if (fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) break;
  }
  fclose(out);
}

double current_size(const char* path) {
  double size = 0;
  file_size(path, size);  // a missing log counts as empty
  return size;
}

// Reads the values kept for the accessors from "init_data.xml", line by line
// (at most 255 characters a line) up to the end of its root element.
void read_init_data_values() {
  FILE* f = open_foreign_stream(kInitDataFile, kInitDataCap);
  if (!f) return;
  char proxy_name[256] = "";
  int proxy_port = 0;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, "</app_init_data>")) break;
    parse_str(line, "<quarn_dir>", state.diag.quarn_dir, sizeof state.diag.quarn_dir);
    parse_str(line, "<symstore>", state.diag.symstore, sizeof state.diag.symstore);
    if (strstr(line, "<use_http_proxy/>")) state.diag.proxy_enabled = true;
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
  if (state.diag.proxy_enabled) {
    snprintf(state.diag.proxy, sizeof state.diag.proxy, "%s:%d", proxy_name, proxy_port);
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
  if (state.diag.initialized) return ERR_INVALID_PARAM;
  state.diag.initialized = true;
  state.diag.flags = new_flags;
  state.diag.stdout_log[0] = state.diag.stdout_archive[0] = state.diag.stderr_log[0] =
      state.diag.stderr_archive[0] = 0;
  state.diag.quarn_dir[0] = 0;
  state.diag.symstore[0] = 0;
  state.diag.proxy_enabled = false;
  state.diag.proxy[0] = 0;

  if ((state.diag.flags & QUARN_DIAG_APPEND_STDERR) &&
      (state.diag.flags & QUARN_DIAG_TRUNCATE_STDERR))
    return ERR_INVALID_PARAM;
  if ((state.diag.flags & QUARN_DIAG_APPEND_STDOUT) &&
      (state.diag.flags & QUARN_DIAG_TRUNCATE_STDOUT))
    return ERR_INVALID_PARAM;

  if (state.diag.flags & QUARN_DIAG_PER_USER_DIR) {
    const char* home = getenv("HOME");
    char dir[1024];
    snprintf(dir, sizeof dir, "%s%s", home ? home : "", kPerUserDir);
    if (!is_dir(dir)) quarn_mkdir(dir);
    log_name(state.diag.stdout_log, dir, stdout_prefix, ".txt");
    log_name(state.diag.stdout_archive, dir, stdout_prefix, ".old");
    log_name(state.diag.stderr_log, dir, stderr_prefix, ".txt");
    log_name(state.diag.stderr_archive, dir, stderr_prefix, ".old");
  } else {
    log_name(state.diag.stdout_log, nullptr, stdout_prefix, ".txt");
    log_name(state.diag.stdout_archive, nullptr, stdout_prefix, ".old");
    log_name(state.diag.stderr_log, nullptr, stderr_prefix, ".txt");
    log_name(state.diag.stderr_archive, nullptr, stderr_prefix, ".old");
  }

  if (state.diag.flags & QUARN_DIAG_ARCHIVE_STDERR)
    copy_log(state.diag.stderr_log, state.diag.stderr_archive);
  if (state.diag.flags & QUARN_DIAG_ARCHIVE_STDOUT)
    copy_log(state.diag.stdout_log, state.diag.stdout_archive);

  if (state.diag.flags & (QUARN_DIAG_APPEND_STDERR | QUARN_DIAG_TRUNCATE_STDERR)) {
    bool append = (state.diag.flags & QUARN_DIAG_APPEND_STDERR) != 0;
    state.diag.stderr_file_size = append ? current_size(state.diag.stderr_log) : 0;
    state.diag.stderr_lines_unlooked = 0;
    state.diag.stderr_file =
        redirect_stream(stderr, 2, state.diag.stderr_log, append, open_regular_fd_for_writing);
    if (!state.diag.stderr_file) return ERR_FOPEN;
    setvbuf(state.diag.stderr_file, nullptr, _IONBF, 0);
    // An appended log would grow without end (a guest's log is copied into
    // it line by line): it is cycled at its maximum, one archive kept.
    if (append) vboxlog_set_before_write(cycle_stderr_before);
  }
  if (state.diag.flags & (QUARN_DIAG_APPEND_STDOUT | QUARN_DIAG_TRUNCATE_STDOUT)) {
    bool append = (state.diag.flags & QUARN_DIAG_APPEND_STDOUT) != 0;
    state.diag.stdout_file_size = append ? current_size(state.diag.stdout_log) : 0;
    state.diag.stdout_file =
        redirect_stream(stdout, 1, state.diag.stdout_log, append, open_regular_fd_for_writing);
    if (!state.diag.stdout_file) return ERR_FOPEN;
  }

  quarn_install_signal_handlers();

  if (state.diag.flags & QUARN_DIAG_APP_MODE) read_init_data_values();
  return 0;
}

int quarn_finish_diag() {
  state.diag.initialized = false;
  return 0;
}

int diagnostics_is_initialized() { return state.diag.initialized; }
int diagnostics_is_flag_set(int bits) { return state.diag.flags & bits; }
char* diagnostics_get_quarn_dir() { return state.diag.quarn_dir; }
char* diagnostics_get_symstore() { return state.diag.symstore; }

int diagnostics_set_symstore(const char* s) {
  if (state.diag.symstore[0] == 0)
    snprintf(state.diag.symstore, sizeof state.diag.symstore, "%s", s ? s : "");
  return 0;
}

int diagnostics_is_proxy_enabled() { return state.diag.proxy_enabled; }
char* diagnostics_get_proxy() { return state.diag.proxy; }

int diagnostics_set_aborted_via_gui() {
  state.diag.aborted_via_gui = true;
  return 0;
}

int diagnostics_is_aborted_via_gui() { return state.diag.aborted_via_gui; }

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
  bool to_stderr = (state.diag.flags & QUARN_DIAG_TRACE_TO_STDERR) != 0;
  bool to_stdout = (state.diag.flags & QUARN_DIAG_TRACE_TO_STDOUT) != 0;
  if (!to_stderr && !to_stdout) return;

  char message[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  // The "asctime" form without its line end.
  char when[64] = "";
  const time_t now = static_cast<time_t>(env().wall_time());
  struct tm local;
  if (localtime_r(&now, &local)) strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);

  if (to_stderr) {
    int n = fprintf(stderr, "[%s] TRACE: %s\n", when, message);
    if (n > 0) state.diag.stderr_file_size += n;
  }
  if (to_stdout) {
    int n = fprintf(stdout, "[%s] TRACE: %s\n", when, message);
    if (n > 0) state.diag.stdout_file_size += n;
  }
}

// ---- Log cycling ----

namespace {

// Says once (per log and kind of trouble) why a log was not cycled. Written
// straight to standard error in the runtime's own line form: the cycling
// runs inside the driver's log writer, which it must not call again.
void say_once(const char* log, const char* trouble, int err) {
  static std::set<std::string> said;
  if (!said.insert(std::string(log) + "\n" + trouble).second) return;
  char prefix[256];
  fprintf(stderr, "%s ERROR: The log '%s' %s%s%s%s; it is written on as it is.\n",
          quarn_msg_prefix(prefix, sizeof prefix), log, trouble, err ? " (" : "",
          err ? strerror(err) : "", err ? ")" : "");
}

// Archives and empties one redirected log that grew past `max`: the log is
// renamed to its archive (replacing whatever stood there, a FIFO included,
// without opening it; no space is needed, so the archive is always whole)
// and a new, empty log is opened at its name. A log that cannot be renamed
// (a directory at the archive's name) or replaced is kept as it is and
// written on, and the trouble said once. Nothing here goes through the
// driver's log writer. 0; -108 when the stream is missing, or when the log
// could not be archived and emptied.
int cycle_log(FILE*& file, double& size, double max, const char* log, const char* archive,
              FILE* stream, int fd, bool unbuffered) {
  if (!file) return ERR_FOPEN;
  if (size <= max) return 0;
  fflush(file);
  if (!path_names_descriptor(log, fd)) {
    say_once(log, "is no longer the file this process writes, and is not cycled", 0);
    return ERR_FOPEN;
  }
  if (rename(log, archive) != 0) {
    say_once(log, "could not be archived", errno);
    return ERR_FOPEN;
  }
  if (!redirect_stream(stream, fd, log, false, open_regular_fd_unlogged)) {
    const int err = errno;
    // The log goes on where it was: back at its own name.
    if (rename(archive, log) != 0) say_once(log, "could not be put back", errno);
    say_once(log, "could not be opened anew", err);
    return ERR_FOPEN;
  }
  size = 0;
  if (unbuffered) setvbuf(file, nullptr, _IONBF, 0);
  return 0;
}

// Driver log lines between two looks at the error log's size while the lines
// counted since the last look keep it within its maximum. Others write to
// the log too (the programs this one starts inherit it, the runtime writes
// lines of its own): what they wrote counts from the next look on.
const unsigned kLinesBetweenLooks = 16;

// Before each driver log line: an error log that the line would take past
// its maximum is archived and emptied first, so that the slot never holds
// more than twice the maximum of it (the log and one archive) but for what
// others wrote to it since the last look. The size is the file's own, looked
// at every kLinesBetweenLooks lines and whenever the line would take the
// size counted since the last look past the maximum.
void cycle_stderr_before(size_t line_length) {
  DIAGNOSTICS_STATE& d = state.diag;
  if (!d.stderr_file) return;
  const double line = static_cast<double>(line_length);
  if (++d.stderr_lines_unlooked < kLinesBetweenLooks &&
      d.stderr_file_size + line <= d.max_stderr_file_size) {
    d.stderr_file_size += line;
    return;
  }
  struct stat st;
  if (fstat(2, &st) != 0) return;
  d.stderr_lines_unlooked = 0;
  d.stderr_file_size = static_cast<double>(st.st_size) + line;
  if (st.st_size == 0 || d.stderr_file_size <= d.max_stderr_file_size) return;
  if (cycle_log(d.stderr_file, d.stderr_file_size, d.max_stderr_file_size, d.stderr_log,
                d.stderr_archive, stderr, 2, true) == 0) {
    d.stderr_file_size = line;  // the new log holds the line alone
  }
}

}  // namespace

int diagnostics_cycle_logs() {
  DIAGNOSTICS_STATE& d = state.diag;
  if (d.flags & QUARN_DIAG_APPEND_STDERR) {
    int r = cycle_log(d.stderr_file, d.stderr_file_size, d.max_stderr_file_size, d.stderr_log,
                      d.stderr_archive, stderr, 2, true);
    if (r) return r;
  }
  if (d.flags & QUARN_DIAG_APPEND_STDOUT) {
    return cycle_log(d.stdout_file, d.stdout_file_size, d.max_stdout_file_size, d.stdout_log,
                     d.stdout_archive, stdout, 1, false);
  }
  return 0;
}

void diagnostics_set_max_file_sizes(double stdout_max, double stderr_max) {
  if (stdout_max != 0) state.diag.max_stdout_file_size = stdout_max;
  if (stderr_max != 0) state.diag.max_stderr_file_size = stderr_max;
}
