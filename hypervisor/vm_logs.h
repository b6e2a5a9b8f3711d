// Helpers for reading VirtualBox's log files.
#ifndef GK_HYPERVISOR_VM_LOGS_H
#define GK_HYPERVISOR_VM_LOGS_H

#include <string>

#include "hypervisor/vbox_base.h"

// Drops the partial first line of a text read from the end of a file with a
// `buffer_size`-byte window: when `text` is at least buffer_size - 115 bytes
// long, everything up to and including its first line feed is removed (all
// of it when there is none). Shorter texts stay whole.
void trim_partial_first_line(std::string& text, unsigned int buffer_size);

// Reads the "%d:%d:%d.%d" time stamp at the start of a log line. False when
// the line does not start with four numbers (`ts` is then unchanged).
bool parse_log_timestamp(const std::string& line, VBOX_LOG_TIMESTAMP& ts);

// Whether `a` is strictly later than `b` (hours, minutes, seconds, fraction).
bool log_timestamp_later(const VBOX_LOG_TIMESTAMP& a, const VBOX_LOG_TIMESTAMP& b);

#endif  // GK_HYPERVISOR_VM_LOGS_H
