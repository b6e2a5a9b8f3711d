// MD5 as defined by RFC 1321. The round functions are written out in full so
// that the compiler keeps the four chaining words in registers.
#include "support/md5.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "support/error_numbers.h"
#include "support/foreign_file.h"

namespace {

// Assembles the word low byte first, so 01 02 03 04 gives 0x04030201 on any host and `p` needs no
// alignment; md5_blocks relies on that to read the caller's data in place. Each byte is widened
// before its shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
inline uint32_t load_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void store_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// `n` must stay within 1 to 31, because a shift by 32 is undefined; the rounds pass 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Picks bits of y where x is 1 and bits of z where x is 0, without needing a NOT.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same selection with z as the selector: x where z is 1, y where it is 0.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements and evaluates `a` repeatedly, so it must not be the body of an
// unbraced if or take arguments with side effects.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);   \
  (a) = rotl((a), (s)) + (b);
// G as the sum of its two disjoint halves: the parts do not wait for each
// other, which shortens the dependency chain.
#define MD5_STEP_G(a, b, c, d, x, t, s) \
  (a) += (x) + (t) + ((c) & ~(d));      \
  (a) += ((b) & (d));                   \
  (a) = rotl((a), (s)) + (b);

// The first round: F, message words in order.
inline void md5_round1(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t X[16]) {
  // Each step changes only the word named first, and the next step reads it, so the order is
  // fixed. The roles turn a, d, c, b and are back in place after 16 steps, which lets the next
  // round start from the same arguments.
  MD5_STEP(MD5_F, a, b, c, d, X[0], 0xd76aa478, 7)
  MD5_STEP(MD5_F, d, a, b, c, X[1], 0xe8c7b756, 12)
  MD5_STEP(MD5_F, c, d, a, b, X[2], 0x242070db, 17)
  MD5_STEP(MD5_F, b, c, d, a, X[3], 0xc1bdceee, 22)
  MD5_STEP(MD5_F, a, b, c, d, X[4], 0xf57c0faf, 7)
  MD5_STEP(MD5_F, d, a, b, c, X[5], 0x4787c62a, 12)
  MD5_STEP(MD5_F, c, d, a, b, X[6], 0xa8304613, 17)
  MD5_STEP(MD5_F, b, c, d, a, X[7], 0xfd469501, 22)
  MD5_STEP(MD5_F, a, b, c, d, X[8], 0x698098d8, 7)
  MD5_STEP(MD5_F, d, a, b, c, X[9], 0x8b44f7af, 12)
  MD5_STEP(MD5_F, c, d, a, b, X[10], 0xffff5bb1, 17)
  MD5_STEP(MD5_F, b, c, d, a, X[11], 0x895cd7be, 22)
  MD5_STEP(MD5_F, a, b, c, d, X[12], 0x6b901122, 7)
  MD5_STEP(MD5_F, d, a, b, c, X[13], 0xfd987193, 12)
  MD5_STEP(MD5_F, c, d, a, b, X[14], 0xa679438e, 17)
  MD5_STEP(MD5_F, b, c, d, a, X[15], 0x49b40821, 22)
}

// The second round: G, words 5i+1 modulo 16.
inline void md5_round2(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t X[16]) {
  // The fourth step has i = 3: 5 * 3 + 1 = 16, which wraps to X[0].
  MD5_STEP_G(a, b, c, d, X[1], 0xf61e2562, 5)
  MD5_STEP_G(d, a, b, c, X[6], 0xc040b340, 9)
  MD5_STEP_G(c, d, a, b, X[11], 0x265e5a51, 14)
  MD5_STEP_G(b, c, d, a, X[0], 0xe9b6c7aa, 20)
  MD5_STEP_G(a, b, c, d, X[5], 0xd62f105d, 5)
  MD5_STEP_G(d, a, b, c, X[10], 0x02441453, 9)
  MD5_STEP_G(c, d, a, b, X[15], 0xd8a1e681, 14)
  MD5_STEP_G(b, c, d, a, X[4], 0xe7d3fbc8, 20)
  MD5_STEP_G(a, b, c, d, X[9], 0x21e1cde6, 5)
  MD5_STEP_G(d, a, b, c, X[14], 0xc33707d6, 9)
  MD5_STEP_G(c, d, a, b, X[3], 0xf4d50d87, 14)
  MD5_STEP_G(b, c, d, a, X[8], 0x455a14ed, 20)
  MD5_STEP_G(a, b, c, d, X[13], 0xa9e3e905, 5)
  MD5_STEP_G(d, a, b, c, X[2], 0xfcefa3f8, 9)
  MD5_STEP_G(c, d, a, b, X[7], 0x676f02d9, 14)
  MD5_STEP_G(b, c, d, a, X[12], 0x8d2a4c8a, 20)
}

// The third round: H, words 3i+5 modulo 16.
inline void md5_round3(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t X[16]) {
  // The fifth step has i = 4: 3 * 4 + 5 = 17, which wraps to X[1].
  MD5_STEP(MD5_H, a, b, c, d, X[5], 0xfffa3942, 4)
  MD5_STEP(MD5_H, d, a, b, c, X[8], 0x8771f681, 11)
  MD5_STEP(MD5_H, c, d, a, b, X[11], 0x6d9d6122, 16)
  MD5_STEP(MD5_H, b, c, d, a, X[14], 0xfde5380c, 23)
  MD5_STEP(MD5_H, a, b, c, d, X[1], 0xa4beea44, 4)
  MD5_STEP(MD5_H, d, a, b, c, X[4], 0x4bdecfa9, 11)
  MD5_STEP(MD5_H, c, d, a, b, X[7], 0xf6bb4b60, 16)
  MD5_STEP(MD5_H, b, c, d, a, X[10], 0xbebfbc70, 23)
  MD5_STEP(MD5_H, a, b, c, d, X[13], 0x289b7ec6, 4)
  MD5_STEP(MD5_H, d, a, b, c, X[0], 0xeaa127fa, 11)
  MD5_STEP(MD5_H, c, d, a, b, X[3], 0xd4ef3085, 16)
  MD5_STEP(MD5_H, b, c, d, a, X[6], 0x04881d05, 23)
  MD5_STEP(MD5_H, a, b, c, d, X[9], 0xd9d4d039, 4)
  MD5_STEP(MD5_H, d, a, b, c, X[12], 0xe6db99e5, 11)
  MD5_STEP(MD5_H, c, d, a, b, X[15], 0x1fa27cf8, 16)
  MD5_STEP(MD5_H, b, c, d, a, X[2], 0xc4ac5665, 23)
}

// The fourth round: I, words 7i modulo 16.
inline void md5_round4(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t X[16]) {
  // The fourth step has i = 3: 7 * 3 = 21, which wraps to X[5].
  MD5_STEP(MD5_I, a, b, c, d, X[0], 0xf4292244, 6)
  MD5_STEP(MD5_I, d, a, b, c, X[7], 0x432aff97, 10)
  MD5_STEP(MD5_I, c, d, a, b, X[14], 0xab9423a7, 15)
  MD5_STEP(MD5_I, b, c, d, a, X[5], 0xfc93a039, 21)
  MD5_STEP(MD5_I, a, b, c, d, X[12], 0x655b59c3, 6)
  MD5_STEP(MD5_I, d, a, b, c, X[3], 0x8f0ccc92, 10)
  MD5_STEP(MD5_I, c, d, a, b, X[10], 0xffeff47d, 15)
  MD5_STEP(MD5_I, b, c, d, a, X[1], 0x85845dd1, 21)
  MD5_STEP(MD5_I, a, b, c, d, X[8], 0x6fa87e4f, 6)
  MD5_STEP(MD5_I, d, a, b, c, X[15], 0xfe2ce6e0, 10)
  MD5_STEP(MD5_I, c, d, a, b, X[6], 0xa3014314, 15)
  MD5_STEP(MD5_I, b, c, d, a, X[13], 0x4e0811a1, 21)
  MD5_STEP(MD5_I, a, b, c, d, X[4], 0xf7537e82, 6)
  MD5_STEP(MD5_I, d, a, b, c, X[11], 0xbd3af235, 10)
  MD5_STEP(MD5_I, c, d, a, b, X[2], 0x2ad7d2bb, 15)
  MD5_STEP(MD5_I, b, c, d, a, X[9], 0xeb86d391, 21)
}

// Processes `nblocks` consecutive 64-byte blocks.
void md5_blocks(uint32_t abcd[4], const unsigned char* p, size_t nblocks) {
  // The chaining words live in locals and go back to `abcd` after the last block; with `nblocks` 0
  // they return unchanged and `p` is not read.
  uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
  for (; nblocks > 0; nblocks--, p += 64) {
    uint32_t X[16];
    for (int i = 0; i < 16; i++) X[i] = load_le32(p + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;
    md5_round1(a, b, c, d, X);
    md5_round2(a, b, c, d, X);
    md5_round3(a, b, c, d, X);
    md5_round4(a, b, c, d, X);
    // Adds the values from before the block, modulo 2^32; the sums are the chaining input of the
    // next block.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  abcd[0] = a;
  abcd[1] = b;
  abcd[2] = c;
  abcd[3] = d;
}

#undef MD5_STEP
#undef MD5_STEP_G
#undef MD5_I
#undef MD5_H
#undef MD5_G
#undef MD5_F

// The high half of each byte comes first, so 0xa7 becomes "a7". `out` must hold 33 bytes.
void digest_to_text(const unsigned char digest[16], char* out) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

}  // namespace

void md5_text(const unsigned char digest[16], char* out) { digest_to_text(digest, out); }

// `buf` can stay unset: a zero count means offset 0, so md5_append fills it before any of it is
// hashed.
void md5_init(md5_state_s* pms) {
  pms->count[0] = pms->count[1] = 0;
  pms->abcd[0] = 0x67452301;
  pms->abcd[1] = 0xefcdab89;
  pms->abcd[2] = 0x98badcfe;
  pms->abcd[3] = 0x10325476;
}

// Tops up a partly filled `buf` first, hashes whole blocks directly from `data`, and keeps the
// remainder in `buf` for the next call.
void md5_append(md5_state_s* pms, const unsigned char* data, int len) {
  if (len <= 0 || !data) return;
  size_t n = static_cast<size_t>(len);
  // Bytes already waiting in `buf`. This must be taken before the count is advanced; the low word
  // suffices because 2^32 bits is a whole number of blocks.
  size_t offset = (pms->count[0] >> 3) & 63;
  uint32_t nbits = static_cast<uint32_t>(n << 3);
  // The bits that `n << 3` loses in the low word: a length of 2^29 bytes gives `nbits` 0 and adds
  // 1 here.
  pms->count[1] += static_cast<uint32_t>(n >> 29);
  pms->count[0] += nbits;
  // An unsigned sum smaller than what was added has wrapped, so carry into the high word.
  if (pms->count[0] < nbits) pms->count[1]++;

  if (offset) {
    // With offset 60 and n 10, 4 bytes complete the block and 6 are left for the code below.
    size_t copy = offset + n > 64 ? 64 - offset : n;
    memcpy(pms->buf + offset, data, copy);
    if (offset + copy < 64) return;
    md5_blocks(pms->abcd, pms->buf, 1);
    data += copy;
    n -= copy;
  }
  md5_blocks(pms->abcd, data, n / 64);
  data += n & ~static_cast<size_t>(63);
  n &= 63;
  if (n) memcpy(pms->buf, data, n);
}

// Padding goes through md5_append and changes the state, so call md5_init before using it for
// another message.
void md5_finish(md5_state_s* pms, unsigned char digest[16]) {
  static const unsigned char pad[64] = {0x80};
  unsigned char length[8];
  // The length is saved before padding, because md5_append counts the padding too.
  store_le32(length, pms->count[0]);
  store_le32(length + 4, pms->count[1]);
  // Pad to 56 bytes mod 64, then append the bit length.
  int used = static_cast<int>((pms->count[0] >> 3) & 63);
  // Gives 1 to 64 bytes: 1 when `used` is 55, but 64 when it is 56, as the length no longer fits
  // in that block.
  md5_append(pms, pad, ((55 - used) & 63) + 1);
  // These 8 bytes complete the final block, so it is hashed before `abcd` is read out.
  md5_append(pms, length, 8);
  for (int i = 0; i < 4; i++) store_le32(digest + 4 * i, pms->abcd[i]);
}

// Null `data` or a `len` of 0 or less yields the digest of the empty message.
int md5_block(const unsigned char* data, int len, char* out) {
  md5_state_s state;
  unsigned char digest[16];
  md5_init(&state);
  md5_append(&state, data, len);
  md5_finish(&state, digest);
  digest_to_text(digest, out);
  return 0;
}

std::string md5_string(const unsigned char* data, int len) {
  char out[33];
  md5_block(data, len, out);
  return std::string(out);
}

// `out` is written only on success. `nbytes` restarts at 0 and, with `is_gzip`, includes the 10
// header bytes.
int md5_file(const char* path, char* out, double& nbytes, bool is_gzip) {
  nbytes = 0;
  // Without blocking, and only a regular file.
  int fd = -1;
  off_t size = 0;
  FILE* f = nullptr;
  if (open_regular_at(AT_FDCWD, path, 0, 0, fd, size) == FOREIGN_REGULAR) {
    f = fdopen(fd, "rb");
    // A successful fdopen hands the descriptor to `f`, and fclose releases it; after a failure it
    // must be closed here.
    if (!f) close(fd);
  }
  if (!f) {
    fprintf(stderr, "md5_file: can't open %s\n", path);
    perror("md5_file");
    return ERR_FOPEN;
  }
  unsigned char buf[4096];
  if (is_gzip) {
    // Reading the header moves the stream past it, so the loop hashes from the eleventh byte on,
    // still compressed.
    size_t n = fread(buf, 1, 10, f);
    if (n != 10 || buf[0] != 0x1f || buf[1] != 0x8b || buf[2] != 0x08) {
      fclose(f);
      return ERR_BAD_FORMAT;
    }
    nbytes += 10;
  }
  md5_state_s state;
  md5_init(&state);
  for (;;) {
    size_t n = fread(buf, 1, sizeof(buf), f);
    if (n == 0) break;
    nbytes += static_cast<double>(n);
    md5_append(&state, buf, static_cast<int>(n));
  }
  unsigned char digest[16];
  md5_finish(&state, digest);
  digest_to_text(digest, out);
  fclose(f);
  return 0;
}

int make_random_string(char* out) {
  FILE* f = fopen("/dev/random", "r");
  if (!f) return -1;
  unsigned char bytes[32];
  size_t n = fread(bytes, 1, sizeof(bytes), f);
  fclose(f);
  // A short read is refused, so the text never rests on fewer than 32 bytes; `out` is then
  // untouched.
  if (n != sizeof(bytes)) return -1;
  return md5_block(bytes, sizeof(bytes), out);
}
