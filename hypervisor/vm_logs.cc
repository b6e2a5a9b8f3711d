// Reading VirtualBox's logs, echoing guest-log lines, dumping the logs on
// failure and recognising known failures in the VM log.
#include "hypervisor/vm_logs.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/filenames.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/vboxlog.h"

namespace {

// Bytes by which a tail read may fall short of its window and still be taken
// to begin mid-line.
const unsigned int kPartialLineSlack = 115;

const char* const kExtensionsDisabled[] = {
    "VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",         "VERR_VMX_MSR_VMXON_DISABLED",
    "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_VMX_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
    "VERR_VMX_MSR_LOCKING_FAILED"};
const char* const kExtensionsInUse[] = {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"};
const char* const kExtensionsNotSupported[] = {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"};
const char* const kPowerupFailed[] = {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"};
const char* const kHostOutOfMemory[] = {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"};
const char* const kGuestOutOfMemory[] = {"EXIT_OUT_OF_MEMORY"};

// Reads a "%d" number at `p` (blanks first, then a sign, then digits; one
// too large for an int is cut to the largest) and moves `p` past it.
bool read_log_number(const char*& p, const char* end, int& value) {
  while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '-' || *p == '+')) ++p;
  if (p == end || *p < '0' || *p > '9') return false;
  long long v = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
  }
  if (v > INT_MAX) v = INT_MAX;
  value = static_cast<int>(negative ? -v : v);
  return true;
}

template <size_t N>
int count_of(const char* const (&)[N]) {
  return static_cast<int>(N);
}

}  // namespace

void trim_partial_first_line(std::string_view& text, unsigned int buffer_size) {
  const unsigned int threshold =
      buffer_size > kPartialLineSlack ? buffer_size - kPartialLineSlack : 0;
  if (text.size() < threshold) return;
  const size_t lf = text.find('\n');
  text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
}

void trim_partial_first_line(std::string& text, unsigned int buffer_size) {
  std::string_view kept = text;
  trim_partial_first_line(kept, buffer_size);
  text.erase(0, text.size() - kept.size());
}

bool parse_log_timestamp(std::string_view line, VBOX_LOG_TIMESTAMP& ts) {
  int numbers[4];
  const char* p = line.data();
  const char* const end = p + line.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && (p == end || *p++ != ":::."[i])) return false;
    if (!read_log_number(p, end, numbers[i])) return false;
  }
  ts.hours = numbers[0];
  ts.minutes = numbers[1];
  ts.seconds = numbers[2];
  ts.fraction = numbers[3];
  return true;
}

bool log_timestamp_later(const VBOX_LOG_TIMESTAMP& a, const VBOX_LOG_TIMESTAMP& b) {
  if (a.hours != b.hours) return a.hours > b.hours;
  if (a.minutes != b.minutes) return a.minutes > b.minutes;
  if (a.seconds != b.seconds) return a.seconds > b.seconds;
  return a.fraction > b.fraction;
}

bool is_guest_log_line(const char* line, size_t length) {
  static const char kGuestTag[] = "Guest Log:";
  const size_t tag = sizeof(kGuestTag) - 1;
  for (size_t i = 0; i + tag <= length; ++i) {
    if (line[i] == 'G' && memcmp(line + i, kGuestTag, tag) == 0) return true;
  }
  return false;
}

bool host_lines_contain_any(const std::string& log, const char* const* texts, int count) {
  for (int i = 0; i < count; ++i) {
    for (size_t at = log.find(texts[i]); at != std::string::npos; at = log.find(texts[i], at + 1)) {
      const size_t lf = at == 0 ? std::string::npos : log.rfind('\n', at - 1);
      const size_t start = lf == std::string::npos ? 0 : lf + 1;
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      if (!is_guest_log_line(log.data() + start, end - start)) return true;
    }
  }
  return false;
}

int VBOX_BASE::read_log_file(const std::string& path, std::string& log, bool tail_only,
                             unsigned int buffer_size, bool missing_is_error) {
  if (!quarn_file_exists(path.c_str())) {
    return missing_is_error ? ERR_NOT_FOUND : 0;
  }
  // VirtualBox (or whoever can write its folders) may leave anything at the
  // name: only a regular file is read, and never more than a bounded tail.
  if (!tail_only) {
    read_foreign_tail(path.c_str(), kWholeLogCap, log);
  } else {
    read_foreign_tail(path.c_str(), buffer_size, log);
    trim_partial_first_line(log, buffer_size);
  }
  return 0;
}

int VBOX_BASE::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
  return read_log_file(virtualbox_home_directory_ + "/VBoxSVC.log", log, tail_only, buffer_size,
                       false);
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
  return read_log_file(vm_master_name_ + "/Logs/VBox.log", log, tail_only, buffer_size, false);
}

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
  return read_log_file(kTraceFile, log, tail_only, buffer_size, true);
}

