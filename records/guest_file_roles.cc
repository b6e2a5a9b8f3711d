/*
 * Describes as table rows how a job names guest files, and answers questions from those rows. Each
 * row's shape selects the member pointer through which guest_file_names reads the job, so one
 * function serves all the roles. guest_name_refusal judges a name by its text alone, with the
 * row's list_entry flag choosing the length limit.
 */
#include "records/guest_file_roles.h"

#include <cstring>

#include "runtime/filenames.h"

namespace {

const size_t kMaxGuestPath = 1023;  // "shared/" + name, without the NUL
const size_t kMaxListName = 255;    // trickle and upload names live in 256-byte buffers

constexpr GUEST_FILE_ROLE single(const char* element, const char* what,
                                 std::string VBOX_JOB::*member) {
  return {element, what, GUEST_FILE_SINGLE, member, nullptr, false, true, FOLDER_PART_WORKS};
}

}  // namespace

// The shape must match the pointer that is set, since guest_file_names follows it without a null
// check. A size above the number of rows would leave a null element for strcmp.
const GUEST_FILE_ROLE kGuestFileRoles[6] = {
    single("fraction_done_filename", "progress file", &VBOX_JOB::fraction_done_filename),
    single("completion_trigger_file", "completion trigger file",
           &VBOX_JOB::completion_trigger_file),
    single("temporary_exit_trigger_file", "temporary exit trigger file",
           &VBOX_JOB::temporary_exit_trigger_file),
    {"copy_to_shared", "copy_to_shared file", GUEST_FILE_LIST, nullptr, &VBOX_JOB::copy_to_shared,
     false, true, FOLDER_PART_NOT_MADE},
    {"trickle_trigger_file", "trickle trigger file", GUEST_FILE_LIST, nullptr,
     &VBOX_JOB::trickle_trigger_files, true, true, FOLDER_PART_IN_VARIETY},
    {"intermediate_upload_file", "intermediate upload file", GUEST_FILE_UPLOAD_LIST, nullptr,
     nullptr, true, true, FOLDER_PART_REFUSED},
};

const char* guest_name_refusal(const std::string& name, bool list_entry) {
  if (name.empty()) return "an empty name";
  if (name[0] == '/') return "an absolute name";
  size_t start = 0;
  // With "<=", a trailing slash yields one last empty part: "a/" ends with start at 2, still a
  // valid position for compare.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    // Whole parts are compared, so "a/..b" passes while "a/../b" is refused, although it would
    // stay inside.
    if (name.compare(start, end - start, "..") == 0) return "a \"..\" part leads out of \"shared\"";
    start = end + 1;
  }
  if (list_entry && name.size() > kMaxListName) return "longer than 255 bytes";
  // "shared/" + name, as the guest-file checks build it.
  if (sizeof(kSharedDir) + name.size() > kMaxGuestPath)
    return "too long: \"shared/\" and the name pass 1023 bytes";
  return nullptr;
}

const GUEST_FILE_ROLE* find_guest_file_role(const char* element) {
  for (const GUEST_FILE_ROLE& role : kGuestFileRoles) {
    if (element && strcmp(role.element, element) == 0) return &role;
  }
  return nullptr;
}

std::vector<std::string> guest_file_names(const VBOX_JOB& job, const GUEST_FILE_ROLE& role) {
  switch (role.shape) {
    case GUEST_FILE_SINGLE:
      if ((job.*role.single).empty()) return {};
      return {job.*role.single};
    case GUEST_FILE_LIST:
      return job.*role.list;
    // Both member pointers are null in this row; the names are gathered from the upload records
    // instead.
    case GUEST_FILE_UPLOAD_LIST: {
      std::vector<std::string> names;
      for (const VBOX_INTERMEDIATE_UPLOAD& upload : job.intermediate_upload_files) {
        names.push_back(upload.file);
      }
      return names;
    }
  }
  return {};
}
