// Finding VirtualBox, its version, the host's readiness and the installation
// queries, against the stand-in and real VirtualBox answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hypervisor/vboxmanage.h"
#include "runtime/quarn_api.h"
#include "standin_handle.h"
#include "support/error_numbers.h"
#include "support/platform.h"

namespace {

// The path ends in a slash, so a sample's bare file name can be appended to it directly.
const std::string SAMPLES = std::string(GK_SAMPLES_DIR) + "/vbox/";

class DiscoveryTest : public StandinHandleTest {
 protected:
  // Makes the stand-in answer `command_words` with the file's text.
  std::string answer_with(const std::string& file, const std::string& command_words) const {
    // The closing newline makes the result a complete configuration line, so a case can join it to
    // others.
    return "fault * output " + file + " -- " + command_words + "\n";
  }
  // The file lands under the test's own root, and the returned path goes straight into a
  // configuration line. Reusing a name within one test would replace the earlier file while
  // another case may still refer to it.
  std::string text_file(const char* name, const std::string& text) const {
    return StandinEnv::write(env.root() + "/" + name, text);
  }
};

// An answer without a usable version still returns 0 and gives "Unknown", so callers cannot take a
// zero result as proof that a version was found. Text after the number is dropped:
// "4.2.0_OSEr43316" gives "4.2.0".
TEST_F(DiscoveryTest, VersionIsReadFromTheFirstVersionLine) {
  struct Case {
    std::string conf;
    const char* raw;
  } cases[] = {
      {"version 4.3.12r93733\n", "4.3.12"},
      {"version 4.2.0_OSEr43316\n", "4.2.0"},
      {"version_warning vboxdrv\nversion 6.1.50r161033\n", "6.1.50"},
      {answer_with(SAMPLES + "version-with-vboxdrv-warning-6.0.12-ubuntu1804-3.txt", "--version"),
       "6.0.12"},
      {answer_with(SAMPLES + "version-7.2.20-1.txt", "--version"), "7.2.20"},
      {answer_with(SAMPLES + "version-4.3.14-1.txt", "--version"), "4.3.14"},
      {"version garbage\n", "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    env.configure(c.conf);
    std::string raw, display;
    EXPECT_EQ(vm.get_version_information(raw, display), 0);
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(display, std::string("VirtualBox VboxManage Interface (Version: ") + c.raw + ")");
  }
  // The replayed text keeps the command template's trailing blank, so the comparison must have it
  // too.
  EXPECT_EQ(env.replay().back(), "VBoxManage -q --version ");
}

TEST_F(DiscoveryTest, FailingVersionCommandLeavesTheStringsAndStopsInitialize) {
  env.configure("fault * code 0x80bb0001 -- --version\n");
  std::string raw = "old", display = "old";
  testing::internal::CaptureStderr();
  // The code does not fit a signed int as written. The cast turns it into the negative value that
  // the method returns.
  EXPECT_EQ(vm.get_version_information(raw, display), static_cast<int>(0x80BB0001u));
  EXPECT_EQ(raw, "old");
  EXPECT_EQ(display, "old");
  // Counted before initialize() runs below, because that call fails on the same command and may
  // add waits of its own.
  EXPECT_EQ(waits.size(), 5u);  // retried: retry_failures is on

  // The image is configured and does exist, so the empty path checked at the end shows that
  // initialize() stopped at the version, not that there was nothing to find.
  env.configure(
      "fault * code 0x80bb0001 -- --version\n"
      "guest_additions " +
      text_file("ga.iso", "") + "\n");
  EXPECT_EQ(vm.initialize(), static_cast<int>(0x80BB0001u));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(vm.virtualbox_guest_additions(), "");  // not asked after a failure
}

TEST_F(DiscoveryTest, InitializeFindsHomeVersionAndGuestAdditions) {
  const std::string iso = text_file("VBoxGuestAdditions.iso", "iso");
  env.configure("version 5.2.44r139111\nguest_additions " + iso + "\n");
  // Copied into a string before initialize() changes PATH, since the pointer from getenv() may not
  // survive that change.
  const std::string old_path = getenv("PATH");
  EXPECT_EQ(vm.initialize(), 0);
  EXPECT_EQ(vm.virtualbox_home_directory(), env.vbox_home());
  EXPECT_EQ(vm.virtualbox_version_raw(), "5.2.44");
  EXPECT_EQ(vm.virtualbox_guest_additions(), iso);
  // The scratch path is the project directory plus "/scratch", so an empty project directory
  // leaves just that suffix.
  EXPECT_EQ(vm.virtualbox_scratch_directory(), "/scratch");  // no project dir

  // initialize() looks at the real host, so the expectation depends on what is installed there.
  // The second test overwrites the first instead of adding to it: with both programs present, only
  // "/usr/bin/" goes in front.
  std::string expected_path = old_path;
  if (std::filesystem::exists("/usr/local/bin/VBoxManage")) {
    expected_path = "/usr/local/bin/:" + old_path;
  }
  if (std::filesystem::exists("/usr/bin/VBoxManage")) {
    expected_path = "/usr/bin/:" + old_path;
  }
  EXPECT_EQ(getenv("PATH"), expected_path);
}

// Without VBOX_USER_HOME the service's log is looked for where VirtualBox
// keeps it: an older installation's "~/.VirtualBox" while it exists, else the
// platform's own folder.
TEST_F(DiscoveryTest, InitializeFindsTheVirtualBoxHomeWithoutVboxUserHome) {
  unsetenv("VBOX_USER_HOME");
  setenv("VBOXSTANDIN_CONF", (env.vbox_home() + "/standin.conf").c_str(), 1);
  const std::string user = env.root() + "/user";
  // HOME moves inside the test's root, which also keeps the remove_all() below away from the real
  // home directory.
  setenv("HOME", user.c_str(), 1);
  struct Case {
    bool legacy;  // "~/.VirtualBox" exists
    std::string expected;
  } cases[] = {
      {false, platform::default_virtualbox_home(user)},
      {true, user + "/.VirtualBox"},
  };
  // If both cases expected the same folder, the loop could not tell which rule had chosen it.
  EXPECT_NE(cases[0].expected, cases[1].expected);
  for (const Case& c : cases) {
    // Starting from an empty home clears what the previous case's run created, so that `legacy`
    // alone decides whether the older folder exists.
    std::filesystem::remove_all(user);
    std::filesystem::create_directories(user);
    if (c.legacy) std::filesystem::create_directories(user + "/.VirtualBox");
    // The stand-in makes its home when it runs; the choice comes first.
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory(), c.expected);
  }
}

// Takes the two "program exists here" answers as arguments, so each combination can be checked
// whatever the host has installed. The result says whether PATH should be set at all; it is false
// only for an unset PATH with no folder to add.
TEST(VirtualBoxSearchPath, InstallFolderGoesInFront) {
  struct Case {
    const char* old_path;
    bool local_bin, usr_bin;
    bool set;
    const char* path;
  } cases[] = {
      {"/bin", true, false, true, "/usr/local/bin/:/bin"},
      {"/bin", true, true, true, "/usr/bin/:/bin"},  // only /usr/bin goes in
      {"/bin", false, true, true, "/usr/bin/:/bin"},
      {"/bin", false, false, true, "/bin"},
      {nullptr, false, false, false, ""},
      // No empty entry (the current directory) is added.
      {nullptr, true, false, true, "/usr/local/bin/"},
      {"", false, true, true, "/usr/bin/"},
  };
  for (const Case& c : cases) {
    std::string path = "x";
    EXPECT_EQ(vboxmanage::virtualbox_search_path(c.old_path, c.local_bin, c.usr_bin, path), c.set);
    // When the result is false the content of `path` is left unchecked, so callers should not rely
    // on it.
    if (c.set) {
      EXPECT_EQ(path, c.path) << (c.old_path ? c.old_path : "(unset)");
    }
  }
}

TEST_F(DiscoveryTest, SandboxMovesTheVirtualBoxHomeBesideTheProjects) {
  const std::string project = env.root() + "/projects/example";
  // The directory must exist before initialize(), because the expected home goes through
  // "project/..", which the system can resolve only if the project folder is there.
  std::filesystem::create_directories(project);
  snprintf(aid.project_dir, sizeof aid.project_dir, "%s", project.c_str());
  aid.using_sandbox = true;
  testing::internal::CaptureStderr();
  // The stand-in keeps its state wherever VBOX_USER_HOME points.
  EXPECT_EQ(vm.initialize(), 0);
  testing::internal::GetCapturedStderr();
  // The ".." stays in the path as written; a normalised path would fail the comparisons below
  // although it names the same folder.
  const std::string home = project + "/../virtualbox";
  EXPECT_EQ(vm.virtualbox_home_directory(), home);
  // The variable is set in the process environment, from which the VBoxManage child processes
  // inherit it.
  EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), home);
  EXPECT_TRUE(std::filesystem::is_directory(home));
  EXPECT_EQ(vm.virtualbox_scratch_directory(), project + "/scratch");
}

