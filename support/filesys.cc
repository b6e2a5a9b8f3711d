#include "support/filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "support/env.h"
#include "support/error_numbers.h"
#include "support/foreign_file.h"
#include "support/platform.h"
#include "support/util.h"
#include "support/wait.h"

char quarn_failed_file[1024];

// A random fraction of `max_seconds`, from the process-wide rand().
static double random_delay(double max_seconds) {
  return max_seconds * static_cast<double>(rand()) / RAND_MAX;
}

bool is_dir(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool is_symlink(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}

bool quarn_file_exists(const char* path) {
  struct stat sb;
  return stat(path, &sb) == 0;
}

int file_size(const char* path, double& size) {
  struct stat sb;
  if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
  size = static_cast<double>(sb.st_size);
  return 0;
}

int quarn_delete_file(const char* path) { return quarn_delete_file(path, env()); }

int quarn_delete_file(const char* path, Env& clock) {
  struct stat sb;
  if (stat(path, &sb) != 0) return 0;
  if (unlink(path) == 0) return 0;
  // A quit or an abort that comes meanwhile ends the retries; one already
  // requested is being acted on, and the retries are part of its reaction.
  const unsigned honoured = stops_not_yet_requested();
  double deadline = clock.now() + 5;
  do {
    if (pause_for(clock, random_delay(2), honoured) == WaitEnd::kStopped) break;
    if (unlink(path) == 0) return 0;
  } while (clock.now() < deadline);
  snprintf(quarn_failed_file, sizeof(quarn_failed_file), "%s", path);
  return ERR_UNLINK;
}

FILE* quarn_fopen(const char* path, const char* mode) { return quarn_fopen(path, mode, env()); }

FILE* quarn_fopen(const char* path, const char* mode, Env& clock) {
  if (strchr(mode, 'r')) {
    struct stat sb;
    if (stat(path, &sb) != 0) return nullptr;
  }
  FILE* f = nullptr;
  const unsigned honoured = stops_not_yet_requested();  // as for the deletion
  for (int attempt = 0; attempt < 6; attempt++) {
    f = fopen(path, mode);
    if (f) break;
    int e = errno;
    if (pause_for(clock, random_delay(1), honoured) == WaitEnd::kStopped) return nullptr;
    if (e != EINTR) return nullptr;
  }
  if (!f) return nullptr;
  if (fcntl(fileno(f), F_SETFD, FD_CLOEXEC) < 0) {
    fclose(f);
    return nullptr;
  }
  return f;
}

int quarn_copy(const char* src, const char* dst) {
  FILE* in = quarn_fopen(src, "r");
  if (!in) return ERR_FOPEN;
  FILE* out = quarn_fopen(dst, "w");
  if (!out) {
    fclose(in);
    return ERR_FOPEN;
  }
  char buf[65536];
  int retval = 0;
  for (;;) {
    size_t n = fread(buf, 1, sizeof(buf), in);
    if (n == 0) break;
    if (fwrite(buf, 1, n, out) != n) {
      retval = ERR_FWRITE;
      break;
    }
  }
  fclose(in);
  // Buffered data that cannot be written out is a failed copy too.
  if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;
  return retval;
}

int quarn_mkdir(const char* path) {
  if (is_dir(path)) return 0;
  mode_t old_mask = umask(0);
  int r = mkdir(path, 0771);
  umask(old_mask);
  return r == 0 ? 0 : ERR_MKDIR;
}

int read_file_malloc(const char* path, char*& buf, unsigned long max_len, bool tail) {
  double size_d = 0;
  int retval = file_size(path, size_d);
  if (retval) return retval;
  // Without blocking, and only a regular file: a FIFO in the file's place
  // would hold the reader in open() or read() for good.
  int fd = -1;
  off_t regular_size = 0;
  if (open_regular_at(AT_FDCWD, path, 0, 0, fd, regular_size) != FOREIGN_REGULAR) return ERR_FOPEN;
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    return ERR_FOPEN;
  }
  size_d = static_cast<double>(regular_size);
  double want = size_d;
  if (max_len && size_d > static_cast<double>(max_len)) {
    want = static_cast<double>(max_len);
    if (tail && fseeko(f, static_cast<off_t>(size_d - want), SEEK_SET) != 0) {
      fclose(f);
      return ERR_FOPEN;
    }
  }
  // A file larger than the address space cannot be held (32-bit hosts).
  if (want >= static_cast<double>(SIZE_MAX)) {
    fclose(f);
    return ERR_MALLOC;
  }
  size_t size = static_cast<size_t>(want);
  char* p = static_cast<char*>(malloc(size + 1));
  if (!p) {
    fclose(f);
    return ERR_MALLOC;
  }
  size_t n = fread(p, 1, size, f);
  p[n] = '\0';
  fclose(f);
  buf = p;
  return 0;
}

