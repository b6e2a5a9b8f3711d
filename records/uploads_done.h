// The record of the intermediate uploads that are finished
// ("vbox_uploads_done.txt": one line each, "<size> <modified_ns> <digest>
// <name>"), so that a restart does not upload a file again whose content has
// not changed. What a run does with it is the driver's
// (driver/guest_files.h). One thread at a time.
#ifndef GK_RECORDS_UPLOADS_DONE_H
#define GK_RECORDS_UPLOADS_DONE_H

#include <map>
#include <string>

// What identifies an upload file's content: its size, its modification time
// and its digest (md5 hex).
struct UPLOAD_MARK {
  long long size = -1;
  long long modified_ns = 0;
  std::string digest;
};

// Reads the record into `done`, by file name: lines that do not read so (cut
// short, no 32-digit digest, no name) are skipped; none when it is missing.
void read_uploads_done(std::map<std::string, UPLOAD_MARK>& done);
// Replaces the record with `done` durably (names holding a newline, which
// would not read back, are left out): true on success.
bool write_uploads_done(const std::map<std::string, UPLOAD_MARK>& done);

#endif  // GK_RECORDS_UPLOADS_DONE_H
