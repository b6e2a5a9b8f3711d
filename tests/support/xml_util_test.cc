/*
 * Pins down the XML helpers through tables of inputs and expected results, plus a few sequences
 * for calls that keep state in a file or a growing string. The tables run their rows through one
 * loop, and each check prints the row's input so a failure names its case. Output buffers are
 * filled beforehand with a known word or byte, which tells "left untouched" apart from "emptied"
 * and exposes writes past the stated length.
 */
#include "support/xml_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/error_numbers.h"
#include "testkit/testkit.h"

namespace {

TEST(XmlUtilParseStr, Table) {
  struct Case {
    const char* buf;
    const char* tag;
    // Size of the output buffer including the terminator: 5 yields the four characters "../.", and
    // 1 yields an empty string that still counts as found.
    int len;
    bool ok;
    const char* out;
  } cases[] = {
      {"<soft_link>../../projects/x/file</soft_link>", "<soft_link>", 256, true,
       "../../projects/x/file"},
      {"<soft_link>../../projects/x/file</soft_link>", "<soft_link>", 5, true, "../."},
      {"<a>  x &amp; y  </a>", "<a>", 256, true, "x & y"},
      {"<m><a></a></m>", "<a>", 256, true, ""},
      {"<a>no end", "<a>", 256, false, "keep"},
      {"<b>x</b>", "<a>", 256, false, "keep"},
      {"<a>x</a>", "<a>", 1, true, ""},
  };
  for (const auto& c : cases) {
    // A failed lookup must leave this text alone, hence the "keep" expected in the rows that are
    // not ok.
    char out[256] = "keep";
    EXPECT_EQ(parse_str(c.buf, c.tag, out, c.len), c.ok) << c.buf;
    EXPECT_STREQ(out, c.out) << c.buf;
  }
  std::string s = "keep";
  EXPECT_FALSE(parse_str("<b>x</b>", "<a>", s));
  EXPECT_EQ(s, "keep");
  // The string overload cuts long content too: of 2000 characters, 1023 arrive, and the call still
  // reports success.
  EXPECT_TRUE(parse_str(("<a>" + std::string(2000, 'z') + "</a>").c_str(), "<a>", s));
  EXPECT_EQ(s, std::string(1023, 'z'));
}

TEST(XmlUtilParseBool, Table) {
  struct Case {
    const char* buf;
    bool ok;
    bool result;  // starts as false... unless ok and set
  } cases[] = {
      {"<suspend_network/>", true, true},
      {"<m><suspend_network /></m>", true, true},
      {"<suspend_network>1</suspend_network>", true, true},
      {"<suspend_network>0</suspend_network>", true, false},
      {"<suspend_network>yes</suspend_network>", true, false},
      {"<suspend_network>99999999999999999999999</suspend_network>", false, false},
      {"<quit/>", false, false},
      {"<suspend_network", false, false},
  };
  for (const auto& c : cases) {
    bool b = false;
    EXPECT_EQ(parse_bool(c.buf, "suspend_network", b), c.ok) << c.buf;
    EXPECT_EQ(b, c.result) << c.buf;
  }
  // Starting from true shows that a parsed 0 is really stored; the table starts from false and
  // could not tell.
  bool b = true;
  EXPECT_TRUE(parse_bool("<x>0</x>", "x", b));
  EXPECT_FALSE(b);
}

TEST(XmlUtilParseAttr, Table) {
  struct Case {
    const char* buf;
    int len;
    const char* out;
  } cases[] = {
      {"<venue name=\"home\">", 256, "home"},
      {"<venue name=\"home\">", 3, "ho"},
      {"<venue name='home'>", 256, ""},
      {"<venue name=\"home>", 256, ""},
      {"<venue>", 256, ""},
  };
  for (const auto& c : cases) {
    // Unlike parse_str, a missing or badly quoted attribute must clear the buffer, so "junk" may
    // not survive.
    char out[256] = "junk";
    parse_attr(c.buf, "name", out, c.len);
    EXPECT_STREQ(out, c.out) << c.buf;
  }
}

TEST(XmlUtilEntities, UnescapeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a&#65;b", "aAb"},
      {"&quot;x&quot;", "\"x\""},
      {"&quox;", "&quox;"},
      {"&#65 x; y", "A y"},
      {"&#65", "A"},
      {"&amp;lt;", "&lt;"},
      {"&lt;&gt;&apos;&amp;", "<>'&"},
      {"&#321;", "A"},  // low 8 bits
      {"&", "&"},
      {"&#x41;rest", ""},  // reads as 0: the text ends there
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    // Decoding happens in place, so each literal is copied first. The string's size() does not
    // follow the shortened text, which is why the result is compared through c_str().
    xml_unescape(&buf[0]);
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
}

TEST(XmlUtilEntities, EscapeTable) {
  struct Case {
    const char* in;
    int len;
    const char* out;
  } cases[] = {
      {"a<b&c>d", 256, "a&lt;b&amp;c>d"},
      {"q\"a'", 256, "q\"a'"},
      {"\xe9", 256, "&#233;"},
      {"x\x01y", 256, "xy"},
      {"\t\n\r", 256, "&#9;&#10;&#13;"},
      {"abcdefghij", 10, "abcdefghi"},  // cut where the buffer ends
      {"\xe9\xe9", 4, ""},              // nothing fits a tiny buffer
      {"ab", 2, "a"},
      {"\xe9\xe9", 13, "&#233;&#233;"},  // fills its buffer: the last byte is kept
      {"\xe9\xe9", 12, "&#233;"},        // one byte short: no half entity
  };
  for (const auto& c : cases) {
    // Larger than the biggest len in the table (256), so the guard byte at out[c.len] exists for
    // every row.
    char out[300];
    memset(out, '#', sizeof(out));
    xml_escape(c.in, out, c.len);
    EXPECT_STREQ(out, c.out) << c.in;
    // The byte just past the stated length must be untouched. "&#233;" takes 6 bytes, so two of
    // them need 13 with the terminator.
    EXPECT_EQ(out[c.len], '#') << c.in;
  }
  char out[64];
  // This variant rewrites only the high byte; "<" and the control character pass through, where
  // xml_escape would change or drop them.
  non_ascii_escape("a<\x01\xff", out, sizeof(out));
  EXPECT_STREQ(out, "a<\x01&#255;");
  // The worst case stays inside the buffer.
  std::string all_high(1000, '\xff');
  char small[100];
  memset(small, '#', sizeof(small));
  // Fully escaped, the input would need 6000 characters; the call is told of 50 although the array
  // has 100, leaving room for the guard check.
  xml_escape(all_high.c_str(), small, 50);
  EXPECT_LT(strlen(small), 50u);
  EXPECT_EQ(small[50], '#');
}

TEST(XmlUtilDupElement, CopiesUpToTheEndTag) {
  testkit::TempDir tmp;
  // The text starts after the opening tag, which dup_element puts back itself from the name it is
  // given.
  std::string p = tmp.write("in.xml", "  <x>1</x>\n  <y/>\n</proxy_info> tail\n<next/>\n");
  FILE* f = fopen(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char* out = nullptr;
  ASSERT_EQ(dup_element(f, "proxy_info", &out), 0);
  EXPECT_STREQ(out, "<proxy_info>\n  <x>1</x>\n  <y/>\n</proxy_info>\n");
  free(out);
  char rest[64];
  // The rest of the end tag's line (" tail") is consumed, so reading resumes at the next line.
  ASSERT_NE(fgets(rest, sizeof(rest), f), nullptr);
  EXPECT_STREQ(rest, "<next/>\n");
  out = nullptr;
  // Only the end of the file is left, so no end tag can be found and the pointer stays null.
  EXPECT_EQ(dup_element(f, "proxy_info", &out), ERR_XML_PARSE);
  EXPECT_EQ(out, nullptr);
  fclose(f);
}

TEST(XmlUtilStrcatdup, Appends) {
  char* p = nullptr;
  // A null pointer counts as an empty string. The pointer is updated by the call, and the caller
  // frees the final one.
  ASSERT_EQ(strcatdup(p, "ab"), 0);
  ASSERT_EQ(strcatdup(p, "cd"), 0);
  EXPECT_STREQ(p, "abcd");
  free(p);
}

}  // namespace
