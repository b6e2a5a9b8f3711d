// The reader of outside files: what it makes of each kind of entry at a
// path (without ever blocking), caps, tails, links, and that a refusal is
// logged once.
#include "support/foreign_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/error_numbers.h"
#include "testkit/testkit.h"

namespace {

// The same paths go through FOREIGN_FILE::open, read_foreign_file and open_foreign_stream, so the
// three ways in have to agree on what an entry is.
TEST(ForeignFile, WhatEachKindOfEntryReadsAs) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.write("file", "text\n");
  dir.write("big", std::string(100, 'x'));
  // Nobody opens the writing end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
  // A character device that never reaches end of file and has no size of its own: the kind of the
  // entry has to be checked, since a size check alone would let it through.
  ASSERT_EQ(symlink("/dev/zero", dir.file("zero").c_str()), 0);
  ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink("fifo", dir.file("fifo_link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);

  struct Case {
    const char* name;
    // Also decides two other expectations: is_open() and a non-null stream are expected for
    // FOREIGN_REGULAR and for no other value.
    FOREIGN_FOUND found;
    int read_result;   // of read_foreign_file with a cap of 64
    const char* text;  // what it reads
  } cases[] = {
      {"file", FOREIGN_REGULAR, 0, "text\n"},
      {"link", FOREIGN_REGULAR, 0, "text\n"},  // links are followed to a regular file
      {"big", FOREIGN_TOO_LARGE, ERR_FILE_TOO_BIG, ""},
      {"fifo", FOREIGN_NOT_REGULAR, ERR_FOPEN, ""},  // must not block
      {"fifo_link", FOREIGN_NOT_REGULAR, ERR_FOPEN, ""},
      {"dir", FOREIGN_NOT_REGULAR, ERR_FOPEN, ""},
      {"zero", FOREIGN_NOT_REGULAR, ERR_FOPEN, ""},
      {"dangling", FOREIGN_ABSENT, ERR_NOT_FOUND, ""},
      {"missing", FOREIGN_ABSENT, ERR_NOT_FOUND, ""},
      {"file/below", FOREIGN_ABSENT, ERR_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For "file/below" the system reports ENOTDIR instead of ENOENT, because a regular file stands
    // where a directory is needed; both count as absent.
    std::string path = dir.file(c.name);
    FOREIGN_FILE f;
    EXPECT_EQ(f.open(path.c_str(), 64), c.found);
    EXPECT_EQ(f.is_open(), c.found == FOREIGN_REGULAR);
    // Old content shows that a failed read empties the output: the rows with an error expect "",
    // not "stale".
    std::string text = "stale";
    EXPECT_EQ(read_foreign_file(path.c_str(), 64, text), c.read_result);
    EXPECT_EQ(text, c.text);
    FILE* stream = open_foreign_stream(path.c_str(), 64);
    EXPECT_EQ(stream != nullptr, c.found == FOREIGN_REGULAR);
    if (stream) fclose(stream);
  }
}

TEST(ForeignFile, TailsAndCapsAndStreams) {
  testkit::TempDir dir;
  std::string path = dir.write("log", "0123456789");
  std::string text;
  EXPECT_EQ(read_foreign_tail(path.c_str(), 4, text), 0);
  EXPECT_EQ(text, "6789");
  // A tail limit beyond the ten bytes of the file is no error; the whole file comes back.
  EXPECT_EQ(read_foreign_tail(path.c_str(), 100, text), 0);
  EXPECT_EQ(text, "0123456789");
  // Here the limit says how much to keep, so a longer file is cut to "0123". For read_foreign_file
  // the limit is a reason to refuse.
  EXPECT_EQ(read_foreign_head(path.c_str(), 4, text), 0);
  EXPECT_EQ(text, "0123");
  EXPECT_EQ(read_foreign_head(dir.file("missing").c_str(), 4, text), ERR_NOT_FOUND);
  EXPECT_EQ(read_foreign_file(path.c_str(), 10, text), 0);  // exactly the cap
  EXPECT_EQ(text, "0123456789");
  // One byte over the cap refuses the whole file rather than cutting it, and the ten digits left
  // in text by the previous read are cleared.
  EXPECT_EQ(read_foreign_file(path.c_str(), 9, text), ERR_FILE_TOO_BIG);
  EXPECT_EQ(text, "");
  // The length 5 has to be given, since a string built from the bare literal would end at the NUL.
  // The reader does stop there: five bytes in the file, "ab" in the text.
  dir.write("nul", std::string("ab\0cd", 5));
  EXPECT_EQ(read_foreign_file(dir.file("nul").c_str(), 10, text), 0);
  EXPECT_EQ(text, "ab");

  // A cap of 0 does not mean zero bytes: the ten-byte file still opens.
  FILE* f = open_foreign_stream(path.c_str(), 0);
  ASSERT_NE(f, nullptr);
  char buf[32] = "";
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "0123456789");
  fclose(f);
  // The descriptor of a stream has no O_NONBLOCK left and does not reach children.
  FOREIGN_FILE file;
  ASSERT_EQ(file.open(path.c_str(), 0), FOREIGN_REGULAR);
  // O_NONBLOCK is a status flag read with F_GETFL, while close-on-exec belongs to the descriptor
  // and is read with F_GETFD, so two calls are needed.
  EXPECT_EQ(fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// Writing a record or log into the slot: only a regular file (or a new one)
// is written; a FIFO nobody reads, a directory or a device never blocks.
TEST(ForeignFile, WritingOnlyIntoRegularFiles) {
  testkit::TempDir dir;
  dir.write("file", "old\n");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.file("zero").c_str()), 0);
  testing::internal::CaptureStderr();
  // Three names in two modes make six refusals, yet three lines are expected below: the mode does
  // not count as a new reason to log.
  for (const char* name : {"fifo", "dir", "zero"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(open_regular_for_writing(dir.file(name).c_str(), true), nullptr);
    EXPECT_EQ(open_regular_for_writing(dir.file(name).c_str(), false), nullptr);
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testkit::lines_of(log).size(), 3u) << log;
  // Appending must come first: it turns "old\n" into "old\nnew\n", and the truncating pass then
  // has old content to remove.
  for (bool append : {true, false}) {
    FILE* f = open_regular_for_writing(dir.file("file").c_str(), append);
    ASSERT_NE(f, nullptr);
    fputs("new\n", f);
    fclose(f);
    EXPECT_EQ(testkit::read_file(dir.file("file")), append ? "old\nnew\n" : "new\n");
  }
  FILE* f = open_regular_for_writing(dir.file("created").c_str(), false);
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_TRUE(testkit::file_exists(dir.file("created")));
}

TEST(ForeignFile, ARefusalIsLoggedOncePerPath) {
  testkit::TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  dir.write("big", std::string(100, 'x'));
  testing::internal::CaptureStderr();
  std::string text;
  // Ten refused reads leave two lines, in the order of the first round: the FIFO, then the large
  // file.
  for (int i = 0; i < 5; i++) {
    read_foreign_file(dir.file("fifo").c_str(), 64, text);
    read_foreign_file(dir.file("big").c_str(), 64, text);
  }
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = testkit::lines_of(log);
  // An ASSERT, because the checks below index lines[0] and lines[1].
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find("'" + dir.file("fifo") + "' is not a regular file; not read."),
            std::string::npos);
  EXPECT_NE(lines[1].find("'" + dir.file("big") + "' is larger than 64 bytes; not read."),
            std::string::npos);
}

}  // namespace
