/*
 * Builds image file names and turns a logical name into the name to open. The resolvers look for a
 * "<soft_link>" element in a file's first line only, fetched by read_first_line. Both
 * quarn_resolve_filename variants fall back to the logical name, while resolve_soft_link gives an
 * empty string unless the target starts with the project's prefix.
 */
#include "runtime/filenames.h"

#include <stdio.h>
#include <string.h>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/xml_util.h"

namespace {

// The first line of `path` (at most size-1 characters) into `buf`; false
// if the file cannot be opened or has no line.
bool read_first_line(const char* path, char* buf, int size) {
  FILE* f = open_foreign_stream(path, 0);  // only the first line is read
  if (!f) return false;
  char* line = fgets(buf, size, f);
  fclose(f);
  return line != nullptr;
}

}  // namespace

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos;
}

std::string disk_image_file(int vmimage_index) {
  if (vmimage_index == 0) return kDiskImageFile;
  return "vm_image_" + std::to_string(vmimage_index) + ".vdi";
}

std::string floppy_image_file(bool standalone, int slot) {
  if (standalone) return "vm_floppy.img";
  return "vm_floppy_" + std::to_string(slot) + ".img";
}

int quarn_resolve_filename(const char* logical_name, char* file_name, int len) {
  if (!logical_name || !file_name) return ERR_NULL;
  if (len < 1) return 0;
  // Stored before the file is looked at, so a missing file or one without a link still leaves a
  // usable name.
  snprintf(file_name, static_cast<size_t>(len), "%s", logical_name);
  // The system follows a symbolic link on open, so its target's content must not be searched for a
  // link element.
  if (is_symlink(logical_name)) return 0;
  char line[512];
  if (read_first_line(logical_name, line, sizeof(line)) && strstr(line, "<soft_link>")) {
    parse_str(line, "<soft_link>", file_name, len);
  }
  return 0;
}

int quarn_resolve_filename_s(const char* logical_name, std::string& file_name) {
  if (!logical_name) return ERR_NULL;
  file_name = logical_name;
  if (is_symlink(logical_name)) return 0;
  char line[512];
  if (read_first_line(logical_name, line, sizeof(line)) && strstr(line, "<soft_link>")) {
    parse_str(line, "<soft_link>", file_name);
  }
  return 0;
}

std::string resolve_soft_link(const char* project_dir, const char* file) {
  char line[1024];
  if (!project_dir || !file || !read_first_line(file, line, sizeof(line))) return "";
  char target[1024];
  if (!strstr(line, "<soft_link>") || !parse_str(line, "<soft_link>", target, sizeof(target))) {
    return "";
  }
  char prefix[1100];
  snprintf(prefix, sizeof(prefix), "../../%s/", project_dir);
  // With project_dir "abc" the prefix "../../abc/" has 10 characters, so the target
  // "../../abc/x.vdi" yields "x.vdi".
  size_t n = strlen(prefix);
  if (strncmp(target, prefix, n) != 0) return "";
  return std::string(target + n);
}
