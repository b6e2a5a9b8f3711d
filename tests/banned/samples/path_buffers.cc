// Each line marked BAD takes a path into a buffer of fixed size.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "runtime/filenames.h"

void reads_paths(const char* name) {
  char dir[1024];
  if (!getcwd(dir, sizeof dir)) dir[0] = 0;  // BAD
  char resolved[4096];
  realpath(name, resolved);  // BAD
  char* whole = realpath(name, nullptr);  // the library allocates: sound
  free(whole);
  readlink(name, resolved, sizeof resolved);  // BAD
  char link_target[1024];
  quarn_resolve_filename(name, link_target, sizeof link_target);  // BAD
  char big[PATH_MAX];  // BAD
  big[0] = 0;
}
