// When the handle asks VirtualBox for the VM's state, and how it follows the
// VM's log and process in between.
#include "hypervisor/vm_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "hypervisor/vm_state.h"
#include "support/foreign_file.h"
#include "support/vboxlog.h"

namespace {

// Bytes of the log's beginning searched for the line that tells one log from
// another; VirtualBox writes it within the first few lines.
const size_t kIdentityLimit = 4096;
// The lines that tell logs apart, in order of preference.
const char* const kIdentityLines[] = {"Log opened ", "Process ID: "};
// Most bytes read from the log in one pass: when more has been written
// since, only its last part is read, and a query tells what was skipped.
const long long kWindow = 256 * 1024;
const size_t kChunk = 8192;
// Longest unfinished line kept: every state line is much shorter.
const size_t kLineLimit = 512;

// The length of the log's beginning up to and including the first line that
// holds one of kIdentityLines, or 0 while there is none in `head`.
size_t identity_length(const std::string& head) {
  for (const char* marker : kIdentityLines) {
    size_t at = head.find(marker);
    if (at == std::string::npos) continue;
    size_t lf = head.find('\n', at);
    if (lf != std::string::npos) return lf + 1;
  }
  return 0;
}

}  // namespace

void VM_LOG_FOLLOWER::reset() {
  device_ = inode_ = 0;
  offset_ = -1;
  seen_size_ = -1;
  identity_.clear();
  identity_complete_ = false;
  partial_.clear();
  skipping_ = false;
  word_.clear();
}

bool VM_LOG_FOLLOWER::unchanged(const struct stat& st) const {
  return offset_ >= 0 && static_cast<unsigned long long>(st.st_dev) == device_ &&
         static_cast<unsigned long long>(st.st_ino) == inode_ &&
         static_cast<long long>(st.st_size) == seen_size_ &&
         static_cast<long long>(st.st_mtime) == seen_mtime_ &&
         static_cast<long long>(st.st_ctime) == seen_ctime_;
}

void VM_LOG_FOLLOWER::remember(const struct stat& st) {
  seen_size_ = static_cast<long long>(st.st_size);
  seen_mtime_ = static_cast<long long>(st.st_mtime);
  seen_ctime_ = static_cast<long long>(st.st_ctime);
}

bool VM_LOG_FOLLOWER::read_new(const std::string& path) {
  moved_ = true;
  struct stat st;
  // Looked at by name: a log that has not changed is not opened at all.
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    log_foreign_refusal(path.c_str(), FOREIGN_NOT_REGULAR, 0);
    return false;
  }
  if (unchanged(st)) {
    moved_ = false;
    return true;
  }
  // Opened as every outside file is: never blocking, even when a FIFO took
  // the regular file's place since the look, and only a regular file. Only
  // bounded windows of it are read, so there is no cap on its size.
  int fd = -1;
  off_t size = 0;
  FOREIGN_FOUND found = open_regular_at(AT_FDCWD, path.c_str(), 0, 0, fd, size);
  if (found != FOREIGN_REGULAR) {
    log_foreign_refusal(path.c_str(), found, 0);
    return false;
  }
  bool ok = fstat(fd, &st) == 0 && read_open(fd, st);
  close(fd);
  return ok;
}

bool VM_LOG_FOLLOWER::same_log(int fd) {
  // Once the identifying line is known only it is compared; before, all
  // that was there at the last look.
  const size_t want = identity_complete_ ? identity_.size() : kIdentityLimit;
  std::string head(want, '\0');
  ssize_t n = pread(fd, &head[0], want, 0);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (head.compare(0, identity_.size(), identity_) != 0) return false;
  if (!identity_complete_) {
    const size_t length = identity_length(head);
    identity_complete_ = length != 0;
    identity_ = identity_complete_ ? head.substr(0, length) : head;
  }
  return true;
}

bool VM_LOG_FOLLOWER::read_open(int fd, const struct stat& st) {
  // Another file, a shorter one, or another log's beginning: a new log.
  bool same = offset_ >= 0 && static_cast<unsigned long long>(st.st_dev) == device_ &&
              static_cast<unsigned long long>(st.st_ino) == inode_ &&
              static_cast<long long>(st.st_size) >= offset_ && same_log(fd);
  if (!same) {
    reset();
    device_ = static_cast<unsigned long long>(st.st_dev);
    inode_ = static_cast<unsigned long long>(st.st_ino);
    offset_ = 0;
    same_log(fd);
  }
  const long long before = offset_;
  bool ok = read_from(fd, static_cast<long long>(st.st_size));
  moved_ = !ok || !same || offset_ != before;
  // A file that could not be read is looked at again next time.
  if (ok) remember(st);
  return ok;
}

