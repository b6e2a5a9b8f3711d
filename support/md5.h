// MD5 message digests (RFC 1321), delivered as 32 lower-case hex digits.
#ifndef GK_SUPPORT_MD5_H
#define GK_SUPPORT_MD5_H

#include <stdint.h>

#include <string>

// Running state of one digest: bit count, chaining words, block buffer.
struct md5_state_s {
  uint32_t count[2];  // message length in bits, low word first
  uint32_t abcd[4];   // chaining words
  unsigned char buf[64];
};

// Streaming interface: start, feed bytes in any chunking (len <= 0 adds
// nothing), produce the 16-byte digest. Not thread-safe per state.
void md5_init(md5_state_s* pms);
void md5_append(md5_state_s* pms, const unsigned char* data, int len);
void md5_finish(md5_state_s* pms, unsigned char digest[16]);

// Digest of `len` bytes of `data` as text into `out` (33 bytes: 32 hex
// digits and a NUL). Always 0.
int md5_block(const unsigned char* data, int len, char* out);

// The same text digest as a 32-character string.
std::string md5_string(const unsigned char* data, int len);
inline std::string md5_string(const std::string& s) {
  return md5_string(reinterpret_cast<const unsigned char*>(s.data()),
                    static_cast<int>(s.size()));
}

#endif  // GK_SUPPORT_MD5_H
