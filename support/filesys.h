// Filesystem helpers: existence and type tests, an open that survives
// interrupted calls and never leaks descriptors to child processes, a delete
// that retries for a few seconds, copy, mkdir, whole-file reads with a size
// cap, a directory iterator and an advisory lock file. Results are 0 or a
// negative code of support/error_numbers.h; predicates return bool.
#ifndef GK_SUPPORT_FILESYS_H
#define GK_SUPPORT_FILESYS_H

#include <dirent.h>
#include <stdio.h>

#include <string>

class Env;

// The path of the last file quarn_delete_file failed to remove (NUL-terminated,
// at most 1023 characters). Written without a lock.
extern char quarn_failed_file[1024];

// lstat succeeds and the entry is a directory (a link to one is not).
bool is_dir(const char* path);
// lstat succeeds and the entry is a symbolic link.
bool is_symlink(const char* path);
// stat succeeds (links followed).
bool quarn_file_exists(const char* path);

// `size` = the file's length in bytes; ERR_NOT_FOUND if stat fails (`size`
// then unchanged).
int file_size(const char* path, double& size);

// Removes `path`. A missing file counts as deleted (0). A failing unlink is
// retried after random sleeps of 0..2 s for 5 s; then the path goes to
// quarn_failed_file and the result is ERR_UNLINK. May block about 7 s. The
// retries wait and measure on `clock` (the installed Env unless given).
int quarn_delete_file(const char* path);
int quarn_delete_file(const char* path, Env& clock);

// fopen with close-on-exec set on the descriptor. A "r" mode on a missing
// file gives null at once; a failing open is retried (after a random sleep of
// 0..1 s, slept on `clock`: the installed Env unless given) only when
// interrupted (EINTR), at most 5 times. Null on failure.
FILE* quarn_fopen(const char* path, const char* mode);
FILE* quarn_fopen(const char* path, const char* mode, Env& clock);

// Copies `src` to `dst` in 64 KiB chunks: 0, ERR_FOPEN (either open) or
// ERR_FWRITE (short write). Not atomic; permissions and times not kept.
int quarn_copy(const char* src, const char* dst);

// 0 if `path` already is a directory; else creates it with mode 0771
// regardless of the umask; ERR_MKDIR on failure. Not thread-safe with other
// umask users (the umask is changed for the moment of the call).
int quarn_mkdir(const char* path);

// Reads the file into a new heap buffer (malloc; the caller frees it),
// NUL-terminated after the bytes read. With `max_len` non-zero and a longer
// file, only the first `max_len` bytes are read, or the last ones with
// `tail`. 0; ERR_NOT_FOUND, ERR_FOPEN or ERR_MALLOC with `buf` untouched.
int read_file_malloc(const char* path, char*& buf, unsigned long max_len = 0, bool tail = false);
// The same into `s` (cut at the first NUL byte); `s` is empty on failure.
int read_file_string(const char* path, std::string& s, unsigned long max_len = 0,
                     bool tail = false);

// Replaces `path` with `text` durably, through a temporary file beside it
// ("<path>.tmp"): the text is written, flushed and synced, then renamed over
// `path`, so a crash leaves either the old or the new file. True on success;
// on any failure the temporary file is removed and `path` left as it was.
bool quarn_replace_file(const char* path, const std::string& text);
// The rest of such a replacement, for a caller that opened the temporary file
// `tmp` (as `f`) its own way: writes, flushes, syncs and closes `f`, renames
// `tmp` over `path`; on failure removes `tmp`. True on success.
bool finish_replacement(FILE* f, const std::string& tmp, const char* path,
                        const std::string& text);

// The working directory's whole path, however long (the buffer grows until
// it fits). False, with `dir` empty, when it cannot be read (a folder on the
// way that cannot be searched, a directory removed meanwhile).
bool current_directory(std::string& dir);

// `path` = the working directory, plus "/" and `relname` when `relname` is
// not empty. False, with `path` empty, when the directory cannot be read.
bool relative_to_absolute(const char* relname, std::string& path);

// Whether `path` (links followed) names the file open on `fd`.
bool path_names_descriptor(const char* path, int fd);

// Iterates a directory's entries, skipping every name that begins with ".".
class DirScanner {
 public:
  explicit DirScanner(const std::string& dir);
  ~DirScanner();
  DirScanner(const DirScanner&) = delete;
  DirScanner& operator=(const DirScanner&) = delete;
  // The next visible entry's name into `name`; false at the end or when the
  // directory could not be opened.
  bool scan(std::string& name);

  DIR* dir_handle;
};

// An advisory, process-owned lock on a file (fcntl write lock on the whole
// file). The destructor closes the descriptor (which releases the lock) but
// deletes nothing.
class FILE_LOCK {
 public:
  FILE_LOCK();
  ~FILE_LOCK();
  FILE_LOCK(const FILE_LOCK&) = delete;
  FILE_LOCK& operator=(const FILE_LOCK&) = delete;
  // Opens (creating with mode 0664) `filename` once and takes the lock without
  // waiting: 0; ERR_OPEN if it cannot be opened; ERR_FCNTL if another process
  // holds the lock (the descriptor stays open so a later call just retries).
  // A lock got on a file that its holder deleted meanwhile is given up and
  // taken on the file of that name anew.
  int lock(const char* filename);
  // Deletes `filename` while the lock is still held, then closes the
  // descriptor (which releases it) and clears is_locked. Always 0.
  int unlock(const char* filename);

  int lock_fd;
  bool is_locked;
};

#endif  // GK_SUPPORT_FILESYS_H
