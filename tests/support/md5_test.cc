/*
 * Checks MD5 digests made in one call, piece by piece and from files. The one-shot functions are
 * first held against published vectors and then serve as the reference for the other two ways.
 * Streaming needs its state initialised, fed and finished in that order, while the file digest can
 * also skip a gzip header and reports the byte count separately. Random strings have no expected
 * value, so only their length and their difference are checked.
 */
#include "support/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_numbers.h"
#include "testkit/testkit.h"

namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* in;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    // 32 hex digits and the terminating NUL.
    char out[33];
    EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>(c.in),
                        static_cast<int>(strlen(c.in)), out),
              0);
    EXPECT_STREQ(out, c.digest) << c.in;
    EXPECT_EQ(md5_string(std::string(c.in)), c.digest);
  }
}

TEST(Md5, StreamingMatchesOneShotAtEveryBoundary) {
  // Lengths around the 55/56/64-byte padding boundaries, fed in odd chunks.
  std::vector<unsigned char> data(1000);
  // The multiplier is odd, so the pattern repeats only after 256 bytes and neighbouring 64-byte
  // blocks differ; a block skipped or hashed twice would change the digest.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 31 + 7);
  // Padding adds at least one byte and an 8-byte length: 55 bytes just fill a 64-byte block, 56
  // need a second one. 119 and 120 are the same edge one block later.
  for (int len : {55, 56, 57, 63, 64, 65, 119, 120, 128, 999}) {
    char whole[33];
    md5_block(data.data(), len, whole);
    for (int chunk : {1, 3, 17, 64, 100}) {
      md5_state_s st;
      md5_init(&st);
      for (int off = 0; off < len; off += chunk) {
        // The last piece is cut to what remains: 55 bytes in chunks of 17 go in as 17, 17, 17 and
        // 4.
        md5_append(&st, data.data() + off, std::min(chunk, len - off));
      }
      unsigned char digest[16];
      md5_finish(&st, digest);
      char text[33];
      // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
      // text[32].
      for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", digest[i]);
      EXPECT_STREQ(text, whole) << len << " " << chunk;
    }
  }
  // A million 'a's, a well-known vector that crosses many blocks.
  std::string million(1000000, 'a');
  EXPECT_EQ(md5_string(million), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, StringIsLowerCaseHex) {
  std::string s = md5_string(std::string("result_name_1"));
  ASSERT_EQ(s.size(), 32u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Md5, FileDigestTable) {
  testkit::TempDir tmp;
  std::string big(10000, 'b');
  // The length is given because the header contains NULs, at which a string built from the bare
  // literal would end.
  std::string gz_header("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  struct Case {
    std::string content;
    bool is_gzip;
    int result;
    std::string digest_of;  // the bytes whose digest is expected
    double nbytes;
  } cases[] = {
      {"abc", false, 0, "abc", 3},
      {big, false, 0, big, 10000},
      {gz_header + "abc", true, 0, "abc", 13},
      {"not gzip at all", true, ERR_BAD_FORMAT, "", 0},
      {"\x1f\x8b", true, ERR_BAD_FORMAT, "", 0},
  };
  for (const auto& c : cases) {
    std::string p = tmp.write("f", c.content);
    char out[33] = "";
    double nbytes = -1;
    // In the gzip row the digest covers only the three bytes behind the header, yet nbytes counts
    // the whole file: 10 + 3 = 13.
    EXPECT_EQ(md5_file(p.c_str(), out, nbytes, c.is_gzip), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::string(out), md5_string(c.digest_of));
      EXPECT_EQ(nbytes, c.nbytes);
    }
  }
  char out[33];
  double nbytes = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(md5_file(tmp.file("missing").c_str(), out, nbytes), ERR_FOPEN);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("md5_file: can't open "), 0u) << err;
  // It was -1 before the call, so a failed open must set the count to 0 rather than leave it
  // alone.
  EXPECT_EQ(nbytes, 0.0);
}

TEST(Md5, RandomStringsDiffer) {
  char a[33], b[33];
  ASSERT_EQ(make_random_string(a), 0);
  ASSERT_EQ(make_random_string(b), 0);
  EXPECT_EQ(strlen(a), 32u);
  EXPECT_STRNE(a, b);
}

}  // namespace
