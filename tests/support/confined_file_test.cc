// The descriptor walker for files that a less trusted party writes: what it
// finds at each kind of entry, that a folder swapped for a link after the
// walk changes nothing, and that reads stay within their cap.
#include "support/confined_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/env.h"
#include "testkit/manual_env.h"
#include "testkit/testkit.h"

namespace {

// Leaves a socket file at `path` (the socket itself is closed at once).
bool make_socket_file(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

TEST(ConfinedFile, WhatStandsAtEachKindOfEntry) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string base = dir.file("shared");
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  dir.write("secret", "outside\n");
  dir.write("shared/file", "inside\n");
  ASSERT_EQ(mkdir(dir.file("shared/sub").c_str(), 0700), 0);
  dir.write("shared/sub/file", "deeper\n");
  ASSERT_EQ(mkfifo(dir.file("shared/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(make_socket_file(dir.file("shared/sock")));
  ASSERT_EQ(symlink("../secret", dir.file("shared/link").c_str()), 0);
  ASSERT_EQ(symlink("..", dir.file("shared/up").c_str()), 0);

  struct Case {
    const char* name;
    CONFINED_FILE::FOUND found;
    const char* where;  // below the base
    const char* text;   // read when REGULAR
  } cases[] = {
      {"file", CONFINED_FILE::REGULAR, "/file", "inside\n"},
      {"sub//file", CONFINED_FILE::REGULAR, "/sub/file", "deeper\n"},
      {"missing", CONFINED_FILE::ABSENT, "/missing", ""},
      {"missing/file", CONFINED_FILE::ABSENT, "/missing", ""},
      {"file/file", CONFINED_FILE::ABSENT, "/file", ""},
      {"fifo", CONFINED_FILE::NOT_REGULAR, "/fifo", ""},  // opening it must not block
      {"sock", CONFINED_FILE::NOT_REGULAR, "/sock", ""},
      {"sub", CONFINED_FILE::NOT_REGULAR, "/sub", ""},
      {"link", CONFINED_FILE::LINK, "/link", ""},
      {"up/secret", CONFINED_FILE::LINK, "/up", ""},
      {"", CONFINED_FILE::FAILED, "", ""},
  };
  // From the base's name, and from the base kept open: the same findings.
  CONFINED_DIR kept(base.c_str());
  for (const Case& c : cases) {
    for (bool from_kept : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_kept ? " (kept base)" : ""));
      CONFINED_FILE f;
      EXPECT_EQ(from_kept ? f.open(kept, c.name) : f.open(base.c_str(), c.name), c.found);
      EXPECT_EQ(f.where(), base + c.where);
      std::string text = "old";
      EXPECT_EQ(f.read(text, 100), c.found == CONFINED_FILE::REGULAR ? 0 : -1);
      EXPECT_EQ(text, c.text);
    }
  }

  // Removing a link removes the link only.
  CONFINED_FILE f;
  ASSERT_EQ(f.open(base.c_str(), "up/secret"), CONFINED_FILE::LINK);
  EXPECT_EQ(f.remove(), 0);
  struct stat sb;
  EXPECT_NE(lstat(dir.file("shared/up").c_str(), &sb), 0);
  EXPECT_EQ(testkit::read_file(dir.file("secret")), "outside\n");
  CONFINED_FILE other;
  EXPECT_EQ(other.open(dir.file("missing_base").c_str(), "file"), CONFINED_FILE::FAILED);
}

// The guest swaps the checked folder for a link to a host folder between
// the walk and the read and deletion: both still act on the file that was
// walked to, and the host file is neither read nor deleted.
TEST(ConfinedFile, FolderSwappedForALinkAfterTheWalkLeadsNowhere) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string base = dir.file("shared");
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("shared/out").c_str(), 0700), 0);
  dir.write("shared/out/trickle", "the guest's own\n");
  ASSERT_EQ(mkdir(dir.file("host").c_str(), 0700), 0);
  dir.write("host/trickle", "host secret\n");

  CONFINED_FILE f;
  ASSERT_EQ(f.open(base.c_str(), "out/trickle"), CONFINED_FILE::REGULAR);
  ASSERT_EQ(rename(dir.file("shared/out").c_str(), dir.file("shared/old").c_str()), 0);
  ASSERT_EQ(symlink("../host", dir.file("shared/out").c_str()), 0);

  std::string text;
  ASSERT_EQ(f.read(text, 1000), 0);
  EXPECT_EQ(text, "the guest's own\n");
  EXPECT_EQ(f.remove(), 0);
  EXPECT_EQ(testkit::read_file(dir.file("host/trickle")), "host secret\n");
  struct stat sb;
  EXPECT_NE(stat(dir.file("shared/old/trickle").c_str(), &sb), 0);

  // A fresh walk now meets the link and stops there.
  EXPECT_EQ(f.open(base.c_str(), "out/trickle"), CONFINED_FILE::LINK);
  EXPECT_EQ(f.where(), base + "/out");
}

