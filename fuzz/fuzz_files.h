// Small helpers shared by the fuzz targets. Targets run in a fresh temporary
// working directory (scripts/fuzz.sh makes one), so every file they need is
// written there under a relative name.
#ifndef GK_FUZZ_FUZZ_FILES_H
#define GK_FUZZ_FUZZ_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

// Replaces `path` with the bytes given; aborts when the file cannot be
// written, since every later step would then test nothing.
inline void fuzz_write_file(const char* path, const void* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();
}

inline void fuzz_write_file(const std::string& path, const std::string& text) {
  fuzz_write_file(path.c_str(), text.data(), text.size());
}

inline bool fuzz_file_is_dir(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Splits the input at the first occurrence of `separator`: the text before
// it into `head`, the rest into `tail` (empty when there is none).
inline void fuzz_split(const uint8_t* data, size_t size, const std::string& separator,
                       std::string& head, std::string& tail) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = text.find(separator);
  if (at == std::string::npos) {
    head = text;
    tail.clear();
  } else {
    head = text.substr(0, at);
    tail = text.substr(at + separator.size());
  }
}

#endif  // GK_FUZZ_FUZZ_FILES_H
