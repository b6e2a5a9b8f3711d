// Diagnostics: stream redirection, init-data values, trace lines and the
// crash signal handlers. Every case runs in a forked child, since the
// diagnostics change process-wide state (standard streams, signal handlers,
// one-time initialisation).
#include "runtime/diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "forked_child.h"
#include "support/vboxlog.h"

using forked_child::read_file;
using forked_child::run_in_child;
using forked_child::TempDir;
using forked_child::write_file;

namespace {

// A child that did not exit normally gives -1000 or less, which no expected exit code can equal,
// and the raw status stays readable: a status of 11 becomes -1011.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// A result code as an exit status (error codes are negative).
int as_status(int rc) { return rc < 0 ? -rc : rc; }

// Both logs start as "old" and the child writes one line to each stream, so the files and the
// captured console together show where each line went. Archiving does not redirect: with
// ARCHIVE_STDERR but no append or truncate flag for that stream, stderr.old gets a copy,
// stderr.txt keeps its content and E still reaches the console. Asking to append and truncate the
// same stream is refused with 178, and then both streams stay on the console.
TEST(Diagnostics, RedirectionFlags) {
  struct Case {
    int flags;
    int rc;
    const char* stderr_txt;   // content of stderr.txt afterwards
    const char* stdout_txt;   // content of stdout.txt afterwards
    const char* console_err;  // what reached the original standard error
    const char* console_out;
    const char* stderr_old;  // content of stderr.old, null: absent
    const char* stdout_old;
  } cases[] = {
      {QUARN_DIAG_DEFAULTS, 0, "old\nE\n", "old\n", "", "O\n", nullptr, nullptr},
      {QUARN_DIAG_TRUNCATE_STDERR, 0, "E\n", "old\n", "", "O\n", nullptr, nullptr},
      {QUARN_DIAG_APPEND_STDOUT | QUARN_DIAG_ARCHIVE_STDERR, 0, "old\n", "old\nO\n", "E\n", "",
       "old\n", nullptr},
      {QUARN_DIAG_TRUNCATE_STDOUT | QUARN_DIAG_ARCHIVE_STDOUT, 0, "old\n", "O\n", "E\n", "",
       nullptr, "old\n"},
      {QUARN_DIAG_APPEND_STDERR | QUARN_DIAG_TRUNCATE_STDERR, 178, "old\n", "old\n", "E\n", "O\n",
       nullptr, nullptr},
      {QUARN_DIAG_APPEND_STDOUT | QUARN_DIAG_TRUNCATE_STDOUT, 178, "old\n", "old\n", "E\n", "O\n",
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags);
    TempDir dir;
    write_file(dir.file("stderr.txt"), "old\n");
    write_file(dir.file("stdout.txt"), "old\n");
    int status = run_in_child(dir.path(), [&] {
      int rc = quarn_init_diagnostics(c.flags);
      fputs("E\n", stderr);
      fputs("O\n", stdout);
      // An exit status keeps only eight bits: -178 returned as it is would arrive as 78, so the
      // sign is dropped first.
      return as_status(rc);
    });
    EXPECT_EQ(exit_code(status), c.rc);
    EXPECT_EQ(read_file(dir.file("stderr.txt")), c.stderr_txt);
    EXPECT_EQ(read_file(dir.file("stdout.txt")), c.stdout_txt);
    EXPECT_EQ(read_file(dir.file("console_err.txt")), c.console_err);
    EXPECT_EQ(read_file(dir.file("console_out.txt")), c.console_out);
    struct stat st;
    if (c.stderr_old) {
      EXPECT_EQ(read_file(dir.file("stderr.old")), c.stderr_old);
    } else {
      // A null expectation means the archive must not exist at all; reading it and comparing with
      // an empty text would not tell a missing file from an empty one.
      EXPECT_NE(stat(dir.file("stderr.old").c_str(), &st), 0);
    }
    if (c.stdout_old) {
      EXPECT_EQ(read_file(dir.file("stdout.old")), c.stdout_old);
    } else {
      EXPECT_NE(stat(dir.file("stdout.old").c_str(), &st), 0);
    }
  }
}

// Started with standard error closed, the log takes the free descriptor 2
// itself and must stay open.
TEST(Diagnostics, RedirectsAClosedStandardError) {
  TempDir dir;
  int status = run_in_child(dir.path(), [] {
    // An open takes the lowest free descriptor, which is now 2. A redirection that duplicated its
    // descriptor onto 2 and then closed the one it had opened would close the log here.
    close(2);
    int rc = quarn_init_diagnostics(QUARN_DIAG_DEFAULTS);
    fputs("into the log\n", stderr);
    return as_status(rc);
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "into the log\n");
}

TEST(Diagnostics, InitialisesOnceUntilFinished) {
  TempDir dir;
  int status = run_in_child(dir.path(), [] {
    // Contradictory flags make this call fail, yet it still counts as the one initialisation.
    int first = diagnostics_init(QUARN_DIAG_APPEND_STDERR | QUARN_DIAG_TRUNCATE_STDERR, "o", "e");
    // These flags are valid, but the call returns the first result, -178, without trying again.
    int second = diagnostics_init(0, "o", "e");
    int marked = diagnostics_is_initialized();
    // Finishing clears the mark, which lets the third initialisation run afresh and succeed with
    // other flags.
    quarn_finish_diag();
    int unmarked = diagnostics_is_initialized();
    int third = quarn_init_graphics_diagnostics(QUARN_DIAG_TRUNCATE_STDERR);
    fputs("gfx\n", stderr);
    // Standard output was not redirected by the calls above, so this line reaches the console
    // file. The flags are printed in hexadecimal, and the expected 1080 shows that the query
    // returns the matching bits and not just 0 or 1.
    printf("%d %d %d %d %d %x\n", first, second, marked, unmarked, third,
           diagnostics_is_flag_set(0xffff));
    return 0;
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(read_file(dir.file("console_out.txt")), "-178 -178 1 0 0 1080\n");
  // The graphics variant chooses its own file name; the name "e" given to the earlier calls plays
  // no part.
  EXPECT_EQ(read_file(dir.file("stderrgfx.txt")), "gfx\n");
}

// A log that cannot be opened: -108, the stream as it was, and no handlers.
TEST(Diagnostics, UnopenableLogLeavesStreamAndSignals) {
  TempDir dir;
  mkdir(dir.file("stderr.txt").c_str(), 0700);  // a directory cannot be opened for writing
  int status = run_in_child(dir.path(), [] {
    struct sigaction before, after;
    // The handler is recorded before and after the refused initialisation, because a failure must
    // not leave the crash handlers installed.
    sigaction(SIGSEGV, nullptr, &before);
    int rc = quarn_init_diagnostics(QUARN_DIAG_DEFAULTS);
    sigaction(SIGSEGV, nullptr, &after);
    // Written to standard error on purpose: its arrival in the console file proves that the stream
    // still works, besides carrying the two results.
    fprintf(stderr, "still here %d %d\n", rc, before.sa_handler == after.sa_handler);
    return 0;
  });
  EXPECT_EQ(exit_code(status), 0);
  // The refusal is told where standard error still goes.
  std::string console = read_file(dir.file("console_err.txt"));
  EXPECT_NE(console.find("ERROR: 'stderr.txt' is not a regular file; not written.\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("still here -108 1\n"), std::string::npos) << console;
}

// The cases cover proxy elements inside proxy_info and directly under the root. Port 0x1F90 is
// read as hexadecimal, 4096 + 3840 + 144 = 8080, and a port that is no number becomes 0 while the
// proxy stays enabled. Without use_http_proxy the server and port are ignored and the proxy text
// is empty.
TEST(Diagnostics, ValuesFromInitData) {
  struct Case {
    const char* init_data;
    const char* expected;  // quarn_dir|symstore|enabled|proxy
  } cases[] = {
      {"<app_init_data>\n<quarn_dir>/var/lib/q</quarn_dir>\n<symstore>http://sym</symstore>\n"
       "<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxy.example</http_server_name>\n"
       "<http_server_port>8080</http_server_port>\n</proxy_info>\n</app_init_data>\n",
       "/var/lib/q|http://sym|1|proxy.example:8080"},
      {"<app_init_data>\n<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
       "<http_server_port>0x1F90</http_server_port>\n</app_init_data>\n",
       "||1|p:8080"},
      {"<app_init_data>\n<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
       "<http_server_port>none</http_server_port>\n</app_init_data>\n",
       "||1|p:0"},
      {"<app_init_data>\n<http_server_name>p</http_server_name>\n"
       "<http_server_port>80</http_server_port>\n</app_init_data>\n",
       "||0|"},
      // Nothing after the end of the root element counts.
      {"<app_init_data>\n</app_init_data>\n<quarn_dir>/late</quarn_dir>\n<use_http_proxy/>\n",
       "||0|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init_data);
    TempDir dir;
    // The file has to be there before the child starts, since initialisation is what reads it.
    write_file(dir.file("init_data.xml"), c.init_data);
    int status = run_in_child(dir.path(), [] {
      // Flags of 0 redirect nothing, so the values printed next can be collected from the console
      // file.
      quarn_init_diagnostics(0);
      printf("%s|%s|%d|%s", diagnostics_get_quarn_dir(), diagnostics_get_symstore(),
             diagnostics_is_proxy_enabled(), diagnostics_get_proxy());
      return 0;
    });
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_EQ(read_file(dir.file("console_out.txt")), c.expected);
  }
}

// The first value has 300 characters and is kept as its first 255. The second call must change
// nothing, so the length stays 255 and the first letter stays s.
TEST(Diagnostics, SymstoreSetOnlyOnce) {
  TempDir dir;
  int status = run_in_child(dir.path(), [] {
    quarn_init_diagnostics(0);
    diagnostics_set_symstore(std::string(300, 's').c_str());
    diagnostics_set_symstore("second");
    printf("%zu %c", strlen(diagnostics_get_symstore()), diagnostics_get_symstore()[0]);
    return 0;
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(read_file(dir.file("console_out.txt")), "255 s");
}

TEST(Diagnostics, LogsInPerUserDirectory) {
  TempDir dir;
  std::string base = dir.file("Library");
  // mkdir makes one level at a time, so both parents are made here in order. The QUARN directory
  // below them is left for the initialisation to create.
  mkdir(base.c_str(), 0700);
  mkdir((base + "/Application Support").c_str(), 0700);
  int status = run_in_child(dir.path(), [&] {
    // Set inside the child and before initialisation, so the log lands under the temporary
    // directory and the test process keeps its own HOME.
    setenv("HOME", dir.path().c_str(), 1);
    int rc = quarn_init_diagnostics(QUARN_DIAG_PER_USER_DIR | QUARN_DIAG_APPEND_STDERR);
    fputs("per user\n", stderr);
    return as_status(rc);
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(read_file(base + "/Application Support/QUARN/stderr.txt"), "per user\n");
}

TEST(Diagnostics, TraceLinesOnlyWithTraceBit) {
  struct Case {
    int flags;
    bool traced_err, traced_out;
  } cases[] = {
      {QUARN_DIAG_TRACE_TO_STDERR, true, false},
      {QUARN_DIAG_TRACE_TO_STDOUT, false, true},
      {0, false, false},
  };
  // Matches a whole line such as "[Mon Jan  5 12:34:56 2024] TRACE: step 42"; the day of the month
  // may be padded with a space. regex_match must cover the full text, so a second line or any
  // extra output fails.
  std::regex line(
      R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\] TRACE: step 42\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    TempDir dir;
    int status = run_in_child(dir.path(), [&] {
      // The trace bits are given without append or truncate flags, so both streams stay on the
      // console and the two names are not used as logs.
      diagnostics_init(c.flags, "stdout", "stderr");
      quarn_trace("step %d", 42);
      return 0;
    });
    EXPECT_EQ(exit_code(status), 0);
    std::string err = read_file(dir.file("console_err.txt"));
    std::string out = read_file(dir.file("console_out.txt"));
    EXPECT_EQ(std::regex_match(err, line), c.traced_err) << err;
    EXPECT_EQ(std::regex_match(out, line), c.traced_out) << out;
    // A failed match alone would also accept a badly formed trace line, so the stream that should
    // be silent is checked to be empty.
    if (!c.traced_err) {
      EXPECT_EQ(err, "");
    }
    if (!c.traced_out) {
      EXPECT_EQ(out, "");
    }
  }
}

// Cycling archives an appended log once it grew past its maximum.
TEST(Diagnostics, CycleLogsArchivesOversizedLog) {
  TempDir dir;
  write_file(dir.file("stderr.txt"), "earlier\n");
  int status = run_in_child(dir.path(), [] {
    quarn_init_diagnostics(QUARN_DIAG_DEFAULTS);
    // The second number is the limit for the error log. The 8 bytes of "earlier" and its newline
    // are over 4, so the next cycling must archive them.
    diagnostics_set_max_file_sizes(0, 4);
    int rc = diagnostics_cycle_logs();
    // These 6 bytes are over the limit again but stay in the log, because a plain fputs does not
    // trigger cycling.
    fputs("after\n", stderr);
    return as_status(rc);
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(read_file(dir.file("stderr.old")), "earlier\n");
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "after\n");
}

// The driver's log is cycled as it is written: however much is logged, the
// log and its one archive each stay within the maximum, and hold whole lines.
TEST(Diagnostics, TheErrorLogIsCycledAtItsMaximum) {
  TempDir dir;
  write_file(dir.file("stderr.txt"), "earlier\n");
  int status = run_in_child(dir.path(), [] {
    quarn_init_diagnostics(QUARN_DIAG_DEFAULTS);
    diagnostics_set_max_file_sizes(0, 10000);
    // Even without time stamps each line is at least 36 bytes, so 3000 lines make over 100000
    // bytes, more than ten times the limit. The log is therefore cycled many times, and each new
    // archive replaces the one before.
    for (int i = 0; i < 3000; i++) vboxlog_msg("Guest Log: line %d of a chatty guest", i);
    return 0;
  });
  EXPECT_EQ(exit_code(status), 0);
  std::string log = read_file(dir.file("stderr.txt"));
  std::string archive = read_file(dir.file("stderr.old"));
  EXPECT_LE(log.size(), 10000u);
  EXPECT_LE(archive.size(), 10000u);
  // The lower bound makes sure the log is cycled only when nearly full; archiving much earlier
  // would waste the history the limit allows.
  EXPECT_GT(archive.size(), 9000u);
  // The newest line must be in the live log and not only in the archive.
  EXPECT_NE(log.find("line 2999 of a chatty guest\n"), std::string::npos);
  for (const std::string* text : {&log, &archive}) {
    // Fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n');
    EXPECT_NE((*text)[0], 'l');  // begins with a whole line (its time stamp)
  }
}

// What others write to the log (the programs this one starts inherit it)
// counts too, at the latest 16 driver lines later: a log they filled past
// its maximum is cycled then, with their lines in the archive.
TEST(Diagnostics, WhatOthersWriteToTheErrorLogCountsForItsMaximum) {
  TempDir dir;
  int status = run_in_child(dir.path(), [] {
    quarn_init_diagnostics(QUARN_DIAG_DEFAULTS);
    diagnostics_set_max_file_sizes(0, 10000);
    vboxlog_msg("the first line");
    const std::string outside(99, 'o');
    for (int i = 0; i < 200; i++) {
      // Writes straight to the descriptor, past the driver's logging, as an inheriting program
      // would. Each write is 100 bytes, so 200 of them bring 20000 bytes, twice the limit, without
      // one driver line. A short write ends the child with 10, which the exit check reports.
      if (write(2, (outside + "\n").data(), outside.size() + 1) != 100) return 10;
    }
    for (int i = 0; i < 16; i++) vboxlog_msg("line %d after the others", i);
    return 0;
  });
  EXPECT_EQ(exit_code(status), 0);
  const std::string log = read_file(dir.file("stderr.txt"));
  const std::string archive = read_file(dir.file("stderr.old"));
  // The driver's line directly followed by a foreign one shows that the archive kept both writers'
  // text, and in order.
  EXPECT_NE(archive.find("the first line\n" + std::string(99, 'o') + "\n"), std::string::npos);
  // After the cycling only the last few driver lines may be left, far below the 20000 bytes that
  // were there.
  EXPECT_LT(log.size(), 2000u);
  EXPECT_EQ(log.find("ooo"), std::string::npos);
  EXPECT_NE(log.find("line 15 after the others\n"), std::string::npos);
}

// What stands in the way of the cycling: the log is never lost, the process
// never held (a FIFO at the archive's name, a refused reopen while the log's
// writer is held), and a trouble is said once.
TEST(Diagnostics, CyclingEndsAndKeepsTheLogWhateverStandsInItsWay) {
  enum Obstacle { FIFO_ARCHIVE, DIRECTORY_ARCHIVE, LOG_REPLACED_BY_DIRECTORY };
  struct Case {
    const char* what;
    Obstacle obstacle;
    bool cycled;         // the log was archived and emptied
    const char* said;    // the one line that tells the trouble, or null
  } cases[] = {
      {"a FIFO at stderr.old", FIFO_ARCHIVE, true, nullptr},
      {"a directory at stderr.old", DIRECTORY_ARCHIVE, false,
       "ERROR: The log 'stderr.txt' could not be archived ("},
      {"stderr.txt replaced by a directory", LOG_REPLACED_BY_DIRECTORY, false,
       "ERROR: The log 'stderr.txt' is no longer the file this process writes, and is not "
       "cycled; it is written on as it is."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.obstacle == FIFO_ARCHIVE) {
      ASSERT_EQ(mkfifo(dir.file("stderr.old").c_str(), 0600), 0);
    } else if (c.obstacle == DIRECTORY_ARCHIVE) {
      ASSERT_EQ(mkdir(dir.file("stderr.old").c_str(), 0700), 0);
    }
    const Obstacle obstacle = c.obstacle;
    int status = run_in_child(
        dir.path(),
        [obstacle] {
          quarn_init_diagnostics(QUARN_DIAG_DEFAULTS);
          // The 60 lines written below come to 1550 bytes before any time stamps, so the limit of
          // 1000 is passed and cycling is attempted in each case.
          diagnostics_set_max_file_sizes(0, 1000);
          // The log keeps its descriptor; a directory takes its name.
          if (obstacle == LOG_REPLACED_BY_DIRECTORY &&
              (rename("stderr.txt", "moved.txt") != 0 || mkdir("stderr.txt", 0700) != 0))
            return 10;
          // The lines go on well after the first attempt to cycle fails, which gives a repeated
          // error message the chance to show.
          for (int i = 0; i < 60; i++) vboxlog_msg("line %d of a chatty guest", i);
          return 0;
        },
        30);
    if (exit_code(status) != 0) {
      ADD_FAILURE() << "held or failed: " << exit_code(status);
      // A child that failed may have left no usable log, so the checks below are skipped and the
      // next obstacle still gets its turn.
      continue;
    }
    // A rename does not affect an open descriptor, so in that case the lines go on arriving in the
    // moved file while stderr.txt is only a directory.
    const std::string log_name = obstacle == LOG_REPLACED_BY_DIRECTORY ? "moved.txt" : "stderr.txt";
    const std::string log = read_file(dir.file(log_name));
    EXPECT_NE(log.find("line 59 of a chatty guest\n"), std::string::npos);
    if (c.cycled) {
      EXPECT_LE(log.size(), 1000u);
      // Guest lines found under this name mean that a regular file has taken the place of the
      // FIFO.
      EXPECT_NE(read_file(dir.file("stderr.old")).find(" of a chatty guest\n"), std::string::npos);
    } else {
      // The first line is checked along with the last one above, since a log that was cut or
      // restarted on the way would have lost it.
      EXPECT_NE(log.find("line 0 of a chatty guest\n"), std::string::npos) << "the log was emptied";
    }
    if (c.said) {
      size_t first = log.find(c.said);
      EXPECT_NE(first, std::string::npos) << log;
      // If the message was not found at all, first + 1 wraps round to 0 and this search finds
      // nothing either, so only the check above reports it.
      EXPECT_EQ(log.find(c.said, first + 1), std::string::npos) << "said more than once";
    } else {
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
  }
}

// ---- Fatal signals ----

void raise_real_segfault() {
  // A page without any access rights makes the write below fault in the hardware, unlike raise,
  // which only sends the signal. The volatile access keeps the compiler from dropping a store
  // whose value is never read.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// Each child must end through the handler: its log starts with the line written before the signal,
// then names the signal, then holds a backtrace and ends with "Exiting...". DIRECT calls the
// handler as a plain function, with no signal delivered. A case with a null line expects the
// wording for an unknown signal, with its number.
TEST(CrashSignals, ReportAndExitStatus) {
  enum How { RAISE, FAULT, ABORT, DIRECT };
  struct Case {
    int sig;
    How how;
    int exit_code;  // 0: the default 193
    const char* line;
  } cases[] = {
      {SIGSEGV, FAULT, 0, "SIGSEGV: segmentation violation\n"},
      {SIGABRT, ABORT, 0, "SIGABRT: abort called\n"},
      {SIGILL, RAISE, 0, "SIGILL: illegal instruction\n"},
      {SIGBUS, RAISE, 0, "SIGBUS: bus error\n"},
      {SIGSYS, RAISE, 0, "SIGSYS: system call given invalid argument\n"},
      {SIGSEGV, RAISE, 77, "SIGSEGV: segmentation violation\n"},
      {SIGINT, DIRECT, 0, "SIGINT: interrupt program\n"},
      {SIGUSR1, DIRECT, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sig << " " << c.how);
    TempDir dir;
    int status = run_in_child(dir.path(), [&] {
      quarn_init_diagnostics(QUARN_DIAG_DEFAULTS);
      // Replaces the default exit status of 193; the case with 77 shows that the handler uses the
      // value set here.
      if (c.exit_code) set_signal_exit_code(c.exit_code);
      fputs("before\n", stderr);
      switch (c.how) {
        case RAISE:
          raise(c.sig);
          break;
        case FAULT:
          raise_real_segfault();
          break;
        case ABORT:
          // abort does not return, so control cannot run on into the next case although there is
          // no break.
          abort();
        case DIRECT:
          quarn_catch_signal(c.sig);
          break;
      }
      // Reached only if the handler came back; the exit status of 0 then fails the check against
      // 193 or 77.
      return 0;
    });
    EXPECT_EQ(exit_code(status), c.exit_code ? c.exit_code : 193);
    std::string log = read_file(dir.file("stderr.txt"));
    std::string expected_line = c.line ? c.line : "unknown signal " + std::to_string(c.sig) + "\n";
    // Position 0 is required, so nothing may come before the child's own line, nor between it and
    // the line that names the signal.
    EXPECT_EQ(log.find("before\n" + expected_line), 0u) << log;
    EXPECT_NE(log.find("Backtrace of all threads:\nThread "), std::string::npos) << log;
    // Protects the substr below: with fewer than 12 characters the subtraction would wrap round
    // and substr would throw.
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n");
  }
}

// SIGPIPE and SIGHUP only write their line and the process goes on; an
// ignored signal stays ignored unless the handler is forced.
TEST(CrashSignals, ReturningAndIgnoredSignals) {
  struct Case {
    int sig;
    bool ignore_first;
    bool force;
    const char* log;
  } cases[] = {
      {SIGPIPE, false, false, "SIGPIPE: write on a pipe with no reader\nafter\n"},
      {SIGHUP, false, false, "SIGHUP: terminal line hangup\nafter\n"},
      {SIGPIPE, true, false, "after\n"},
      {SIGPIPE, true, true, "SIGPIPE: write on a pipe with no reader\nafter\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sig << " " << c.ignore_first << " " << c.force);
    TempDir dir;
    int status = run_in_child(dir.path(), [&] {
      // Must come before initialisation, which has to find the signal already ignored and leave it
      // that way.
      if (c.ignore_first) signal(c.sig, SIG_IGN);
      quarn_init_diagnostics(QUARN_DIAG_DEFAULTS);
      // The SIGHUP case installs the handler itself, through the call that respects ignored
      // signals, and so does not depend on initialisation for it.
      if (c.sig == SIGHUP) quarn_set_signal_handler(SIGHUP, quarn_catch_signal);
      // Runs last, so it overrides the ignored state that initialisation kept; the two SIGPIPE
      // cases that ignore first differ only in this call.
      if (c.force) quarn_set_signal_handler_force(c.sig, quarn_catch_signal);
      raise(c.sig);
      fputs("after\n", stderr);
      return 0;
    });
    EXPECT_EQ(exit_code(status), 0);
    // Compared as a whole, so a backtrace or an exit line, as the fatal signals write, would fail
    // here, and "after" shows that the process went on.
    EXPECT_EQ(read_file(dir.file("stderr.txt")), c.log);
  }
}

}  // namespace