// The comparison is strict and goes part by part: 4.3.12 is newer than 4.2.99 because the minor
// number decides before the release is looked at, but not newer than itself. A version that is
// unknown or empty is not newer even than 0.0.0.
TEST_F(DiscoveryTest, VersionComparison) {
  struct Case {
    const char* installed;
    int major, minor, release;
    bool newer;
  } cases[] = {
      {"4.3.12", 4, 3, 11, true},  {"4.3.12", 4, 2, 99, true},  {"4.3.12", 3, 9, 9, true},
      {"4.3.12", 4, 3, 12, false}, {"4.3.12", 4, 3, 13, false}, {"4.3.12", 5, 0, 0, false},
      {"Unknown", 0, 0, 0, false}, {"", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    // The stored version is set directly, so no command has to run for each case.
    vm.virtualbox_version_raw_ = c.installed;
    EXPECT_EQ(vm.is_virtualbox_version_newer(c.major, c.minor, c.release), c.newer)
        << c.installed << " vs " << c.major << "." << c.minor << "." << c.release;
  }
}

TEST_F(DiscoveryTest, SystemReadiness) {
  // A healthy answer. Cases below add a single fault to it, a module warning in front or an error
  // code behind, so that the fault alone accounts for the refusal.
  const std::string good = "Host Information:\n\nProcessor count: 4\n";
  struct Case {
    std::string conf;
    bool ready;
    const char* message;
    std::vector<const char*> log_lines;
  } cases[] = {
      {"", true, "untouched", {}},
      {"hostinfo_file " + SAMPLES + "list-hostinfo-4.2-1.txt\n", true, "untouched", {}},
      {"hostinfo_file " + SAMPLES + "list-hostinfo-7.x-macos-arm-1.txt\n", true, "untouched", {}},
      {"hostinfo_file " + text_file("empty.txt", "") + "\n",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of "
        "Memory).",
        "WARNING: Communication with VM Hypervisor failed."}},
      {"hostinfo_file " +
           text_file("kmod.txt",
                     "WARNING: The vboxdrv kernel module is not loaded. Either\n" + good) +
           "\n",
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: The VirtualBox kernel modules are not loaded.",
        "WARNING: Please update/recompile VirtualBox kernel drivers."}},
      {"version_warning libxml\n",
       false,
       "Please update/reinstall VirtualBox",
       {"WARNING: VirtualBox incompatible dependencies detected."}},
      // A failing command whose output passes every check keeps the message.
      {answer_with(text_file("coded.txt", good + "VBoxManage: error: Details: code "
                                                 "E_FAIL (0x80004005)\n"),
                   "list hostinfo"),
       false,
       "untouched",
       {}},
      {"fault * code 0x80bb0001 -- list hostinfo\n",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    env.configure(c.conf);
    // The marker shows whether the method wrote a message: it stays when the host is ready, and
    // also in the one failing case that has no message of its own.
    std::string message = "untouched";
    testing::internal::CaptureStderr();
    bool ready = vm.is_system_ready(message);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(message, c.message);
    for (const char* line : c.log_lines) {
      // The newline makes the match reach the end of the line. Without it, "Communication with VM
      // Hypervisor failed." would also be found inside the longer line that goes on with
      // "(Possibly Out of Memory)."
      EXPECT_NE(log.find(std::string(line) + "\n"), std::string::npos) << line;
    }
    // An empty list demands silence, not merely no expectation: no warning may appear, even where
    // the command failed with a code.
    if (c.log_lines.empty()) {
      EXPECT_EQ(log.find("WARNING"), std::string::npos);
    }
  }
  EXPECT_EQ(env.replay().back(), "VBoxManage -q list hostinfo ");
}