int read_file_string(const char* path, std::string& s, unsigned long max_len, bool tail) {
  s.clear();
  char* buf = nullptr;
  int retval = read_file_malloc(path, buf, max_len, tail);
  if (retval) return retval;
  s = buf;
  free(buf);
  return 0;
}

bool current_directory(std::string& dir) {
  dir.clear();
  // Far past any path a file system gives; only the buffer's doubling ends here.
  const size_t kLargest = size_t(1) << 20;
  std::vector<char> buf(1024);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      dir = buf.data();
      return !dir.empty();
    }
    if (errno != ERANGE || buf.size() >= kLargest) return false;
    buf.resize(buf.size() * 2);
  }
}

bool relative_to_absolute(const char* relname, std::string& path) {
  if (!current_directory(path)) return false;
  if (relname && relname[0]) path = path + "/" + relname;
  return true;
}

DirScanner::DirScanner(const std::string& dir) : dir_handle(opendir(dir.c_str())) {}

DirScanner::~DirScanner() {
  if (dir_handle) closedir(dir_handle);
}

bool DirScanner::scan(std::string& name) {
  if (!dir_handle) return false;
  for (;;) {
    struct dirent* de = readdir(dir_handle);
    if (!de) return false;
    if (de->d_name[0] == '.') continue;
    name = de->d_name;
    return true;
  }
}

FILE_LOCK::FILE_LOCK() : lock_fd(-1), is_locked(false) {}

FILE_LOCK::~FILE_LOCK() {
  if (lock_fd >= 0) close(lock_fd);
}

bool path_names_descriptor(const char* path, int fd) {
  struct stat by_fd, by_path;
  return fstat(fd, &by_fd) == 0 && stat(path, &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}

int FILE_LOCK::lock(const char* filename) {
  // Two rounds at most: a holder that ended while this descriptor waited has
  // deleted the file, and a lock on a deleted file keeps no one out (the next
  // instance creates the file anew); the lock is then taken on the file that
  // the name gives now.
  for (int round = 0; round < 2; round++) {
    if (lock_fd == -1) {
      // Without blocking, and only a regular file: a FIFO at the name (whose
      // write-only open would wait for a reader) or a device fails the lock.
      lock_fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0664);
      struct stat sb;
      if (lock_fd >= 0 && (fstat(lock_fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
        close(lock_fd);
        lock_fd = -1;
      }
      if (lock_fd < 0) {
        lock_fd = -1;
        return ERR_OPEN;
      }
    }
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(lock_fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
    if (path_names_descriptor(filename, lock_fd)) {
      is_locked = true;
      return 0;
    }
    close(lock_fd);
    lock_fd = -1;
  }
  return ERR_FCNTL;
}

int FILE_LOCK::unlock(const char* filename) {
  // The name goes while the lock is still held: a waiter whose lock comes
  // through afterwards finds its file gone and locks the file of that name
  // anew, where a third instance would meet it. Released first, the waiter
  // could take the old file as the lock before the name went, and a third
  // instance lock a new one beside it.
  quarn_delete_file(filename);
  if (lock_fd >= 0) close(lock_fd);
  lock_fd = -1;
  is_locked = false;
  return 0;
}

bool quarn_replace_file(const char* path, const std::string& text) {
  std::string tmp = std::string(path) + ".tmp";
  // Never blocking and only a regular file: a FIFO at the temporary name
  // would otherwise hold the record (and the exit that writes it) for good.
  FILE* f = open_regular_for_writing(tmp.c_str(), false);
  if (!f) return false;
  return finish_replacement(f, tmp, path, text);
}

bool finish_replacement(FILE* f, const std::string& tmp, const char* path,
                        const std::string& text) {
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fflush(f) == 0 && ok;
  ok = platform::sync_fd(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (ok && rename(tmp.c_str(), path) == 0) return true;
  remove(tmp.c_str());
  return false;
}
