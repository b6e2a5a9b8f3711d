#include "support/mfile.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "support/error_numbers.h"
#include "testkit/testkit.h"

namespace {

TEST(Mfile, CollectsAndWritesOnlyAtCloseOrFlush) {
  testkit::TempDir tmp;
  std::string p = tmp.file("out.xml");
  MFILE mf;
  ASSERT_EQ(mf.open(p.c_str(), "w"), 0);
  EXPECT_EQ(mf.printf("<a>%d</a>\n", 1), 9);
  EXPECT_EQ(mf.puts("<b/>"), 4);
  EXPECT_EQ(mf._putchar('\n'), '\n');
  EXPECT_EQ(mf.write("xyz", 1, 3), 3u);
  EXPECT_EQ(testkit::read_file(p), "");  // nothing reaches the file yet
  EXPECT_EQ(mf.content_len, 17);
  EXPECT_EQ(mf.flush(), 0);
  EXPECT_EQ(mf.content_len, 0);
  EXPECT_EQ(testkit::read_file(p), "<a>1</a>\n<b/>\nxyz");
  mf.printf("more");
  EXPECT_EQ(mf.close(), 0);
  EXPECT_EQ(mf.content, nullptr);
  EXPECT_EQ(testkit::read_file(p), "<a>1</a>\n<b/>\nxyzmore");
}

TEST(Mfile, LargeContentAndOversizedFormat) {
  MFILE mf;
  std::string chunk(50000, 'q');
  for (int i = 0; i < 4; i++) mf.puts(chunk.c_str());
  EXPECT_EQ(mf.content_len, 200000);
  EXPECT_EQ(strlen(mf.content), 200000u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(mf.printf("%s", std::string(100000, 'z').c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: buffer too small in MFILE::vprintf()\n"), std::string::npos);
  EXPECT_NE(err.find("ERROR: k=100000, BUFSIZE=100000\n"), std::string::npos);
  EXPECT_EQ(mf.content_len, 200000);
  EXPECT_EQ(mf.printf("%s", std::string(99999, 'z').c_str()), 99999);
}

TEST(Mfile, GetBufHandsOverAndAppendsStartAfresh) {
  MFILE mf;
  mf.puts("abc");
  char* b = nullptr;
  int l = -1;
  mf.get_buf(b, l);
  EXPECT_STREQ(b, "abc");
  EXPECT_EQ(l, 3);
  free(b);
  EXPECT_EQ(mf.content, nullptr);
  mf.puts("de");
  EXPECT_STREQ(mf.content, "de");
  EXPECT_EQ(mf.tell(), -1);
}

TEST(Mfile, FailuresAreReported) {
  MFILE mf;
  mf.puts("lost");
  EXPECT_EQ(mf.flush(), ERR_FWRITE);  // no file: the data cannot be written
  EXPECT_EQ(mf.content_len, 0);
  // A full device makes the write fail.
  MFILE full;
  if (full.open("/dev/full", "w") == 0) {
    full.puts(std::string(100000, 'f').c_str());
    EXPECT_NE(full.flush(), 0);
    full.close();
  }
}

// An append that cannot be had (here: one past the 2 GiB the content may
// hold, refused before any memory is touched) is reported to the caller and
// leaves nothing half written; the process goes on.
TEST(Mfile, AFailedAppendIsReportedAndWritesNothing) {
  testkit::TempDir dir;
  const std::string path = dir.file("out");
  MFILE mf;
  ASSERT_EQ(mf.open(path.c_str(), "w"), 0);
  mf.puts("head ");
  static const char byte = 'x';
  EXPECT_EQ(mf.write(&byte, 1, static_cast<size_t>(INT_MAX)), 0u);
  EXPECT_EQ(mf.flush(), ERR_MALLOC);
  EXPECT_EQ(testkit::read_file(path), "");  // not the head without the rest
  mf.puts("next");  // a later content is whole again
  EXPECT_EQ(mf.close(), 0);
  EXPECT_EQ(testkit::read_file(path), "next");
}

}  // namespace
