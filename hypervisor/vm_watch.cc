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
// Bytes before the read position read again with the new part: a log
// that still holds them there was only appended to.
const size_t kRecheck = 256;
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

VM_LOG_FOLLOWER::~VM_LOG_FOLLOWER() { close_file(); }

void VM_LOG_FOLLOWER::close_file() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void VM_LOG_FOLLOWER::forget() {
  device_ = inode_ = 0;
  offset_ = -1;
  seen_size_ = -1;
  identity_.clear();
  identity_complete_ = false;
  partial_.clear();
  skipping_ = false;
  word_.clear();
  tail_.clear();
}

void VM_LOG_FOLLOWER::reset() {
  close_file();
  forget();
}

std::string_view VM_LOG_FOLLOWER::tail(size_t bytes) const {
  if (bytes > kTailBytes) bytes = kTailBytes;
  const std::string_view kept = tail_;
  return kept.size() <= bytes ? kept : kept.substr(kept.size() - bytes);
}

void VM_LOG_FOLLOWER::keep_tail(const char* data, size_t size) {
  if (size >= kTailBytes) {
    tail_.assign(data + size - kTailBytes, kTailBytes);
    return;
  }
  // Trimmed only once twice the tail has gathered: one move per kTailBytes.
  if (tail_.size() + size > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  tail_.append(data, size);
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

bool VM_LOG_FOLLOWER::open_current(const char* path, struct stat& st) {
  if (fd_ >= 0 && static_cast<unsigned long long>(st.st_dev) == device_ &&
      static_cast<unsigned long long>(st.st_ino) == inode_) {
    return true;  // the open file is still the one at the name
  }
  close_file();
  // Opened as every outside file is: never blocking, even when a FIFO took
  // the regular file's place since the look, and only a regular file. Only
  // bounded windows of it are read, so there is no cap on its size.
  off_t size = 0;
  FOREIGN_FOUND found = open_regular_at(AT_FDCWD, path, 0, 0, fd_, size);
  if (found != FOREIGN_REGULAR) {
    log_foreign_refusal(path, found, 0);
    return false;
  }
  if (fstat(fd_, &st) == 0) return true;
  close_file();
  return false;
}

bool VM_LOG_FOLLOWER::look_by_descriptor(struct stat& st) {
  if (fd_ < 0 || ++looks_by_descriptor_ >= kNameLookEvery) return false;
  return fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

bool VM_LOG_FOLLOWER::read_new(const std::string& path) {
  moved_ = true;
  struct stat st;
  // A look by descriptor costs a third of one by name (the name's walk
  // through its folders) at every pass; a log that has not changed is not
  // read at all.
  const bool by_descriptor = look_by_descriptor(st);
  bool ok = by_descriptor;
  if (!by_descriptor) {
    looks_by_descriptor_ = 0;
    ok = stat(path.c_str(), &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
      log_foreign_refusal(path.c_str(), FOREIGN_NOT_REGULAR, 0);
      ok = false;
    }
  }
  if (ok && unchanged(st)) {
    moved_ = false;
    return true;
  }
  ok = ok && (by_descriptor || open_current(path.c_str(), st)) && read_open(fd_, st);
  if (!ok) {
    // Nothing of it is taken for current; a file that could not be read is
    // opened and looked at again next time.
    close_file();
    tail_.clear();
  }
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

size_t VM_LOG_FOLLOWER::recheck_length(long long size) const {
  if (size - offset_ > kWindow) return 0;  // a skip reads elsewhere
  const size_t back = static_cast<size_t>(std::min<long long>(offset_, kRecheck));
  if (back == 0 || tail_.size() < back) return 0;
  // What was read before must hold a line's beginning (its time stamp) to
  // tell the logs apart: the last bytes of one long line do not.
  const char* kept = tail_.data() + tail_.size() - back;
  if (static_cast<long long>(back) < offset_ && !memchr(kept, '\n', back / 2)) return 0;
  return back;
}

bool VM_LOG_FOLLOWER::read_open(int fd, const struct stat& st) {
  const long long size = static_cast<long long>(st.st_size);
  // Another file, a shorter one, or another log's beginning: a new log.
  bool same = offset_ >= 0 && static_cast<unsigned long long>(st.st_dev) == device_ &&
              static_cast<unsigned long long>(st.st_ino) == inode_ && size >= offset_;
  // A log that only grew still holds what was read last where it was read:
  // the read of the new part begins that much earlier and compares it, and
  // the log's beginning is read only when that cannot tell.
  const size_t back = same ? recheck_length(size) : 0;
  char buf[kChunk];
  size_t have = 0;  // bytes of the new part already in buf
  if (back > 0) {
    const size_t want = static_cast<size_t>(std::min<long long>(size - offset_, kChunk - back));
    ssize_t n = pread(fd, buf, want + back, offset_ - static_cast<long long>(back));
    if (n < 0) return false;
    same = static_cast<size_t>(n) >= back &&
           memcmp(buf, tail_.data() + tail_.size() - back, back) == 0;
    if (same) {
      have = static_cast<size_t>(n) - back;
      memmove(buf, buf + back, have);
    }
  } else if (same) {
    same = same_log(fd);
  }
  if (!same) {
    forget();
    device_ = static_cast<unsigned long long>(st.st_dev);
    inode_ = static_cast<unsigned long long>(st.st_ino);
    offset_ = 0;
    same_log(fd);
  }
  const long long before = offset_;
  bool ok = read_from(fd, size, buf, have);
  moved_ = !ok || !same || offset_ != before;
  // A file that could not be read is looked at again next time.
  if (ok) remember(st);
  return ok;
}

bool VM_LOG_FOLLOWER::read_from(int fd, long long size, char (&buf)[kChunk], size_t have) {
  if (size - offset_ > kWindow) {
    offset_ = size - kWindow;
    partial_.clear();
    skipping_ = true;  // the window begins inside a line
    tail_.clear();
    ++skips_;          // what was skipped may hold a state change
  }
  // Only the chunks that end within the last kTailBytes are kept for the
  // tail; the ones before them are passed over, so what is kept is whole.
  const long long tail_from = size - static_cast<long long>(kTailBytes);
  if (offset_ < tail_from) tail_.clear();
  while (offset_ < size) {
    ssize_t n = static_cast<ssize_t>(have);
    if (have == 0) {
      size_t want = static_cast<size_t>(std::min<long long>(size - offset_, kChunk));
      n = pread(fd, buf, want, offset_);
      if (n < 0) return false;
      if (n == 0) break;
    }
    have = 0;
    offset_ += n;
    scan(buf, static_cast<size_t>(n));
    if (offset_ > tail_from) keep_tail(buf, static_cast<size_t>(n));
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
  skips_at_poll_ = 0;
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

void VM_STATE_WATCH::fall_back(const std::string& reason) {
  if (reason == fallback_logged_) return;
  fallback_logged_ = reason;
  vboxlog_msg("Asking VirtualBox for the VM's state at every pass: %s.", reason.c_str());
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
    fall_back("the VM log cannot be read");
    return true;
  }
  if (log_.word().empty()) {
    fall_back("the VM log names no state");
    return true;
  }
  fallback_logged_.clear();  // followed again: a later fall-back is logged anew
  const double since = now - last_poll_;
  if (now < last_poll_) return true;
  // A log that outruns its reader is asked about at most once a minute.
  if (log_.skips() != skips_at_poll_ && since >= kShortInterval) return true;
  const bool process_watched = process_.pid > 0 && !process_ended_;
  return since >= (process_watched ? kSafetyInterval : kShortInterval);
}

bool VM_STATE_WATCH::disagree(double now) {
  if (log_.word().empty() || log_.word() == word_) {
    disagree_since_ = -1;
    return false;
  }
  if (disagree_since_ < 0 || now < disagree_since_) disagree_since_ = now;
  // A disagreement that outlasts a minute is not a late answer: the query at
  // every pass goes on, and that is logged.
  if (now - disagree_since_ >= kShortInterval) {
    fall_back("the VM log says '" + log_.word() + "', VirtualBox '" + word_ + "'");
  }
  return true;
}

void VM_STATE_WATCH::polled(const std::string& word, double now) {
  last_poll_ = now;
  changes_at_poll_ = log_.changes();
  skips_at_poll_ = log_.skips();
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
