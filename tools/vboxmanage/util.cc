/*
 * Supplies the text, file, clock, process and locking primitives that the registry and VM process
 * code build on. Records are tab-separated lines: join_fields escapes each value and split_fields
 * reverses it, so values may themselves hold tabs and line feeds. File and process helpers report
 * failure through return values or ignore it, and throw no errors of their own. Apart from files
 * on disk, the functions share no state; HomeLock alone holds a resource, the descriptor that
 * carries the lock between processes.
 */
#include "util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {

// The backslash has to be escaped too, or a value holding a literal backslash and "n" would come
// back as a line feed.
std::string escape_field(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

std::string unescape_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end has nothing to escape, so it falls through and is kept as
    // it is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splitting comes before unescaping, so an escaped tab stays inside its field. N tabs give N+1
// fields: an empty line yields one empty field, and adjacent tabs yield an empty field between
// them.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(unescape_field(
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

std::string join_fields(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '\t';
    out += escape_field(fields[i]);
  }
  return out;
}

// compare() clamps the length to what s holds, so a shorter s simply compares unequal.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test must come first: the subtraction would wrap for a suffix longer than s, and
  // compare() would throw.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

std::string lower(std::string s) {
  // tolower() is undefined for negative values other than EOF, which a plain char above 127 can
  // be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool is_number(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool glob_match(const char* p, const char* t) {
  if (*p == '\0') return *t == '\0';
  if (*p == '*') {
    // Tries the rest of the pattern at each tail of the text, the empty one included, so a
    // trailing '*' matches nothing as well. For "a*c" on "abc" it tries "bc", then "c", which
    // matches.
    for (;; ++t) {
      if (glob_match(p + 1, t)) return true;
      if (*t == '\0') return false;
    }
  }
  if (*t == '\0') return false;
  if (*p == '?' || *p == *t) return glob_match(p + 1, t + 1);
  return false;
}

bool read_file(const std::string& path, std::string& out) {
  out.clear();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

bool write_file_atomic(const std::string& path, const std::string& data) {
  // The temporary file sits in the target's own directory because rename() cannot cross file
  // systems. The process ID keeps two processes from sharing one: "/x/reg.txt" in process 42 goes
  // through "/x/.reg.txt.tmp42".
  std::string tmp = dir_name(path) + "/." + base_name(path) + ".tmp" +
                    std::to_string(static_cast<long>(getpid()));
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose() flushes buffered data and can fail itself, so it runs even after a short write and
  // its result counts.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool append_file(const std::string& path, const std::string& data) {
  // O_APPEND places each write at the current end of the file, even when another process has added
  // to it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return false;
  ssize_t n = write(fd, data.data(), data.size());
  close(fd);
  return n == static_cast<ssize_t>(data.size());
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long long file_size(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  if (is_directory(path)) return true;
  std::string parent = dir_name(path);
  // The results of creating parents and of mkdir() are ignored; the last check decides, so a
  // directory made meanwhile by another process counts as success. The parent != path test ends
  // the recursion at "/" and ".".
  if (parent != path && !parent.empty()) make_dirs(parent);
  mkdir(path.c_str(), 0755);
  return is_directory(path);
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat() does not follow symbolic links, so a link is unlinked and its target's contents stay.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (d) {
      while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::string absolute_path(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) full = std::string(cwd) + "/" + full;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root is dropped: "/a/../../b" becomes "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string dir_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

double now_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void sleep_seconds(double s) {
  if (s <= 0) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
  // nanosleep() stores the unslept time back into ts, so a signal does not shorten the total
  // sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string iso_time(double t, bool zulu) {
  time_t secs = static_cast<time_t>(t);
  // Cut to whole microseconds, then scaled, so the last three of the nine digits are zero.
  long nanos = static_cast<long>((t - static_cast<double>(secs)) * 1e6) * 1000L;
  struct tm tmv;
  gmtime_r(&secs, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld%s", tmv.tm_year + 1900,
                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, nanos,
                zulu ? "Z" : "");
  return buf;
}

std::string elapsed_stamp(double seconds) {
  if (seconds < 0) seconds = 0;
  long whole = static_cast<long>(seconds);
  long micros = static_cast<long>((seconds - static_cast<double>(whole)) * 1e6);
  char buf[48];
  // Hours are not wrapped at 24: 3725.5 gives "01:02:05.500000" and 360000 gives
  // "100:00:00.000000".
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%06ld", whole / 3600, (whole / 60) % 60,
                whole % 60, micros);
  return buf;
}

std::string new_uuid() {
  unsigned char b[16];
  bool ok = false;
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (f) {
    ok = std::fread(b, 1, sizeof b, f) == sizeof b;
    std::fclose(f);
  }
  if (!ok) {
    // Without random bytes, time and process ID seed a linear congruential generator; its higher
    // bits are used because the low ones repeat quickly.
    unsigned long seed =
        static_cast<unsigned long>(now_seconds() * 1e6) ^ static_cast<unsigned long>(getpid());
    for (unsigned char& c : b) {
      seed = seed * 1103515245UL + 12345UL;
      c = static_cast<unsigned char>(seed >> 16);
    }
  }
  // Sets the version nibble to 4 and, below, the top two variant bits to 10: 0xab becomes 0x4b,
  // 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char buf[40];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return buf;
}

bool process_alive(long pid) {
  // kill() treats zero and negative IDs as process groups, and a machine without a process records
  // 0.
  if (pid <= 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::string vbox_home() {
  const char* v = std::getenv("VBOX_USER_HOME");
  if (v && *v) return v;
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h) + "/.VirtualBox";
  return "./.VirtualBox";
}

// flock() belongs to the open file, so a second HomeLock on the same home blocks even within one
// process. End the first one's scope before calling code that locks again.
HomeLock::HomeLock(const std::string& home) {
  fd_ = open((home + "/standin.lock").c_str(), O_RDWR | O_CREAT, 0644);
  if (fd_ >= 0) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

HomeLock::~HomeLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace standin