int VBOX_BASE::get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) {
  return read_log_file(vm_master_name_ + "/Logs/VBoxStartup.log", log, tail_only, buffer_size,
                       false);
}

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
  std::string system_log, vm_execution_log, trace_log, startup_log;
  unsigned long exit_code = 0;
  get_system_log(system_log, true, 8192);
  get_vm_log(vm_execution_log, true, 8192);
  get_trace_log(trace_log, true, 8192);
  get_startup_log(startup_log, true, 8192);
  get_vm_exit_code(exit_code);

  if (include_logs) {
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n"
            "    VM Execution Log:\n\n%s\n"
            "    VM Startup Log:\n\n%s\n"
            "    VM Trace Log:\n\n%s",
            system_log.c_str(), vm_execution_log.c_str(), startup_log.c_str(), trace_log.c_str());
  }
  if (exit_code) {
    fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(exit_code),
            static_cast<unsigned int>(exit_code));
  }
  fflush(stderr);
}

void VBOX_BASE::dump_vmguestlog_entries() {
  std::string log;
  get_vm_log(log, true, kGuestLogTailBytes);
  echo_guest_log_lines(log);
}

size_t VBOX_BASE::unechoed_lines_start(std::string_view log) const {
  // VirtualBox writes its lines in the order of their stamps: before the
  // last line older than vm_log_timestamp every line is older still. Only
  // finished lines count; an unfinished last one waits.
  for (size_t lf = log.rfind('\n'); lf != std::string_view::npos;) {
    const size_t before = lf == 0 ? std::string_view::npos : log.rfind('\n', lf - 1);
    const size_t start = before == std::string_view::npos ? 0 : before + 1;
    VBOX_LOG_TIMESTAMP ts;
    if (parse_log_timestamp(log.substr(start, std::min<size_t>(lf - start, 32)), ts) &&
        log_timestamp_later(vm_log_timestamp_, ts)) {
      return lf + 1;
    }
    lf = before;
  }
  return 0;
}

void VBOX_BASE::echo_guest_log_lines(std::string_view log) {
  static const char kGuestTag[] = "Guest Log:";
  // Each copy of one poll starts and ends in the guest's lines; the other
  // lines are passed over without being taken apart, and so are those that
  // an earlier read took already.
  int at_newest = 0;  // lines of this read with the stamp vm_log_timestamp
  for (size_t tag = log.find(kGuestTag, unechoed_lines_start(log));
       tag != std::string_view::npos;) {
    const size_t lf = log.find('\n', tag);
    if (lf == std::string_view::npos) break;  // an unfinished line waits
    const size_t before = tag == 0 ? std::string_view::npos : log.rfind('\n', tag - 1);
    const size_t start = before == std::string_view::npos ? 0 : before + 1;
    const size_t stamp_end = tag - start < 32 ? tag : start + 32;
    const std::string_view stamp = log.substr(start, stamp_end - start);
    const size_t this_tag = tag;
    tag = log.find(kGuestTag, lf + 1);

    VBOX_LOG_TIMESTAMP ts;
    if (!parse_log_timestamp(stamp, ts)) continue;
    if (log_timestamp_later(ts, vm_log_timestamp_)) {
      vm_log_timestamp_ = ts;
      vm_log_lines_at_timestamp_ = 0;
      at_newest = 0;
    } else if (log_timestamp_later(vm_log_timestamp_, ts)) {
      continue;  // older: copied before
    }
    // Of the lines with the newest stamp, the first vm_log_lines_at_timestamp
    // of this read were copied by an earlier read.
    if (++at_newest <= vm_log_lines_at_timestamp_) continue;
    vm_log_lines_at_timestamp_ = at_newest;
    // Written as data, never as a format: a guest's "%" stays one "%".
    vboxlog_text(log.data() + this_tag, lf - this_tag);
  }
}

void VBOX_BASE::sanitize_format(std::string& text) {
  for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 2)) {
    text.insert(i, 1, '%');
  }
}

bool VBOX_BASE::vm_log_contains_any(const char* const* texts, int count) const {
  for (int i = 0; i < count; ++i) {
    if (vm_log_.find(texts[i]) != std::string::npos) return true;
  }
  return false;
}

bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
  return host_lines_contain_any(vm_log_, kExtensionsDisabled, count_of(kExtensionsDisabled));
}

bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
  return host_lines_contain_any(vm_log_, kExtensionsInUse, count_of(kExtensionsInUse));
}

bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
  return host_lines_contain_any(vm_log_, kExtensionsNotSupported,
                                count_of(kExtensionsNotSupported));
}

bool VBOX_BASE::is_logged_failure_vm_powerup() {
  return host_lines_contain_any(vm_log_, kPowerupFailed, count_of(kPowerupFailed));
}

bool VBOX_BASE::is_logged_failure_host_out_of_memory() {
  return host_lines_contain_any(vm_log_, kHostOutOfMemory, count_of(kHostOutOfMemory));
}

// The guest's own signal that its job ran out of memory: it comes from the
// guest's lines, so the whole log is searched.
bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() {
  return vm_log_contains_any(kGuestOutOfMemory, count_of(kGuestOutOfMemory));
}
