// Reading a file that this process did not just write itself: the client's
// files in the slot (job file, init data, link files), records an earlier run
// left (checkpoint, final result), VirtualBox's logs, the floppy image, the
// checker's input, the guest's files. Anyone who can write there can put a
// FIFO, a directory, a device or a link to one in the file's place, or a file
// of any size. Every such read goes through here:
//
// - the open is non-blocking (O_NONBLOCK | O_NOCTTY | O_CLOEXEC), so a FIFO
//   without a writer or a device cannot hold the process in open(); the flag
//   is cleared again once the descriptor is known to be a regular file;
// - only what fstat of the open descriptor calls a regular file is read;
//   anything else is refused, logged once per path and kind of refusal
//   ("... is not a regular file; not read.");
// - a file larger than its kind's cap (the k*Cap constants below) is refused
//   the same way ("... is larger than N bytes; not read."); readers of a tail
//   read at most the tail's length whatever the size;
// - by name, links are followed (the client links a slot's input files into
//   the project's folder, VirtualBox writes its logs where it likes), and the
//   checks above apply to where the link ends. A dangling link reads as
//   missing. Where no link may be followed (the guest's shared folder),
//   CONFINED_FILE walks the name itself and then uses open_regular_at() and
//   read_regular() from here, so both paths make the same checks.
//
// A missing file is never logged here; that is the caller's business.
// Thread-safe: the memory of logged refusals is guarded by a lock.
#ifndef GK_SUPPORT_FOREIGN_FILE_H
#define GK_SUPPORT_FOREIGN_FILE_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

// Size caps by kind of file (bytes). docs/slot-files.md lists them.
constexpr size_t kJobFileCap = 8 << 20;          // "vbox_job.xml", also for the job checker
constexpr size_t kInitDataCap = 4 << 20;         // "init_data.xml" (preferences may be large)
constexpr size_t kSmallRecordCap = 64 << 10;     // checkpoint, final result, port and
                                                 // graphics records, link and status files
constexpr size_t kBrandingFileCap = 4 << 10;     // the branding file of the process scan
constexpr size_t kWholeLogCap = 16 << 20;        // a log read whole: at most its last 16 MiB

// What open found at a path.
enum FOREIGN_FOUND {
  FOREIGN_ABSENT,       // nothing there, a dangling link, or a missing folder on the way
  FOREIGN_REGULAR,      // a regular file, now open for reading
  FOREIGN_NOT_REGULAR,  // a FIFO, socket, device or directory (refused, logged once)
  FOREIGN_TOO_LARGE,    // a regular file over the cap (refused, logged once)
  FOREIGN_FAILED        // another error (permissions, too many links, ...)
};

// Opens `name` relative to `dir_fd` (AT_FDCWD for a plain path) read-only
// with O_NONBLOCK | O_NOCTTY | O_CLOEXEC and `extra_flags` (O_NOFOLLOW for a
// confined walk), retrying an interrupted open. On FOREIGN_REGULAR `fd` is the
// open descriptor (O_NONBLOCK cleared) and `size` its length; otherwise `fd`
// is -1. `cap` 0 means no size limit. Nothing is logged.
FOREIGN_FOUND open_regular_at(int dir_fd, const char* name, int extra_flags, size_t cap,
                              int& fd, off_t& size);
// Reads up to `cap` bytes of `fd` from `offset` into `text` (replaced);
// `more` (if given) tells whether the file holds bytes past them. Never
// holds more than cap + 1 bytes. 0, or -1 on a read error (`text` empty).
int read_regular(int fd, std::string& text, size_t cap, off_t offset = 0, bool* more = nullptr);

// Writes the refusal line for `path` once per process (per path and kind of
// refusal; at most a few hundred paths are remembered, refusals beyond them
// are not logged). `cap` is named in the too-large line.
void log_foreign_refusal(const char* path, FOREIGN_FOUND found, size_t cap);

// One file opened by path, links followed, as described above.
class FOREIGN_FILE {
 public:
  FOREIGN_FILE() {}
  ~FOREIGN_FILE() { close(); }
  FOREIGN_FILE(const FOREIGN_FILE&) = delete;
  FOREIGN_FILE& operator=(const FOREIGN_FILE&) = delete;

  // Closes what was open and opens `path`; refusals are logged once. `cap`
  // 0: no size limit (for readers that take only a bounded tail).
  FOREIGN_FOUND open(const char* path, size_t cap);
  FOREIGN_FOUND found() const { return found_; }
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The size when opened (FOREIGN_REGULAR), else 0.
  off_t size() const { return size_; }

  // As read_regular() on the open file; -1 when none is open.
  int read(std::string& text, size_t cap, off_t offset = 0, bool* more = nullptr);
  // The last `len` bytes (all of a shorter file) as the file stands now.
  int read_tail(std::string& text, size_t len);
  // A stdio stream over the open file, which then owns the descriptor (the
  // FOREIGN_FILE holds none afterwards); null when none is open. For the XML
  // readers that work on a FILE*; the cap was checked at open.
  FILE* release_stream();
  void close();

 private:
  int fd_ = -1;
  off_t size_ = 0;
  FOREIGN_FOUND found_ = FOREIGN_ABSENT;
};

// The whole of `path` (at most `cap` bytes, else refused) into `text`, cut at
// its first NUL byte like read_file_string: 0; ERR_NOT_FOUND when absent;
// ERR_FILE_TOO_BIG when over the cap; ERR_FOPEN when refused or unreadable.
// `text` is empty on failure.
int read_foreign_file(const char* path, size_t cap, std::string& text);
// The last `len` bytes of `path` (whatever its size) the same way.
int read_foreign_tail(const char* path, size_t len, std::string& text);
// The first `len` bytes of `path` (whatever its size) the same way.
int read_foreign_head(const char* path, size_t len, std::string& text);
// An open stream over `path` after the checks (cap as for read_foreign_file),
// or null (errno ENOENT when absent). The caller closes it.
FILE* open_foreign_stream(const char* path, size_t cap);

// Opens `path` for writing (appended to, or emptied), creating it when
// missing, with the same care: without blocking (a FIFO without a reader
// fails at once), and kept only when it is a regular file. Anything else is
// refused, logged once ("... is not a regular file; not written."). Null on
// failure. For the records and logs this process writes into the slot,
// where someone else may have put something in their place.
FILE* open_regular_for_writing(const char* path, bool append);
// The same as a descriptor (O_NONBLOCK cleared, close-on-exec set), or -1:
// for a log that is put in place of a standard stream.
int open_regular_fd_for_writing(const char* path, bool append);
// The same without the refusal's line (errno EINVAL when something other
// than a regular file stood at `path`): for the job log itself, which is
// reopened while its writer is held.
int open_regular_fd_unlogged(const char* path, bool append);

#endif  // GK_SUPPORT_FOREIGN_FILE_H
