// Small helpers of the VBoxManage stand-in: text escapes, files, clocks, UUIDs and the
// home-directory lock. Self-contained (standard library and POSIX only).
#ifndef GK_TOOLS_VBOXMANAGE_UTIL_H
#define GK_TOOLS_VBOXMANAGE_UTIL_H

#include <string>
#include <vector>

namespace standin {

// Escapes backslash, line feed and tab as \\, \n and \t so a value fits on one field.
std::string escape_field(const std::string& s);
// Inverse of escape_field; unknown escapes keep the escaped character.
std::string unescape_field(const std::string& s);
// Splits at tab characters (fields are unescaped).
std::vector<std::string> split_fields(const std::string& line);
// Joins escaped fields with tabs.
std::string join_fields(const std::vector<std::string>& fields);

bool starts_with(const std::string& s, const std::string& prefix);
bool ends_with(const std::string& s, const std::string& suffix);
bool contains(const std::string& s, const std::string& part);
std::string lower(std::string s);
std::string trim(const std::string& s);
// True when s is a non-empty run of decimal digits.
bool is_number(const std::string& s);
// Shell-like glob match with '*' and '?'.
bool glob_match(const char* pattern, const char* text);

// Whole file into out; false when it cannot be opened (out is then empty).
bool read_file(const std::string& path, std::string& out);
// Writes the file through a temporary name and rename(); false on any failure.
bool write_file_atomic(const std::string& path, const std::string& data);
bool append_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
long long file_size(const std::string& path);  // -1 when missing
// Creates the directory and its parents; true when it exists afterwards.
bool make_dirs(const std::string& path);
// Removes a directory tree (files and folders below it); errors are ignored.
void remove_tree(const std::string& path);
// Absolute, lexically normalised form of a path (relative paths are taken from the cwd).
std::string absolute_path(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);

double now_seconds();  // wall clock, seconds since the epoch
void sleep_seconds(double s);
// "YYYY-MM-DDTHH:MM:SS.fffffffff" in UTC, with or without a trailing "Z".
std::string iso_time(double t, bool zulu);
// "HH:MM:SS.ffffff" of a duration in seconds (the VM log's line stamp).
std::string elapsed_stamp(double seconds);

// A random version-4 UUID in lower case.
std::string new_uuid();
// Whether a process with this ID exists (signal 0 probe; EPERM counts as existing).
bool process_alive(long pid);

// The VirtualBox home: $VBOX_USER_HOME, else $HOME/.VirtualBox, else "./.VirtualBox".
std::string vbox_home();

// Exclusive flock on <home>/standin.lock for the object's lifetime. Blocks until acquired.
class HomeLock {
 public:
  explicit HomeLock(const std::string& home);
  ~HomeLock();
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

 private:
  int fd_;
};

}  // namespace standin

#endif
