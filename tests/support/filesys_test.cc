#include "support/filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/error_numbers.h"
#include "testkit/testkit.h"

namespace {

// A clock that only moves when the code under test sleeps.
double fake_now = 1000;
int fake_sleeps = 0;
class FakeClock : public Env {
 public:
  double now() override { return fake_now; }
  double wall_time() override { return fake_now; }
  void sleep(double s) override {
    EXPECT_GE(s, 0.0);
    fake_sleeps++;
    fake_now += s + 0.25;  // never stalls, even for zero-length sleeps
  }
};
FakeClock fake_timing() {
  fake_sleeps = 0;
  return FakeClock();
}

TEST(FilesysRead, ReadFileStringTable) {
  testkit::TempDir tmp;
  std::string ten_k;
  for (int i = 0; i < 10000; i++) ten_k += static_cast<char>('a' + i % 26);
  std::string big = tmp.write("big", ten_k);
  std::string nul = tmp.write("nul", std::string("before\0after", 12));
  std::string empty = tmp.write("empty", "");
  struct Case {
    std::string path;
    unsigned long max_len;
    bool tail;
    int result;
    std::string text;
  } cases[] = {
      {big, 4096, true, 0, ten_k.substr(10000 - 4096)},
      {big, 4096, false, 0, ten_k.substr(0, 4096)},
      {big, 0, false, 0, ten_k},
      {big, 20000, true, 0, ten_k},
      {nul, 0, false, 0, "before"},
      {empty, 0, false, 0, ""},
      {tmp.file("missing"), 0, false, ERR_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    std::string s = "junk";
    EXPECT_EQ(read_file_string(c.path.c_str(), s, c.max_len, c.tail), c.result) << c.path;
    EXPECT_EQ(s, c.text) << c.path << " " << c.max_len << " " << c.tail;
  }
  double size = -1;
  EXPECT_EQ(file_size(big.c_str(), size), 0);
  EXPECT_EQ(size, 10000.0);
  size = -1;
  EXPECT_EQ(file_size(tmp.file("missing").c_str(), size), ERR_NOT_FOUND);
  EXPECT_EQ(size, -1.0);
}

// A disk image is often past 4 GB: its size, existence and tail must still be
// read where long is 32 bits. The file is sparse, so it takes no real space.
TEST(FilesysRead, FilePastFourGigabytes) {
  testkit::TempDir tmp;
  std::string path = tmp.file("disk.vdi");
  const off_t length = (static_cast<off_t>(5) << 30) + 6;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  bool made = ftruncate(fd, length) == 0 && pwrite(fd, "tailed", 6, length - 6) == 6;
  close(fd);
  if (!made) GTEST_SKIP() << "no sparse file of 5 GB here";
  EXPECT_TRUE(quarn_file_exists(path.c_str()));
  double size = -1;
  EXPECT_EQ(file_size(path.c_str(), size), 0);
  EXPECT_EQ(size, 5.0 * 1024 * 1024 * 1024 + 6);
  std::string s;
  EXPECT_EQ(read_file_string(path.c_str(), s, 6, true), 0);
  EXPECT_EQ(s, "tailed");
}

TEST(FilesysTypes, PredicatesTable) {
  testkit::TempDir tmp;
  std::string file = tmp.write("f", "x");
  std::string dir = tmp.file("d");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string link_dir = tmp.file("ld"), dangling = tmp.file("dl");
  ASSERT_EQ(symlink(dir.c_str(), link_dir.c_str()), 0);
  ASSERT_EQ(symlink(tmp.file("nowhere").c_str(), dangling.c_str()), 0);
  struct Case {
    std::string path;
    bool dir, link, exists;
  } cases[] = {
      {file, false, false, true},
      {dir, true, false, true},
      {link_dir, false, true, true},
      {dangling, false, true, false},
      {tmp.file("none"), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dir(c.path.c_str()), c.dir) << c.path;
    EXPECT_EQ(is_symlink(c.path.c_str()), c.link) << c.path;
    EXPECT_EQ(quarn_file_exists(c.path.c_str()), c.exists) << c.path;
  }
}

TEST(FilesysDelete, MissingFileCountsAsDeleted) {
  testkit::TempDir tmp;
  snprintf(quarn_failed_file, sizeof(quarn_failed_file), "marker");
  FakeClock t = fake_timing();
  EXPECT_EQ(quarn_delete_file(tmp.file("missing").c_str(), t), 0);
  EXPECT_EQ(fake_sleeps, 0);
  EXPECT_STREQ(quarn_failed_file, "marker");
  std::string f = tmp.write("f", "x");
  EXPECT_EQ(quarn_delete_file(f.c_str(), t), 0);
  EXPECT_FALSE(quarn_file_exists(f.c_str()));
}

TEST(FilesysDelete, RetriesForFiveSecondsThenReports) {
  testkit::TempDir tmp;
  // unlink never removes a directory, so every attempt fails.
  std::string dir = tmp.file("d");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  FakeClock t = fake_timing();
  double start = fake_now;
  EXPECT_EQ(quarn_delete_file(dir.c_str(), t), ERR_UNLINK);
  EXPECT_GE(fake_sleeps, 1);
  EXPECT_GE(fake_now - start, 5.0);
  EXPECT_LE(fake_now - start, 5.0 + 2.25 + 0.01);  // stops at the first check past the deadline
  EXPECT_EQ(std::string(quarn_failed_file), dir);
}

TEST(FilesysOpen, RetriesOnlyInterruptedOpens) {
  testkit::TempDir tmp;
  FakeClock t = fake_timing();
  EXPECT_EQ(quarn_fopen(tmp.file("missing").c_str(), "r", t), nullptr);
  EXPECT_EQ(fake_sleeps, 0);  // a missing file is not waited for
  EXPECT_EQ(quarn_fopen(tmp.file("no/dir").c_str(), "w", t), nullptr);
  EXPECT_EQ(fake_sleeps, 1);  // one random sleep, then no retry
}

TEST(FilesysOpen, DescriptorIsNotInherited) {
  testkit::TempDir tmp;
  FILE* f = quarn_fopen(tmp.file("w").c_str(), "w");
  ASSERT_NE(f, nullptr);
  int flags = fcntl(fileno(f), F_GETFD);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  fclose(f);
}

TEST(FilesysCopy, CopiesContentAndReportsMissingSource) {
  testkit::TempDir tmp;
  std::string data;
  for (int i = 0; i < 200000; i++) data += static_cast<char>(i % 251);
  struct Case {
    std::string content;
  } cases[] = {{""}, {"short"}, {data}};
  for (const auto& c : cases) {
    std::string src = tmp.write("src", c.content), dst = tmp.file("dst");
    EXPECT_EQ(quarn_copy(src.c_str(), dst.c_str()), 0);
    EXPECT_TRUE(quarn_file_exists(dst.c_str()));
    EXPECT_EQ(testkit::read_file(dst), c.content);
  }
  EXPECT_EQ(quarn_copy(tmp.file("missing").c_str(), tmp.file("dst2").c_str()), ERR_FOPEN);
  EXPECT_FALSE(quarn_file_exists(tmp.file("dst2").c_str()));
}

TEST(FilesysMkdir, ModeIgnoresUmaskAndExistingIsKept) {
  testkit::TempDir tmp;
  std::string d = tmp.file("new");
  mode_t old = umask(077);
  EXPECT_EQ(quarn_mkdir(d.c_str()), 0);
  EXPECT_EQ(umask(old), 077);  // the caller's umask is back
  struct stat sb;
  ASSERT_EQ(stat(d.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0771u);
  ASSERT_EQ(chmod(d.c_str(), 0700), 0);
  EXPECT_EQ(quarn_mkdir(d.c_str()), 0);
  ASSERT_EQ(stat(d.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(quarn_mkdir(tmp.file("a/b").c_str()), ERR_MKDIR);
}

TEST(FilesysDirScanner, SkipsHiddenEntries) {
  testkit::TempDir tmp;
  tmp.write("a", "");
  tmp.write(".hidden", "");
  tmp.write("b", "");
  DirScanner scanner(tmp.path());
  std::vector<std::string> names;
  std::string name;
  while (scanner.scan(name)) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  DirScanner missing(tmp.file("none"));
  EXPECT_FALSE(missing.scan(name));
}

TEST(FilesysPaths, RelativeToAbsolute) {
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  std::string path;
  EXPECT_TRUE(relative_to_absolute("", path));
  EXPECT_EQ(path, cwd);
  EXPECT_TRUE(relative_to_absolute("slot/x", path));
  EXPECT_EQ(path, std::string(cwd) + "/slot/x");
  EXPECT_TRUE(relative_to_absolute(std::string(3000, 'n').c_str(), path));
  EXPECT_EQ(path, std::string(cwd) + "/" + std::string(3000, 'n'));
}

// The working directory is read whole however deep (here past 1023 bytes,
// made one folder at a time), and not at all once it is gone.
TEST(FilesysPaths, CurrentDirectoryWholeOrNotAtAll) {
  testkit::TempDir tmp;
  std::string deep = tmp.path();
  for (int i = 0; i < 12; i++) {
    deep += "/" + std::string(100, 'p');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  ASSERT_GT(deep.size(), 1023u);
  std::string dir = "stale";
  {
    testkit::ScopedChdir cd(deep);
    ASSERT_TRUE(cd.ok());
    EXPECT_TRUE(current_directory(dir));
    EXPECT_EQ(dir, deep);
    std::string path;
    EXPECT_TRUE(relative_to_absolute("vm_image.vdi", path));
    EXPECT_EQ(path, deep + "/vm_image.vdi");
    ASSERT_EQ(rmdir(deep.c_str()), 0);
    EXPECT_FALSE(current_directory(dir));
    EXPECT_EQ(dir, "");
    EXPECT_FALSE(relative_to_absolute("vm_image.vdi", path));
    EXPECT_EQ(path, "");
  }
}

// Another process that takes the lock on `lockfile` and holds it until
// ended: it then exits holding it, or, with `unlock_at_end`, first unlocks
// (which deletes the file) as a finishing instance does.
class LockHolder {
 public:
  LockHolder(const std::string& lockfile, bool unlock_at_end) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      FILE_LOCK holder;
      char ok = holder.lock(lockfile.c_str()) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      if (unlock_at_end) holder.unlock(lockfile.c_str());
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 0;
    locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~LockHolder() { end(); }
  bool locked() const { return locked_; }
  // Lets the holder end, without waiting for it.
  void release() {
    if (release_ >= 0) close(release_);
    release_ = -1;
  }
  // Lets the holder end, and waits for it.
  void end() {
    release();
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(FilesysLock, HeldByAnotherProcessUntilItExits) {
  testkit::TempDir tmp;
  std::string lockfile = tmp.file("quarn_lockfile");
  LockHolder holder(lockfile, false);
  ASSERT_TRUE(holder.locked());

  FILE_LOCK lock;
  EXPECT_EQ(lock.lock(lockfile.c_str()), ERR_FCNTL);
  EXPECT_FALSE(lock.is_locked);
  EXPECT_GE(lock.lock_fd, 0);  // kept open for the next try

  holder.end();
  EXPECT_EQ(lock.lock(lockfile.c_str()), 0);
  EXPECT_TRUE(lock.is_locked);
  EXPECT_EQ(lock.unlock(lockfile.c_str()), 0);
  EXPECT_EQ(lock.lock_fd, -1);
  EXPECT_FALSE(lock.is_locked);
  EXPECT_FALSE(quarn_file_exists(lockfile.c_str()));

  FILE_LOCK bad;
  EXPECT_EQ(bad.lock(tmp.file("no/dir/lock").c_str()), ERR_OPEN);
  EXPECT_EQ(bad.lock_fd, -1);
}

// What stands at the lock's name other than a regular file fails the lock
// at once: a FIFO's write-only open would wait for a reader for good.
TEST(FilesysLock, AFifoOrADirectoryAtTheNameFailsTheLockAtOnce) {
  testkit::TempDir tmp;
  ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(tmp.file("dir").c_str(), 0700), 0);
  int status = testkit::run_in_child(
      tmp.path(),
      [] {
        FILE_LOCK fifo, dir;
        return fifo.lock("fifo") == ERR_OPEN && fifo.lock_fd == -1 &&
                       dir.lock("dir") == ERR_OPEN && !fifo.is_locked && !dir.is_locked
                   ? 0
                   : 1;
      },
      30);
  ASSERT_TRUE(WIFEXITED(status)) << "held";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A second process waits on the slot lock while the first one finishes, which
// releases the lock and deletes the file. The waiter's next try must lock the
// file that the name now gives, so that a third process is kept out; a lock
// on the deleted file would keep no one out.
TEST(FilesysLock, AWaiterGetsTheLockOfTheFileNotOfTheOneItsHolderDeleted) {
  testkit::TempDir tmp;
  std::string lockfile = tmp.file("quarn_lockfile");
  LockHolder holder(lockfile, true);
  ASSERT_TRUE(holder.locked());
  FILE_LOCK waiter;
  EXPECT_EQ(waiter.lock(lockfile.c_str()), ERR_FCNTL);
  holder.end();
  ASSERT_EQ(waiter.lock(lockfile.c_str()), 0);
  EXPECT_TRUE(quarn_file_exists(lockfile.c_str()));

  LockHolder third(lockfile, false);
  EXPECT_FALSE(third.locked()) << "a third process got the lock";
  third.end();
  waiter.unlock(lockfile.c_str());
}

// The waiter's lock comes through the moment its holder lets go (the waiter
// waits in the kernel, F_SETLKW, on the file the holder is about to delete)
// and it takes the lock at once. The holder must have deleted the name
// before it let go: otherwise the waiter can take the doomed file as the
// lock, and a third instance lock the new file of that name beside it. Each
// round is one such race, and the lock file lies deep in folders so that
// the holder's deletion (which walks the path twice) takes longer than the
// waiter's waking: a wrong order shows within a few rounds.
TEST(FilesysLock, AWaiterWokenByTheHoldersEndNeverSharesTheLockWithAThird) {
  testkit::TempDir tmp;
  std::string deep = tmp.path();
  for (int i = 0; i < 1000; i++) {
    deep += "/d";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::string lockfile = deep + "/quarn_lockfile";
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    LockHolder holder(lockfile, true);
    ASSERT_TRUE(holder.locked());
    FILE_LOCK waiter;
    ASSERT_EQ(waiter.lock(lockfile.c_str()), ERR_FCNTL);
    holder.release();
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int r;
    do {
      r = fcntl(waiter.lock_fd, F_SETLKW, &fl);
    } while (r != 0 && errno == EINTR);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(waiter.lock(lockfile.c_str()), 0);
    holder.end();
    LockHolder third(lockfile, false);
    EXPECT_FALSE(third.locked()) << "a third instance got the lock beside the waiter";
    third.end();
    waiter.unlock(lockfile.c_str());
    if (HasFailure()) break;
  }
}

}  // namespace
