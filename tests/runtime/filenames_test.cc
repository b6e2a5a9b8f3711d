// Logical file names: link files, symbolic links, plain files and missing
// ones, and the project-relative part of a link's target.
#include "runtime/filenames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime_test_util.h"
#include "support/error_numbers.h"

namespace {

// Checks how a logical name becomes a physical one. Each case writes a small file in a temporary
// directory, then passes its path to both the buffer and the string form of the resolver, which
// must agree. Only a soft_link element on the first line redirects; otherwise the name itself
// comes back with result 0, even when no such file exists. The second test covers the lookup that
// strips the project directory from a link's target.
TEST(LogicalNames, ResolveFromLinkFilesOnly) {
  rt_test::TempDir dir;
  auto at = [&](const char* name) { return dir.path() + "/" + name; };
  rt_test::write_file(at("link"), "<soft_link>  ../../projects/p/vm.vdi \t</soft_link>\n");
  rt_test::write_file(at("escaped"), "<soft_link>a&amp;b</soft_link>\n");
  rt_test::write_file(at("second_line"), "plain\n<soft_link>../../x</soft_link>\n");
  rt_test::write_file(at("data"), "just data");
  // The target is itself a link file, so a resolver that followed the symbolic link would return
  // ../../projects/p/vm.vdi instead of the path of sym.
  ASSERT_EQ(symlink(at("link").c_str(), at("sym").c_str()), 0);

  struct Case {
    std::string logical;
    std::string expected;
  } cases[] = {
      {at("link"), "../../projects/p/vm.vdi"},
      {at("escaped"), "a&b"},
      {at("second_line"), at("second_line")},
      {at("data"), at("data")},
      {at("missing"), at("missing")},
      {at("sym"), at("sym")},  // a symbolic link is itself, not its target
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical);
    char buf[1024];
    EXPECT_EQ(quarn_resolve_filename(c.logical.c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), c.expected);
    std::string s;
    EXPECT_EQ(quarn_resolve_filename_s(c.logical.c_str(), s), 0);
    EXPECT_EQ(s, c.expected);
  }

  char small[6];
  // Six bytes hold five characters and the terminator: the raw text is cut to two spaces and
  // "../", and stripping leaves "../". Truncation still returns 0.
  EXPECT_EQ(quarn_resolve_filename(at("link").c_str(), small, sizeof(small)), 0);
  EXPECT_STREQ(small, "../");  // cut to the buffer, then stripped
  std::string s;
  EXPECT_EQ(quarn_resolve_filename(nullptr, small, sizeof(small)), ERR_NULL);
  EXPECT_EQ(quarn_resolve_filename_s(nullptr, s), ERR_NULL);
}

TEST(LogicalNames, ProjectRelativeTarget) {
  rt_test::TempDir dir;
  std::string link = dir.path() + "/link";
  rt_test::write_file(link, "<soft_link>../../projects/p.example/sub/vm.vdi</soft_link>\n");
  EXPECT_EQ(resolve_soft_link("projects/p.example", link.c_str()), "sub/vm.vdi");
  // Another project's directory, a missing file and a file without the element all give an empty
  // string, so callers cannot tell these apart.
  EXPECT_EQ(resolve_soft_link("projects/other", link.c_str()), "");
  EXPECT_EQ(resolve_soft_link("projects/p.example", (dir.path() + "/none").c_str()), "");
  rt_test::write_file(link, "no link here\n");
  EXPECT_EQ(resolve_soft_link("projects/p.example", link.c_str()), "");
}

}  // namespace
