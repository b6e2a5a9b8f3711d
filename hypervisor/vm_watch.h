// Following the VM's state without asking VirtualBox at every pass: the new
// lines of the VM's execution log and the end of the VM process say when
// something may have changed, and only then (or when neither can be relied
// on, and at least once a minute) does the handle run the full state query.
// VirtualBox writes a change into the log before its service answers it, so
// after a change the query runs at every pass until its answer agrees with
// the log's last state. Driver thread only.
#ifndef GK_HYPERVISOR_VM_WATCH_H
#define GK_HYPERVISOR_VM_WATCH_H

#include <sys/stat.h>

#include <string>

#include "support/platform.h"

// Follows VBox.log from where the last read ended; a log that was replaced
// (a new VM process rotates it), cut shorter, or cut and written again by
// another VM process is read again from its start. Logs are told apart by
// their beginning up to the line that names the moment the log was opened
// ("Log opened <time>"), or else the VM process ("Process ID: "): the first
// line alone is the same in every log of one VirtualBox version. Of more
// than 256 KiB written since the last read only the last 256 KiB are read,
// and the skip counts as a change. The file is looked at by name at every
// call and opened only when it changed (non-blocking, and only when it is a
// regular file: a FIFO or a folder in its place never blocks the caller).
class VM_LOG_FOLLOWER {
 public:
  // Reads what was appended since the last call; a line not yet ended waits
  // for its line feed. False when the file is missing, is not a regular
  // file, or cannot be opened or read.
  bool read_new(const std::string& path);
  // Forgets the file: the next read starts at its beginning.
  void reset();
  // The state the log named last ("" while the log named none since its
  // start), as a machine-readable word.
  const std::string& word() const { return word_; }
  // State lines read so far; grows with every one, also for the same state.
  unsigned long changes() const { return changes_; }
  // Whether the last read found the log grown, replaced or cut, or could
  // not read it: what was read of it before may be out of date.
  bool moved() const { return moved_; }

 private:
  // Whether the open log `fd` is the one followed; keeps its beginning
  // while the identifying line is not yet written.
  bool same_log(int fd);
  // Whether the file looks as it did at the last read (same file, size and
  // times): nothing new to read.
  bool unchanged(const struct stat& st) const;
  void remember(const struct stat& st);
  bool read_open(int fd, const struct stat& st);
  bool read_from(int fd, long long size);
  // Takes the next bytes of the log, line by line.
  void scan(const char* data, size_t size);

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
  unsigned long changes_ = 0;
  bool moved_ = true;
};

class VM_STATE_WATCH {
 public:
  // Seconds between two full queries while nothing shows a change.
  static constexpr double kSafetyInterval = 60.0;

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
  // each fall-back to querying at every pass with its reason (at most once a
  // minute).
  bool poll_due(const std::string& log_path, int pid, unsigned long commands, double now);
  // After the full query: the state word it read, "" when it failed.
  void polled(const std::string& word, double now);
  // Whether the log has moved since the pass before (see VM_LOG_FOLLOWER).
  bool log_moved() const { return log_.moved(); }
  // Whether the last poll_due found the watched VM process ended (or its ID
  // taken by another process).
  bool process_gone() const { return process_.pid > 0 && process_ended_; }

 private:
  bool must_poll(bool log_read, double now);
  // Whether the log's last state differs from the last answer.
  bool disagree(double now);
  void fall_back(const char* reason, double now);
  void watch(int pid);

  VM_LOG_FOLLOWER log_;
  platform::process_watch process_;
  bool process_ended_ = false;
  bool way_logged_ = false;
  double fallback_logged_ = -1e300;

  bool seen_online_ = false;    // a query has found the VM steadily online
  std::string word_;            // the last query's word, "" before one
  double last_poll_ = -1e300;   // when the last query ran
  unsigned long commands_ = 0;  // commands seen so far
  bool settling_ = false;       // a command was sent; query until two agree
  double disagree_since_ = -1;  // since when the log and the answers disagree
  int settle_polls_ = 0;
  unsigned long changes_at_poll_ = 0;
};

#endif  // GK_HYPERVISOR_VM_WATCH_H
