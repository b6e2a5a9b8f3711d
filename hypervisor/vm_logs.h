// Helpers for reading VirtualBox's log files.
#ifndef GK_HYPERVISOR_VM_LOGS_H
#define GK_HYPERVISOR_VM_LOGS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "hypervisor/vbox_base.h"

// Windows of VBox.log's end read at a pass: the one the failure signatures
// are searched in (VBOX_BASE::vm_log), and the one the guest's lines are
// echoed from.
const unsigned int kVmLogTailBytes = 8192;
const unsigned int kGuestLogTailBytes = 16384;

// Drops the partial first line of a text read from the end of a file with a
// `buffer_size`-byte window: when `text` is at least buffer_size - 115 bytes
// long, everything up to and including its first line feed is removed (all
// of it when there is none). Shorter texts stay whole.
void trim_partial_first_line(std::string& text, unsigned int buffer_size);
void trim_partial_first_line(std::string_view& text, unsigned int buffer_size);

// Reads the "%d:%d:%d.%d" time stamp at the start of a log line, each number
// as sscanf's "%d" takes it (blanks before it, a sign allowed; one too large
// for an int is taken as the largest). False when the line does not start
// with four numbers (`ts` is then unchanged).
bool parse_log_timestamp(std::string_view line, VBOX_LOG_TIMESTAMP& ts);

// Whether `a` is strictly later than `b` (hours, minutes, seconds, fraction).
bool log_timestamp_later(const VBOX_LOG_TIMESTAMP& a, const VBOX_LOG_TIMESTAMP& b);

// Whether a line of VBox.log (without its line feed) is one the guest wrote:
// VirtualBox copies the guest's own log lines in behind "Guest Log:" (after
// its time stamp, and "VMMDev: " in newer versions). A line that holds the
// tag anywhere is taken for the guest's, as the guest-log echo takes it;
// every other line is VirtualBox's own.
bool is_guest_log_line(const char* line, size_t length);

// Whether any of the `count` texts occurs within one of VirtualBox's own
// lines of `log` (is_guest_log_line false): what a guest writes into its
// log never passes for a failure of the host or the hypervisor. A text
// never spans two lines.
bool host_lines_contain_any(const std::string& log, const char* const* texts, int count);

#endif  // GK_HYPERVISOR_VM_LOGS_H
