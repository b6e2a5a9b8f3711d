/*
 * Takes one reading of a live process by parsing text files under /proc. The stat line comes first
 * and decides success: without its four CPU fields the call fails. The per-thread run times and
 * the memory figures are added after it and stay 0 where their files cannot be read. The files are
 * read one after another, so the figures come from slightly different moments.
 */
#include "proc_sample.h"

#include <dirent.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

double wall_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

bool sample_process(pid_t pid, ProcSample& out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[1024];
  bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!got) return false;
  // The command name in parentheses may hold blanks; the fields follow the
  // last closing parenthesis: state (3), ..., utime (14) .. cstime (17).
  const char* p = strrchr(line, ')');
  if (!p) return false;
  // v[0] to v[3] take fields 14 to 17: utime, stime, cutime and cstime.
  unsigned long long v[15] = {0};
  int field = 3;
  char* rest = const_cast<char*>(p + 2);
  char* save = nullptr;
  for (char* tok = strtok_r(rest, " ", &save); tok && field <= 17;
       tok = strtok_r(nullptr, " ", &save), field++) {
    if (field >= 14) v[field - 14] = strtoull(tok, nullptr, 10);
  }
  // Reading field 17 leaves the counter at 18, so a smaller value means the line ended early.
  if (field <= 17) return false;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcSample s;
  s.when = wall_seconds();
  // At 100 ticks a second, 150 user and 50 system ticks give 2.0 s.
  s.own_cpu = static_cast<double>(v[0] + v[1]) / tick;
  s.children_cpu = static_cast<double>(v[2] + v[3]) / tick;

  // The scheduler's run time of every thread, which unlike utime and stime
  // is not rounded to clock ticks.
  snprintf(path, sizeof path, "/proc/%ld/task", static_cast<long>(pid));
  if (DIR* d = opendir(path)) {
    while (struct dirent* de = readdir(d)) {
      if (de->d_name[0] == '.') continue;
      char stat_path[384];
      snprintf(stat_path, sizeof stat_path, "%s/%s/schedstat", path, de->d_name);
      // A thread can end between the listing and this open; it is then left out of the sum.
      if (FILE* t = fopen(stat_path, "r")) {
        unsigned long long ns = 0;
        if (fscanf(t, "%llu", &ns) == 1) {
          s.own_run += static_cast<double>(ns) / 1e9;
          if (strtol(de->d_name, nullptr, 10) == static_cast<long>(pid))
            s.main_run += static_cast<double>(ns) / 1e9;
        }
        fclose(t);
      }
    }
    closedir(d);
  }

  snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
  f = fopen(path, "r");
  if (f) {
    while (fgets(line, sizeof line, f)) {
      if (strncmp(line, "VmHWM:", 6) == 0) s.peak_rss_kb = strtol(line + 6, nullptr, 10);
      if (strncmp(line, "RssAnon:", 8) == 0) s.anon_rss_kb = strtol(line + 8, nullptr, 10);
    }
    fclose(f);
  }
  out = s;
  return true;
}