// The pack's name alone is not enough: with an empty "VRDE Module:" value the pack counts as not
// installed. A failing command gives the same plain false, so callers cannot tell it from a
// missing pack.
TEST_F(DiscoveryTest, ExtensionPackDetection) {
  struct Case {
    std::string conf;
    bool installed;
  } cases[] = {
      {"extpack old\n", true},
      {"extpack new\n", true},  // "Oracle VirtualBox Extension Pack", 7.1+
      {"extpack none\n", false},
      {answer_with(SAMPLES + "list-extpacks-7.2.4-1.txt", "list extpacks"), true},
      {answer_with(SAMPLES + "list-extpacks-empty-6.1-2.txt", "list extpacks"), false},
      {answer_with(text_file("novrdp.txt",
                             "Extension Packs: 1\nPack no. 0:   Oracle VM "
                             "VirtualBox Extension Pack\nVRDE Module:  \n"),
                   "list extpacks"),
       false},
      {"fault * code 0x80bb0007 -- list extpacks\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    env.configure(c.conf);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.is_extpack_installed(), c.installed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // never logged
  }
  EXPECT_EQ(env.replay().back(), "VBoxManage -q list extpacks");
}

TEST_F(DiscoveryTest, GuestAdditionsPath) {
  const std::string iso = text_file("VBoxGuestAdditions.iso", "iso");
  // VirtualBox's padded label, naming this test's image.
  std::string real = StandinEnv::read(SAMPLES + "list-systemproperties-grep-iso-linux-1.txt");
  // Everything before the first slash is the label with its original padding. Only the path after
  // it is replaced, since the image must exist on this host to be accepted.
  real = real.substr(0, real.find('/')) + iso + "\n";
  struct Case {
    std::string conf;
    int rc;
    const char* path;  // expected afterwards
  } cases[] = {
      {"guest_additions " + iso + "\n", 0, iso.c_str()},
      {answer_with(text_file("real.txt", real), "list systemproperties"), 0, iso.c_str()},
      {"guest_additions " + env.root() + "/missing.iso\n", ERR_NOT_FOUND, ""},
      {"", ERR_NOT_FOUND, ""},  // empty value
      {answer_with(text_file("nolabel.txt", "API version: 6_1\n"), "list systemproperties"),
       ERR_NOT_FOUND, "untouched"},
      {answer_with(SAMPLES + "list-systemproperties-4.3.16-arch-partial-1.txt",
                   "list systemproperties"),
       ERR_NOT_FOUND, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    env.configure(c.conf);
    // Separates two kinds of ERR_NOT_FOUND: an answer without the label leaves the caller's string
    // alone, while a label with an empty value or a missing file clears it.
    std::string path = "untouched";
    EXPECT_EQ(vm.get_guest_additions(path), c.rc);
    EXPECT_EQ(path, c.path);
  }
  EXPECT_EQ(env.replay().back(), "VBoxManage -q list systemproperties");
}

// As with the guest additions, the result and the string must be read together: an empty list
// leaves the name as it was, but a "Name:" line holding only blanks clears it, and both return
// ERR_NOT_FOUND.
TEST_F(DiscoveryTest, DefaultNetworkInterface) {
  struct Case {
    std::string conf;
    int rc;
    const char* name;
  } cases[] = {
      {"", 0, "en0: Ethernet"},
      {answer_with(SAMPLES + "list-bridgedifs-7.x-1.txt", "list bridgedifs"), 0,
       "en1: Wi-Fi (AirPort)"},
      {"bridgedifs_file " + text_file("none.txt", "") + "\n", ERR_NOT_FOUND, "untouched"},
      {"bridgedifs_file " + text_file("blank.txt", "Name:   \nGUID: 1\n") + "\n", ERR_NOT_FOUND,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    env.configure(c.conf);
    std::string name = "untouched";
    EXPECT_EQ(vm.get_default_network_interface(name), c.rc);
    EXPECT_EQ(name, c.name);
  }
  EXPECT_EQ(env.replay().back(), "VBoxManage -q list bridgedifs");
}

}  // namespace
