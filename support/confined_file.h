// A file below a base directory that someone less trusted writes (the
// guest's shared folder), reached without ever following a symbolic link:
// the base is opened with O_DIRECTORY | O_NOFOLLOW, each folder part of the
// name with openat from the descriptor before it (O_DIRECTORY | O_NOFOLLOW),
// and the file itself with O_NONBLOCK | O_NOFOLLOW, so that a FIFO never
// blocks and a folder swapped for a link after any check cannot lead out.
// Only what fstat calls a regular file is kept open (the file's open and its
// checks are open_regular_at() of support/foreign_file.h, shared with every
// other read of an outside file). Reading and deleting go through the
// descriptors (unlinkat on the parent), never by name again.
// Owns its descriptors; one thread at a time per object.
#ifndef GK_SUPPORT_CONFINED_FILE_H
#define GK_SUPPORT_CONFINED_FILE_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

// What tells whether the entries of a folder changed: its identity and its
// modification time, which every entry made, removed or renamed in it moves.
struct FOLDER_STAMP {
  unsigned long long device = 0, inode = 0;
  long long modified_ns = 0;
  // Whether a later change is sure to show: false when there was no folder,
  // or its time was within kStampMargin of the clock when read (a file
  // system may keep times to the second, or to two: an entry made later in
  // the same second would leave the time as it was).
  bool telling = false;
  static constexpr double kStampMargin = 3.0;

  bool same(const FOLDER_STAMP& o) const {
    return telling && o.telling && device == o.device && inode == o.inode &&
           modified_ns == o.modified_ns;
  }
};

// A base folder kept open for many walks (the guest's shared folder, looked
// into at every pass): opened once with O_DIRECTORY | O_NOFOLLOW, and opened
// again when its name no longer leads to it (the folder removed, replaced or
// made a link), which is checked by name at most every ten seconds of the
// program's clock: a pass a second costs a tenth of a look at the name. A
// folder replaced meanwhile is never followed into by its new name; what is
// read until the check is what the kept one holds. Owns its descriptor; one
// thread at a time.
class CONFINED_DIR {
 public:
  explicit CONFINED_DIR(const char* name);
  ~CONFINED_DIR() { close(); }
  CONFINED_DIR(const CONFINED_DIR&) = delete;
  CONFINED_DIR& operator=(const CONFINED_DIR&) = delete;

  // The folder's descriptor, opened or reopened as needed; -1 when there is
  // no folder at the name (or it cannot be opened). Valid until the next
  // call or close().
  int fd();
  const std::string& name() const { return name_; }
  // The open folder's stamp (one fstat of its descriptor), against the
  // system's time of day.
  FOLDER_STAMP stamp();
  void close();

 private:
  std::string name_;
  int fd_ = -1;
  unsigned long long device_ = 0, inode_ = 0;
  double checked_ = 0;  // when the name last led to the open folder
};

class CONFINED_FILE {
 public:
  // What open() found at the name.
  enum FOUND {
    ABSENT,       // nothing there (or a folder part is missing, not a folder or closed)
    REGULAR,      // a regular file, now open for reading
    LINK,         // a symbolic link, at the end or as a folder part
    NOT_REGULAR,  // a FIFO, socket, device or directory
    FAILED        // the base cannot be opened, or another error
  };

  CONFINED_FILE() {}
  ~CONFINED_FILE() { close(); }
  CONFINED_FILE(const CONFINED_FILE&) = delete;
  CONFINED_FILE& operator=(const CONFINED_FILE&) = delete;

  // Closes what was open, then resolves `name` ('/'-separated, relative,
  // without "." or ".." parts; an empty part is skipped) below `base`.
  // Unless ABSENT or FAILED, the parent folder stays open for remove().
  FOUND open(const char* base, const std::string& name);
  // The same below a kept folder, without opening it again. What the file
  // keeps open (the parent folder, for remove()) is its own, so the folder
  // may be reopened meanwhile. Without `for_removal` the parent is not kept
  // (remove() then fails) and nothing is duplicated for it.
  FOUND open(CONFINED_DIR& base, const std::string& name, bool for_removal = true);
  FOUND found() const { return found_; }
  // The path of the entry that open() stopped at (the link, for LINK),
  // for log lines: base + "/" + the parts walked.
  const std::string& where() const { return where_; }
  // The file's size when open() found it (REGULAR), else 0.
  off_t size() const { return size_; }
  // The open regular file's modification time in nanoseconds (asked of the
  // file now): 0, or -1 when none is open or it cannot be had.
  int modified_ns(long long& ns) const;

  // Creates `name` below `base` as a new regular file, open for writing
  // (O_CREAT | O_EXCL | O_NOFOLLOW; folders are walked as by open(), none is
  // created): 0 when created; 1 when something already stands at the name
  // (a link or a folder part that is a link included), which is left as it
  // is; -1 when a folder part is missing or another error.
  int create(const char* base, const std::string& name);
  // Writes all of `data` to the file that create() made: 0, or -1.
  int write(const char* data, size_t len);

  // Reads up to `cap` bytes starting at `offset` into `text` (replaced);
  // `more` (if given) tells whether the file holds bytes past them. Never
  // holds more than cap + 1 bytes. 0, or -1 on a read error or when no
  // regular file is open (`text` then empty).
  int read(std::string& text, size_t cap, off_t offset = 0, bool* more = nullptr);
  // Removes the entry open() stopped at (file or link; never a directory)
  // through the parent's descriptor: 0, or -1 with errno set.
  int remove();
  void close();

 private:
  FOUND walk(const char* base, const std::string& name, bool create);
  // The walk from parent_fd_ (the base, open) down to `name`.
  FOUND walk_below(const std::string& name, bool create);

  int parent_fd_ = -1;
  bool parent_owned_ = false;  // parent_fd_ is this object's to close
  int fd_ = -1;
  std::string leaf_;
  std::string where_;
  off_t size_ = 0;
  FOUND found_ = ABSENT;
};

#endif  // GK_SUPPORT_CONFINED_FILE_H
