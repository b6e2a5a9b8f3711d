// Logical file names: in the slot directory a logical name is the file
// itself (or a symbolic link to it), or a one-line link file whose
// "<soft_link>" element names the real file. Thread-safe on distinct
// buffers.
#ifndef GK_RUNTIME_FILENAMES_H
#define GK_RUNTIME_FILENAMES_H

#include <string>

// The name to open for `logical_name` into `file_name` (at most len-1
// characters): the link file's target, or else the logical name itself.
// 0, or ERR_NULL when `logical_name` (or `file_name`) is null.
int quarn_resolve_filename(const char* logical_name, char* file_name, int len);
// The same with a growable result.
int quarn_resolve_filename_s(const char* logical_name, std::string& file_name);

// For a link file `file` pointing into "../../<project_dir>/", the part of
// its target after that prefix; empty when the file cannot be read, holds
// no link or points elsewhere.
std::string resolve_soft_link(const char* project_dir, const char* file);

#endif  // GK_RUNTIME_FILENAMES_H
