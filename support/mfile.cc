#include "support/mfile.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "support/error_numbers.h"
#include "support/foreign_file.h"
#include "support/platform.h"

namespace {
const int kInitialSize = 65536;
const int kFormatBufferSize = 100000;
}  // namespace

MFILE::MFILE()
    : content(static_cast<char*>(malloc(kInitialSize))), content_len(0), target_file(nullptr) {
  if (content) content[0] = '\0';
}

MFILE::~MFILE() { free(content); }

int MFILE::open(const char* path, const char* mode) {
  // Without blocking, and only a regular file (a FIFO in its place is refused).
  target_file = open_regular_for_writing(path, strchr(mode, 'a') != nullptr);
  if (!target_file) return ERR_FOPEN;
  if (!content) {
    content = static_cast<char*>(malloc(kInitialSize));
    if (!content) {
      fprintf(stderr, "ERROR: malloc() failed in MFILE::open()\n");
      fclose(target_file);
      target_file = nullptr;
      return ERR_MALLOC;
    }
    content[0] = '\0';
    content_len = 0;
  }
  return 0;
}

// Grows the content by `n` bytes copied from `p`; on failure the content
// stays as it was and the next flush() knows that part of it is missing.
bool MFILE::append(const char* p, size_t n, const char* what) {
  if (!grow(p, n)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::%s(); len %d n %lu\n", what, content_len,
            static_cast<unsigned long>(n));
    append_failed = true;
    return false;
  }
  return true;
}

// The content grown by `n` bytes from `p`, kept NUL-terminated.
bool MFILE::grow(const char* p, size_t n) {
  // Keeps the length plus its NUL within an int; subtracting avoids overflow in the test itself.
  // With content_len 10 the largest n is 2147483636, which makes need 2147483647.
  if (n > static_cast<size_t>(INT_MAX - 1 - content_len)) return false;
  size_t need = static_cast<size_t>(content_len) + n + 1;
  char* grown;
  if (content) {
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated and still owned by content.
    grown = static_cast<char*>(realloc(content, need));
  } else {
    grown = static_cast<char*>(malloc(
        need > static_cast<size_t>(kInitialSize) ? need : static_cast<size_t>(kInitialSize)));
  }
  if (!grown) return false;
  content = grown;
  if (n) memcpy(content + content_len, p, n);
  content_len += static_cast<int>(n);
  content[content_len] = '\0';
  return true;
}

int MFILE::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  return n;
}

int MFILE::vprintf(const char* format, va_list args) {
  char buf[kFormatBufferSize];
  int k = vsnprintf(buf, sizeof(buf), format, args);
  // vsnprintf returns the length the full text would have had, so 99999 still fits with its NUL
  // and 100000 means truncation.
  if (k < 0 || k >= kFormatBufferSize) {
    fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
    fprintf(stderr, "ERROR: format: %s\n", format);
    fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, kFormatBufferSize);
    return -1;
  }
  return append(buf, strlen(buf), "vprintf") ? k : -1;
}

size_t MFILE::write(const void* p, size_t size, size_t nitems) {
  // A product that does not fit size_t can never be allocated.
  size_t n =
      (size && nitems > static_cast<size_t>(-1) / size) ? static_cast<size_t>(-1) : size * nitems;
  return append(static_cast<const char*>(p), n, "write") ? nitems : 0;
}

int MFILE::_putchar(char c) {
  return append(&c, 1, "_putchar") ? c : EOF;
}

int MFILE::puts(const char* s) {
  size_t n = strlen(s);
  return append(s, n, "puts") ? static_cast<int>(n) : -1;
}

int MFILE::flush() {
  if (append_failed) {
    // Part of the content is missing: writing the rest would leave a file
    // that reads as whole and is not.
    append_failed = false;
    content_len = 0;
    if (content) content[0] = '\0';
    return ERR_MALLOC;
  }
  if (!target_file) {
    int had = content_len;
    content_len = 0;
    if (content) content[0] = '\0';
    return had ? ERR_FWRITE : 0;
  }
  size_t n = content_len > 0 ? fwrite(content, 1, content_len, target_file) : 0;
  bool short_write = n != static_cast<size_t>(content_len);
  content_len = 0;
  if (content) content[0] = '\0';
  if (short_write) return ERR_FWRITE;
  if (fflush(target_file) != 0) return ERR_FFLUSH;
  // fflush must come first: it moves stdio's buffer to the kernel, and the sync only covers what
  // is already there.
  if (platform::sync_fd(fileno(target_file)) != 0) return ERR_FSYNC;
  return 0;
}

int MFILE::close() {
  int retval = 0;
  if (target_file) {
    retval = flush();
    // The first failure wins: an fclose error is reported only when flush() succeeded.
    if (fclose(target_file) != 0 && retval == 0) retval = ERR_FWRITE;
    target_file = nullptr;
  }
  free(content);
  content = nullptr;
  content_len = 0;
  return retval;
}

long MFILE::tell() const { return target_file ? ftell(target_file) : -1; }

void MFILE::get_buf(char*& b, int& l) {
  b = content;
  l = content_len;
  // Dropping the pointer keeps the destructor from freeing memory the caller now owns.
  content = nullptr;
  content_len = 0;
}
