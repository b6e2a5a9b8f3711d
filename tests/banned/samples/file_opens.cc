// Each line marked BAD opens a file in a way that blocks on a FIFO.
#include <fcntl.h>
#include <fstream>
#include <stdio.h>

#include "support/filesys.h"

void writes_a_record(const char* path) {
  FILE* f = fopen(path, "w");  // BAD
  int fd = ::open(path, O_WRONLY | O_CREAT, 0644);  // BAD
  fd = openat(AT_FDCWD, path, O_RDONLY);  // BAD
  fd = creat(path, 0644);  // BAD
  f = freopen(path, "a", stderr);  // BAD
  f = quarn_fopen(path, "w");  // BAD
  quarn_copy(path, "archive");  // BAD
  std::ofstream out(path);  // BAD
  if (f) fclose(f);
  if (fd >= 0) close(fd);
}

struct RECORD {
  int open(const char* path);  // a member of that name is not the call
};

int RECORD::open(const char* path) { return path ? 0 : 1; }

void members_are_other_functions(RECORD& r, RECORD* p) {
  r.open("a");
  p->open("b");
}