// A base kept open is used without opening it again, and opened again once
// its name leads to another folder (checked at most every ten seconds of
// the program's clock), or to none: a folder made a link is not followed.
TEST(ConfinedDir, KeptOpenUntilItsFolderIsReplaced) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  testkit::ManualEnv clock;
  install_env(&clock);
  const std::string base = dir.file("shared");
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  dir.write("shared/done", "first\n");
  CONFINED_DIR kept(base.c_str());
  CONFINED_FILE f;
  std::string text;
  ASSERT_EQ(f.open(kept, "done"), CONFINED_FILE::REGULAR);
  const int fd = kept.fd();
  EXPECT_EQ(kept.fd(), fd);
  // What a file found keeps open is its own: the base may go meanwhile.
  kept.close();
  ASSERT_EQ(f.read(text, 100), 0);
  EXPECT_EQ(text, "first\n");
  EXPECT_EQ(f.remove(), 0);
  EXPECT_FALSE(testkit::file_exists(dir.file("shared/done")));
  // A file opened only to be read keeps nothing of the folder.
  dir.write("shared/done", "first\n");
  ASSERT_EQ(f.open(kept, "done", false), CONFINED_FILE::REGULAR);
  ASSERT_EQ(f.read(text, 100), 0);
  EXPECT_EQ(text, "first\n");
  EXPECT_NE(f.remove(), 0);
  EXPECT_TRUE(testkit::file_exists(dir.file("shared/done")));
  ASSERT_EQ(unlink(dir.file("shared/done").c_str()), 0);

  const struct {
    const char* what;
    std::function<void()> change;
    CONFINED_FILE::FOUND before;  // within ten seconds: the folder opened before
    CONFINED_FILE::FOUND found;
    const char* text;
  } steps[] = {
      {"the same folder", [] {}, CONFINED_FILE::ABSENT, CONFINED_FILE::ABSENT, ""},
      {"replaced by another folder",
       [&] {
         ASSERT_EQ(rename(base.c_str(), dir.file("old").c_str()), 0);
         ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
         dir.write("shared/done", "second\n");
       },
       CONFINED_FILE::ABSENT, CONFINED_FILE::REGULAR, "second\n"},
      {"made a link to a folder",
       [&] {
         ASSERT_EQ(rename(base.c_str(), dir.file("other").c_str()), 0);
         ASSERT_EQ(symlink("other", base.c_str()), 0);
       },
       CONFINED_FILE::REGULAR, CONFINED_FILE::FAILED, ""},
      {"removed", [&] { ASSERT_EQ(unlink(base.c_str()), 0); }, CONFINED_FILE::FAILED,
       CONFINED_FILE::FAILED, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Within the ten seconds the folder opened before is still used.
    EXPECT_EQ(f.open(kept, "done"), step.before) << "before the check";
    clock.sleep(10.5);
    EXPECT_EQ(f.open(kept, "done"), step.found);
    f.read(text, 100);
    EXPECT_EQ(text, step.text);
  }
  install_env(nullptr);
}

TEST(ConfinedFile, ReadsStayWithinTheirCap) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string base = dir.file("shared");
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  // A sparse file of 1 GiB costs no disk and must cost no memory.
  std::string big = dir.write("shared/big", "");
  ASSERT_EQ(truncate(big.c_str(), 1L << 30), 0);
  dir.write("shared/small", "0123456789");

  struct Case {
    const char* name;
    size_t cap;
    off_t offset;
    size_t size;
    bool more;
  } cases[] = {
      {"big", 65536, 0, 65536, true}, {"big", 32, (1L << 30) - 32, 32, false},
      {"small", 10, 0, 10, false},    {"small", 4, 0, 4, true},
      {"small", 100, 6, 4, false},    {"small", 100, 50, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
    CONFINED_FILE f;
    ASSERT_EQ(f.open(base.c_str(), c.name), CONFINED_FILE::REGULAR);
    std::string text;
    bool more = !c.more;
    ASSERT_EQ(f.read(text, c.cap, c.offset, &more), 0);
    EXPECT_EQ(text.size(), c.size);
    EXPECT_EQ(more, c.more);
    EXPECT_LE(text.capacity(), 2 * c.cap + 64);
  }
}

}  // namespace

namespace {

// Creating a file for the guest: only where nothing stands, never through a
// link, and nothing already there is touched.
TEST(ConfinedFile, CreatesOnlyWhereNothingStands) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string base = dir.file("shared");
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("host").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("shared/sub").c_str(), 0700), 0);
  dir.write("secret", "outside\n");
  dir.write("shared/taken", "the guest's\n");
  ASSERT_EQ(symlink("../secret", dir.file("shared/link").c_str()), 0);
  ASSERT_EQ(symlink("../host", dir.file("shared/away").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("shared/fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"new", 0},      {"sub/new", 0}, {"taken", 1}, {"link", 1},
      {"away/new", 1}, {"fifo", 1},    {"sub", 1},   {"missing/new", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CONFINED_FILE f;
    ASSERT_EQ(f.create(base.c_str(), c.name), c.result);
    EXPECT_EQ(f.write("copy\n", 5), c.result == 0 ? 0 : -1);
    f.close();
    if (c.result == 0) {
      EXPECT_EQ(testkit::read_file(base + "/" + c.name), "copy\n");
    }
  }
  EXPECT_EQ(testkit::read_file(dir.file("secret")), "outside\n");
  EXPECT_EQ(testkit::read_file(dir.file("shared/taken")), "the guest's\n");
  struct stat sb;
  EXPECT_NE(stat(dir.file("host/new").c_str(), &sb), 0);
}

}  // namespace
