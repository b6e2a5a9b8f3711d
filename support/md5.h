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
// A digest as text into `out` (33 bytes: 32 hex digits and a NUL).
void md5_text(const unsigned char digest[16], char* out);

// Digest of `len` bytes of `data` as text into `out` (33 bytes: 32 hex
// digits and a NUL). Always 0.
int md5_block(const unsigned char* data, int len, char* out);

// Text digest of a file's bytes into `out` (33 bytes); `nbytes` = bytes read.
// With `is_gzip` the 10-byte gzip member header is checked and counted but not
// hashed. 0; ERR_FOPEN (with a message on standard error); ERR_BAD_FORMAT.
int md5_file(const char* path, char* out, double& nbytes, bool is_gzip = false);

// 32 hex digits made from 32 bytes of /dev/random into `out` (33 bytes).
// 0, or -1 when the device cannot be opened or read.
int make_random_string(char* out);

// The same text digest as a 32-character string.
std::string md5_string(const unsigned char* data, int len);
inline std::string md5_string(const std::string& s) {
  return md5_string(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

#endif  // GK_SUPPORT_MD5_H