bool VM_LOG_FOLLOWER::read_from(int fd, long long size) {
  if (size - offset_ > kWindow) {
    offset_ = size - kWindow;
    partial_.clear();
    skipping_ = true;  // the window begins inside a line
    ++changes_;        // what was skipped may hold a state change
  }
  char buf[kChunk];
  while (offset_ < size) {
    size_t want = static_cast<size_t>(std::min<long long>(size - offset_, sizeof buf));
    ssize_t n = pread(fd, buf, want, offset_);
    if (n < 0) return false;
    if (n == 0) break;
    offset_ += n;
    scan(buf, static_cast<size_t>(n));
  }
  return true;
}

void VM_LOG_FOLLOWER::scan(const char* data, size_t size) {
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf ? lf : end;
    if (!skipping_ && partial_.size() < kLineLimit) {
      partial_.append(p, std::min(static_cast<size_t>(stop - p), kLineLimit - partial_.size()));
    }
    if (!lf) return;  // an unfinished line waits for its end
    // Only a line that names a state is looked at closely.
    if (!skipping_ && partial_.find("state") != std::string::npos &&
        vm_log_state_word(partial_, word_)) {
      ++changes_;
    }
    partial_.clear();
    skipping_ = false;
    p = lf + 1;
  }
}

VM_STATE_WATCH::~VM_STATE_WATCH() { platform::unwatch_process(process_); }

void VM_STATE_WATCH::reset() {
  log_.reset();
  platform::unwatch_process(process_);
  process_ended_ = false;
  seen_online_ = false;
  word_.clear();
  settling_ = false;
  settle_polls_ = 0;
  changes_at_poll_ = 0;
  disagree_since_ = -1;
}

void VM_STATE_WATCH::watch(int pid) {
  const char* way = platform::watch_process(pid, process_);
  process_ended_ = false;
  if (way_logged_) return;
  way_logged_ = true;
  vboxlog_msg(
      "Watching the VM's state through its log and its process (%s); asking VirtualBox when "
      "they show a change, after each command, and at least every %d seconds.",
      way, static_cast<int>(kSafetyInterval));
}

void VM_STATE_WATCH::fall_back(const char* reason, double now) {
  if (now - fallback_logged_ < kSafetyInterval && now >= fallback_logged_) return;
  fallback_logged_ = now;
  vboxlog_msg("Asking VirtualBox for the VM's state at every pass: %s.", reason);
}

bool VM_STATE_WATCH::poll_due(const std::string& log_path, int pid, unsigned long commands,
                              double now) {
  bool log_read = log_.read_new(log_path);
  if (pid > 0 && pid != process_.pid) watch(pid);
  if (process_.pid > 0 && platform::process_ended(process_)) process_ended_ = true;
  if (commands != commands_) {
    commands_ = commands;
    settling_ = true;
    settle_polls_ = 0;
  }
  return must_poll(log_read, now);
}

bool VM_STATE_WATCH::must_poll(bool log_read, double now) {
  VM_STATE_FLAGS flags;
  vm_state_flags(word_, flags);
  // Until the VM is first online, while it passes through a state, and while
  // a command's effect settles, the query runs at every pass.
  if (!seen_online_ || !vm_state_steady(word_) || settling_) return true;
  if (log_.changes() != changes_at_poll_) return true;
  // VirtualBox logs a change before its service answers it: while the log's
  // last state and the last answer disagree, the query runs again.
  if (disagree(now)) return true;
  if (process_ended_ && flags.online) return true;
  if (!log_read) {
    fall_back("the VM log cannot be read", now);
    return true;
  }
  if (log_.word().empty()) {
    fall_back("the VM log names no state", now);
    return true;
  }
  return now - last_poll_ >= kSafetyInterval || now < last_poll_;
}

bool VM_STATE_WATCH::disagree(double now) {
  if (log_.word().empty() || log_.word() == word_) {
    disagree_since_ = -1;
    return false;
  }
  if (disagree_since_ < 0 || now < disagree_since_) disagree_since_ = now;
  // A disagreement that outlasts the safety interval is not a late answer:
  // the query at every pass goes on, and that is logged.
  if (now - disagree_since_ >= kSafetyInterval) {
    fall_back(("the VM log says '" + log_.word() + "', VirtualBox '" + word_ + "'").c_str(), now);
  }
  return true;
}

void VM_STATE_WATCH::polled(const std::string& word, double now) {
  last_poll_ = now;
  changes_at_poll_ = log_.changes();
  VM_STATE_FLAGS flags;
  vm_state_flags(word, flags);
  if (flags.online && vm_state_steady(word)) seen_online_ = true;
  if (settling_) {
    // Two answers in a row agree on a steady state.
    if (settle_polls_ > 0 && word == word_ && vm_state_steady(word)) settling_ = false;
    ++settle_polls_;
  }
  word_ = word;
}
