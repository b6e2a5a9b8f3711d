// The roles in which a job names a file of the guest's in the shared folder
// ("shared" in the slot): the progress file, the completion and
// temporary-exit triggers, the trickle triggers, the intermediate uploads
// and the files copied in at start-up. One table row per role; the job
// reader's name refusal, the run's guest-file checks and the job checker
// all walk this table, so a new role is added in one place.
#ifndef GK_RECORDS_GUEST_FILE_ROLES_H
#define GK_RECORDS_GUEST_FILE_ROLES_H

#include <string>
#include <vector>

#include "records/vbox_job.h"

// How a role holds its names in the job description.
enum GUEST_FILE_SHAPE {
  GUEST_FILE_SINGLE,       // one name, `single`; empty: not used
  GUEST_FILE_LIST,         // a list of names, `list`, one per element
  GUEST_FILE_UPLOAD_LIST,  // the intermediate uploads, one per element
};

// What a folder part ("a/b") in a name of the role does when the job runs.
enum GUEST_FOLDER_PART {
  FOLDER_PART_WORKS,       // the file is found in the sub-folder
  FOLDER_PART_REFUSED,     // the client's upload takes a plain file name only
  FOLDER_PART_NOT_MADE,    // the copy is made without making folders, so it fails
  FOLDER_PART_IN_VARIETY,  // it becomes part of the trickle's variety
};

struct GUEST_FILE_ROLE {
  const char* element;  // its element in "vbox_job.xml"
  const char* what;     // how the log names one file of the role
  GUEST_FILE_SHAPE shape;
  std::string VBOX_JOB::*single;
  std::vector<std::string> VBOX_JOB::*list;
  // The name rule: trickle and upload names live in 256-byte buffers and so
  // hold at most 255 bytes; other names as any guest path.
  bool list_entry;
  // The file lives in the shared folder, which exists only with
  // enable_shared_directory.
  bool needs_shared;
  GUEST_FOLDER_PART folder_part;
};

// Every role: the single names first, then the lists.
extern const GUEST_FILE_ROLE kGuestFileRoles[6];

// Why the run refuses `name` as a guest file name, or null when it takes it:
// an empty, absolute or ".."-climbing name, or one too long (`list_entry`
// names at most 255 bytes; others such that "shared/" and the name fit in
// 1023 bytes).
const char* guest_name_refusal(const std::string& name, bool list_entry);

// The role whose element is `element`, or null.
const GUEST_FILE_ROLE* find_guest_file_role(const char* element);

// The names the job gives in `role`, in file order; a single role gives its
// name, or nothing when it is empty.
std::vector<std::string> guest_file_names(const VBOX_JOB& job, const GUEST_FILE_ROLE& role);

// Removes from the job every name of every role that guest_name_refusal
// refuses (a single name is cleared, a list entry dropped), calling
// `refused(role, name)` for each before it goes.
template <typename Refused>
void drop_refused_guest_names(VBOX_JOB& job, Refused refused) {
  for (const GUEST_FILE_ROLE& role : kGuestFileRoles) {
    auto drop = [&](const std::string& name) {
      if (name.empty() && role.shape == GUEST_FILE_SINGLE) return false;
      if (!guest_name_refusal(name, role.list_entry)) return false;
      refused(role, name);
      return true;
    };
    if (role.shape == GUEST_FILE_SINGLE) {
      std::string& name = job.*role.single;
      if (drop(name)) name.clear();
    } else if (role.shape == GUEST_FILE_LIST) {
      std::vector<std::string>& list = job.*role.list;
      std::vector<std::string> kept;
      for (const std::string& name : list) {
        if (!drop(name)) kept.push_back(name);
      }
      list.swap(kept);
    } else {
      std::vector<VBOX_INTERMEDIATE_UPLOAD> kept;
      for (const VBOX_INTERMEDIATE_UPLOAD& upload : job.intermediate_upload_files) {
        if (!drop(upload.file)) kept.push_back(upload);
      }
      job.intermediate_upload_files.swap(kept);
    }
  }
}

#endif  // GK_RECORDS_GUEST_FILE_ROLES_H
