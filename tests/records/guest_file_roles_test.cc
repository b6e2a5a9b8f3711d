// The table of guest-file roles: every role is an element the job reader
// takes into the member the role names, every list element of the reader
// is a role, and the name rule refuses what leaves the shared folder.
#include "records/guest_file_roles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/xml_parser.h"

namespace {

// Reads `body` inside a vbox_job root with the job reader.
int read_job(const std::string& body, VBOX_JOB& job) {
  std::string text = "<vbox_job>\n" + body + "</vbox_job>\n";
  MIOFILE mf;
  mf.init_buf_read(text.c_str());
  XML_PARSER xp(&mf);
  testing::internal::CaptureStderr();
  int r = job.parse(xp);
  testing::internal::GetCapturedStderr();
  return r;
}

TEST(GuestFileRoles, EachRoleIsReadIntoItsMember) {
  for (const GUEST_FILE_ROLE& role : kGuestFileRoles) {
    SCOPED_TRACE(role.element);
    ASSERT_NE(find_vbox_job_element(role.element), nullptr);
    EXPECT_EQ(find_guest_file_role(role.element), &role);
    VBOX_JOB job;
    std::string e = role.element;
    ASSERT_EQ(read_job("<" + e + ">a</" + e + ">\n<" + e + ">b</" + e + ">\n", job), 0);
    std::vector<std::string> expected = {"a", "b"};
    if (role.shape == GUEST_FILE_SINGLE) expected = {"b"};
    EXPECT_EQ(guest_file_names(job, role), expected);
    // No other role took the name.
    for (const GUEST_FILE_ROLE& other : kGuestFileRoles) {
      if (&other == &role) continue;
      EXPECT_TRUE(guest_file_names(job, other).empty()) << other.element;
    }
  }
}

TEST(GuestFileRoles, EveryListElementOfTheReaderIsARole) {
  for (int i = 0; i < kVboxJobElementCount; i++) {
    const VBOX_JOB_ELEMENT& e = kVboxJobElements[i];
    bool names_files = e.kind == JOB_NAME_LIST || e.kind == JOB_UPLOAD_LIST ||
                       strstr(e.name, "_file") != nullptr;
    EXPECT_EQ(find_guest_file_role(e.name) != nullptr, names_files) << e.name;
  }
}

TEST(GuestFileRoles, RefusedNamesAreDroppedFromEveryRole) {
  VBOX_JOB job;
  const std::string refused[] = {"/etc/passwd", "../up", "a/../../b", ""};
  for (const std::string& name : refused) {
    job.fraction_done_filename = job.completion_trigger_file = name;
    job.temporary_exit_trigger_file = name;
    job.copy_to_shared = {name, "kept"};
    job.trickle_trigger_files = {"kept", name};
    job.intermediate_upload_files.assign(2, VBOX_INTERMEDIATE_UPLOAD());
    job.intermediate_upload_files[1].file = "kept";
    job.intermediate_upload_files[0].file = name;
    std::vector<std::string> told;
    drop_refused_guest_names(job, [&](const GUEST_FILE_ROLE& role, const std::string& n) {
      told.push_back(std::string(role.element) + ":" + n);
    });
    SCOPED_TRACE(name);
    for (const GUEST_FILE_ROLE& role : kGuestFileRoles) {
      std::vector<std::string> left = guest_file_names(job, role);
      if (role.shape == GUEST_FILE_SINGLE) {
        EXPECT_TRUE(left.empty()) << role.element;
      } else {
        EXPECT_EQ(left, std::vector<std::string>{"kept"}) << role.element;
      }
    }
    // An empty single name is no name; an empty list entry is refused.
    EXPECT_EQ(told.size(), name.empty() ? 3u : 6u);
  }
  EXPECT_EQ(guest_name_refusal(std::string(256, 't'), true), std::string("longer than 255 bytes"));
  EXPECT_EQ(guest_name_refusal(std::string(256, 't'), false), nullptr);
  EXPECT_EQ(guest_name_refusal("a/b..c", false), nullptr);
}

}  // namespace
