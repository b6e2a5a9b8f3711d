// An output file whose whole content is collected in memory and written in
// one piece at flush() or close().
#ifndef GK_SUPPORT_MFILE_H
#define GK_SUPPORT_MFILE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

// Not thread-safe: one user at a time. An append whose memory cannot be had
// (or that would pass 2 GiB) appends nothing and writes a line to standard
// error; the content is then incomplete, so the next flush() writes none of
// it and reports ERR_MALLOC. The process never ends here: how a failed write
// ends the job is the caller's decision.
class MFILE {
 public:
  MFILE();   // allocates a 65,536-byte empty buffer
  ~MFILE();  // frees the buffer; writes and closes nothing
  MFILE(const MFILE&) = delete;
  MFILE& operator=(const MFILE&) = delete;

  // Opens the target for writing (appended to with an "a" mode, else emptied)
  // through open_regular_for_writing: 0, or ERR_FOPEN.
  int open(const char* path, const char* mode);
  // Appends formatted text; returns the formatted length, or -1 (nothing
  // appended, an error printed) when it reaches 100,000 bytes or fails.
  int printf(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  int vprintf(const char* format, va_list args);
  // Appends size * nitems bytes; returns nitems, or 0 when it fails.
  size_t write(const void* p, size_t size, size_t nitems);
  // Appends one byte; returns it, or EOF when it fails.
  int _putchar(char c);
  // Appends `s` without a newline; returns its length, or -1 when it fails.
  int puts(const char* s);
  // Writes the collected bytes with one fwrite, then empties the content
  // whatever happened, then fflush and syncs to disk: 0, ERR_FWRITE,
  // ERR_FFLUSH or ERR_FSYNC. Without an open file the content is dropped and
  // the result is ERR_FWRITE if there was any (0 if there was none). After a
  // failed append since the last flush nothing is written: ERR_MALLOC.
  int flush();
  // flush() and fclose() if a file is open, then frees the buffer. Returns
  // the flush result or 0.
  int close();
  // ftell of the target, or -1 without one.
  long tell() const;
  // Hands over the buffer (the caller frees it with free()); the MFILE then
  // holds no buffer and no content. `b` may be null when none was held.
  void get_buf(char*& b, int& l);

  char* content;
  int content_len;
  FILE* target_file;

 private:
  // Appends, or logs `what` failing and remembers the failure.
  bool append(const char* p, size_t n, const char* what);
  // Appends; false, with nothing changed, when the memory cannot be had.
  bool grow(const char* p, size_t n);
  bool append_failed = false;
};

#endif  // GK_SUPPORT_MFILE_H
