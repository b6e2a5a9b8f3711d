// The signal set-up the program relies on, made sure of at start-up: the
// process that starts the program passes its ignored signals and its signal
// mask on across exec, and a client may have ignored or blocked what this
// program needs.
#ifndef GK_SUPPORT_SIGNAL_DEFAULTS_H
#define GK_SUPPORT_SIGNAL_DEFAULTS_H

// Gives SIGCHLD its default disposition (while it is ignored the system reaps
// every child itself, and no command's exit status can be read), and
// unblocks on the calling thread SIGCHLD, SIGALRM (the runtime's interval
// timer is handled there), SIGUSR2 (the crash report's per-thread traces;
// threads inherit the mask) and the fault signals whose handlers write the
// crash report. Other dispositions stay as inherited: an ignored SIGHUP or
// SIGPIPE is the starter's choice. Call on the main thread before any other
// thread exists. 0, or -1 when a system call failed (errno set).
int reset_inherited_signals();

#endif  // GK_SUPPORT_SIGNAL_DEFAULTS_H
