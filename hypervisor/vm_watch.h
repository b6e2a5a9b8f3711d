// Following the VM's state without asking VirtualBox at every pass: the new
// lines of the VM's execution log and the end of the VM process say when
// something may have changed, and only then does the handle run the full
// state query; otherwise it runs as a safety net, every 5 minutes while both
// are followed, every minute while one of them is not (or the log grows
// faster than it is read), and at every pass while the log cannot be read at
// all. VirtualBox writes a change into the log before its service answers it,
// so after a change the query runs at every pass until its answer agrees with
// the log's last state. Driver thread only.
#ifndef GK_HYPERVISOR_VM_WATCH_H
#define GK_HYPERVISOR_VM_WATCH_H

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "support/platform.h"

// Follows VBox.log from where the last read ended; a log that was replaced
// (a new VM process rotates it), cut shorter, or cut and written again by
// another VM process is read again from its start. A log that grew is
// told from a new one by the bytes before the last read's end, read again
// with the new part: where they hold a line's beginning (VirtualBox stamps
// each line with the time since its process started) a log written anew
// differs there. Where they do not, logs are told apart by their beginning
// up to the line that names the moment the log was opened ("Log opened
// <time>"), or else the VM process ("Process ID: "): the first line alone is
// the same in every log of one VirtualBox version. Of more
// than 256 KiB written since the last read only the last 256 KiB are read,
// and the skip is counted (skips()). While a file is open it is looked at
// through its descriptor, and by name at every tenth call and whenever the
// open one has no name left (removed, or replaced by a rename over it); so a
// new log put at the name while the old one rests under another is taken
// within ten calls, one that replaced the old one at once. A file is opened
// (non-blocking, and only when it is a regular file: a FIFO or a folder in
// its place never blocks the caller) when a new file is at the name, and
// that one open is kept while the name leads to the same file (device and
// inode). The last 16 KiB read are kept for the other
// readers of the log (tail()), so that a pass reads the log once.
class VM_LOG_FOLLOWER {
 public:
  // Bytes of the log's end that tail() keeps.
  static constexpr size_t kTailBytes = 16384;

  VM_LOG_FOLLOWER() = default;
  ~VM_LOG_FOLLOWER();
  VM_LOG_FOLLOWER(const VM_LOG_FOLLOWER&) = delete;
  VM_LOG_FOLLOWER& operator=(const VM_LOG_FOLLOWER&) = delete;

  // Reads what was appended since the last call; a line not yet ended waits
  // for its line feed. False when the file is missing, is not a regular
  // file, or cannot be opened or read.
  bool read_new(const std::string& path);
  // Forgets the file (and closes it): the next read starts at its beginning.
  void reset();
  // The last `bytes` (at most kTailBytes) of the log as far as it has been
  // read, the last line perhaps unfinished; as a read of the file's tail
  // with a window of `bytes` returns it. Empty when the last read failed.
  // Valid until the next read_new or reset.
  std::string_view tail(size_t bytes) const;
  // The state the log named last ("" while the log named none since its
  // start), as a machine-readable word.
  const std::string& word() const { return word_; }
  // State lines read so far; grows with every one, also for the same state.
  unsigned long changes() const { return changes_; }
  // Reads that skipped part of what was new (more than one read takes):
  // a state line may have been missed.
  unsigned long skips() const { return skips_; }
  // Whether the last read found the log grown, replaced or cut, or could
  // not read it: what was read of it before may be out of date.
  bool moved() const { return moved_; }

 private:
  static constexpr size_t kChunk = 8192;  // bytes of one read
  // Calls between two looks at the name while the open file holds one.
  static constexpr unsigned kNameLookEvery = 10;
  // The open file as its descriptor shows it, when it still has a name and
  // this call need not look at the name: into `st`, true.
  bool look_by_descriptor(struct stat& st);
  // Whether the open log `fd` is the one followed; keeps its beginning
  // while the identifying line is not yet written.
  bool same_log(int fd);
  // Whether the file looks as it did at the last read (same file, size and
  // times): nothing new to read.
  bool unchanged(const struct stat& st) const;
  void remember(const struct stat& st);
  // Opens the file now at `path` (`st` from its look) unless it is the one
  // open; false when it cannot be opened.
  bool open_current(const char* path, struct stat& st);
  void close_file();
  // Forgets what was read (not the open file).
  void forget();
  // Bytes before the read position to read again and compare with the
  // kept tail when the log of `size` bytes grew; 0 when they cannot tell a
  // new log from the old one (then its beginning is compared).
  size_t recheck_length(long long size) const;
  bool read_open(int fd, const struct stat& st);
  // Reads from the read position to `size`; the first `have` bytes from
  // there are in `buf` already.
  bool read_from(int fd, long long size, char (&buf)[kChunk], size_t have);
  // Takes the next bytes of the log, line by line.
  void scan(const char* data, size_t size);
  void keep_tail(const char* data, size_t size);

