// The crash backtrace printer: a symbolic stack trace of every thread of the
// process, written to standard error.
#ifndef GK_RUNTIME_BACKTRACE_H
#define GK_RUNTIME_BACKTRACE_H

// Readies the stack walker ahead of time, so that a later
// print_crash_backtrace from a signal handler does not have to. Call once at
// start-up (the crash signal handlers' installation does); harmless to repeat.
void prepare_crash_backtrace();

// Writes the backtrace of the calling thread and then of every other thread of
// the process to standard error (descriptor 2) and returns. Each other thread
// is asked, by a signal, to print its own; one that does not answer within two
// seconds is reported as such. Async-signal-safe as far as practical (no heap,
// no stdio; symbol lookup uses the dynamic loader). When two threads call it at
// once, the second prints only its own trace.
void print_crash_backtrace();

// Writes the NUL-terminated `s` to standard error (descriptor 2) with
// write(2), continuing after partial writes. Async-signal-safe.
void write_to_stderr(const char* s);

#endif  // GK_RUNTIME_BACKTRACE_H