  int fd_ = -1;  // the followed file, open while its name leads to it
  unsigned long long device_ = 0, inode_ = 0;
  long long offset_ = -1;  // -1: nothing read yet
  // The file as the last read left it.
  long long seen_size_ = -1;
  long long seen_mtime_ = 0, seen_ctime_ = 0;
  // The log's beginning, up to and including its identifying line once that
  // has been written (identity_complete_).
  std::string identity_;
  bool identity_complete_ = false;
  std::string partial_;    // an unfinished last line (its first 512 bytes)
  bool skipping_ = false;  // the rest of a line cut by a skip is ignored
  std::string word_;
  std::string tail_;  // the end of what was read (up to twice kTailBytes)
  unsigned long changes_ = 0;
  unsigned long skips_ = 0;
  bool moved_ = true;
  unsigned looks_by_descriptor_ = 0;  // since the name was last looked at
};

class VM_STATE_WATCH {
 public:
  // Seconds between two full queries while nothing shows a change and both
  // the log and the VM process are followed.
  static constexpr double kSafetyInterval = 300.0;
  // The same while the process is not watched, or the log grows faster than
  // it is read (a state line may have been skipped); also how long the log
  // and the answers may disagree before that is logged.
  static constexpr double kShortInterval = 60.0;

  VM_STATE_WATCH() = default;
  ~VM_STATE_WATCH();
  VM_STATE_WATCH(const VM_STATE_WATCH&) = delete;
  VM_STATE_WATCH& operator=(const VM_STATE_WATCH&) = delete;

  // A new VM process: its own log and process; polls every pass until it is
  // online.
  void reset();
  // Whether this pass must run the full query. Reads the new part of the log
  // at `log_path`, checks the VM process `pid` (0 while unknown) and sees
  // whether `commands` (the handle's count of commands sent) grew. `now` is
  // the handle's clock in seconds. Logs once how the state is watched, and
  // each fall-back to querying at every pass once with its reason (again
  // only after the log was followed in between, or for another reason).
  bool poll_due(const std::string& log_path, int pid, unsigned long commands, double now);
  // After the full query: the state word it read, "" when it failed.
  void polled(const std::string& word, double now);
  // Whether the log has moved since the pass before (see VM_LOG_FOLLOWER).
  bool log_moved() const { return log_.moved(); }
  // The end of the log as the last poll_due read it (VM_LOG_FOLLOWER::tail;
  // valid until the next poll_due or reset).
  std::string_view log_tail(size_t bytes) const { return log_.tail(bytes); }
  // Whether the last poll_due found the watched VM process ended (or its ID
  // taken by another process).
  bool process_gone() const { return process_.pid > 0 && process_ended_; }

 private:
  bool must_poll(bool log_read, double now);
  // Whether the log's last state differs from the last answer.
  bool disagree(double now);
  // Logs `reason` for querying at every pass, unless it is the one logged last.
  void fall_back(const std::string& reason);
  void watch(int pid);

  VM_LOG_FOLLOWER log_;
  platform::process_watch process_;
  bool process_ended_ = false;
  bool way_logged_ = false;
  std::string fallback_logged_;  // the reason logged in this fall-back, "" none

  bool seen_online_ = false;    // a query has found the VM steadily online
  std::string word_;            // the last query's word, "" before one
  double last_poll_ = -1e300;   // when the last query ran
  unsigned long commands_ = 0;  // commands seen so far
  bool settling_ = false;       // a command was sent; query until two agree
  double disagree_since_ = -1;  // since when the log and the answers disagree
  int settle_polls_ = 0;
  unsigned long changes_at_poll_ = 0;
  unsigned long skips_at_poll_ = 0;
};

#endif  // GK_HYPERVISOR_VM_WATCH_H
