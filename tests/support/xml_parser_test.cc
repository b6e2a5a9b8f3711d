/*
 * Feeds small documents to the parser, mostly from memory, and compares tokens, field values,
 * results and the final read position with what is expected. next_token moves through the source
 * and returns true when it has no token to give. The field parsers look at the current token and,
 * if its name matches, read on through the value and end tag; skip_unexpected and copy_element
 * read on through a whole element. A start tag must therefore have been read before a field parser
 * or copy_element is called. The last tests cover the memory, stdio and MFILE sides of MIOFILE and
 * its line count.
 */
#include "support/xml_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_numbers.h"
#include "support/mfile.h"
#include "testkit/testkit.h"

namespace {

// A parser over an in-memory document.
struct Doc {
  explicit Doc(const std::string& text) : text(text), parser(&mf) {
    // Uses the member, which lives as long as the parser, and not the parameter of the same name,
    // which may be a temporary that is gone after construction.
    mf.init_buf_read(this->text.c_str());
  }
  std::string text;
  MIOFILE mf;
  XML_PARSER parser;
  // Reads the first token and checks that it is there.
  XML_PARSER& at_first() {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a reference.
    EXPECT_FALSE(parser.next_token());
    return parser;
  }
  // Puts tags back in angle brackets so that the expected lists can tell the tag a from the text
  // a. The end of the source shows as <stop>, so a document should not use a tag of that name.
  std::string next() {
    if (parser.next_token()) return "<stop>";
    return parser.token_is_tag ? "<" + std::string(parser.token) + ">" : std::string(parser.token);
  }
};

TEST(XmlParserTokens, SplitsTagsAndTextAndSkipsNoise) {
  struct Case {
    const char* doc;
    std::vector<std::string> tokens;
  } cases[] = {
      {"<a>x</a>", {"<a>", "x", "</a>", "<stop>"}},
      {"  <a>\n  hello world \t</a>", {"<a>", "hello world", "</a>", "<stop>"}},
      {"<a><!-- note --> 7 </a>", {"<a>", "7", "</a>", "<stop>"}},
      {"<a><!-- a > b -- c -->1</a>", {"<a>", "1", "</a>", "<stop>"}},
      {"<!---->x<b/>", {"x", "<b/>", "<stop>"}},
      {"<x a='1'/>", {"<x/>", "<stop>"}},
      {"<x a='1/2'>", {"<x/>", "<stop>"}},  // a '/' in a value lands in the tag
      {"<a>  <![CDATA[ x < y ]]>  </a>", {"<a>", "x < y", "</a>", "<stop>"}},
      {"<a>&amp;</a>", {"<a>", "&amp;", "</a>", "<stop>"}},  // never unescaped here
      {"<a>tail text", {"<a>", "<stop>"}},                   // partial run dropped
      {"<a", {"<stop>"}},
      {"<!-- never closed", {"<stop>"}},
      {"<a>x\0<b>", {"<a>", "<stop>"}},
      {"", {"<stop>"}},
  };
  for (const auto& c : cases) {
    Doc d(c.doc);
    std::vector<std::string> got;
    // Asks for as many tokens as the case lists; the closing <stop> in each list shows that
    // nothing follows the expected ones.
    for (size_t i = 0; i < c.tokens.size(); i++) got.push_back(d.next());
    EXPECT_EQ(got, c.tokens) << c.doc;
  }
}

// A NUL byte ends a file as it ends a memory source: nothing after it is
// read, not even by the reads that follow a value cut there.
TEST(XmlParserTokens, ANulByteEndsAFileAsItEndsMemory) {
  const std::string doc = std::string("<a>x") + '\0' + "y</a><b/>";
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(doc.data(), 1, doc.size(), f), doc.size());
  // A stream opened for update must be repositioned between writing and reading.
  rewind(f);
  MIOFILE file;
  file.init_file(f);
  XML_PARSER from_file(&file);
  Doc from_memory(doc);
  for (XML_PARSER* xp : {&from_file, &from_memory.parser}) {
    std::string value;
    ASSERT_FALSE(xp->next_token());
    EXPECT_FALSE(xp->parse_string("a", value));
    // Asked twice, since a stdio source could still deliver the y</a><b/> that lies behind the
    // null byte.
    EXPECT_TRUE(xp->next_token());
    EXPECT_TRUE(xp->next_token());
  }
  fclose(f);
}

TEST(XmlParserTokens, AttributesGoToTheAttributeBuffer) {
  Doc d("<venue name='home'  x=\"2\">");
  char attrs[256];
  ASSERT_FALSE(d.parser.next_token(attrs, sizeof(attrs)));
  EXPECT_STREQ(d.parser.token, "venue");
  EXPECT_STREQ(attrs, "name='home'  x=\"2\"");

  Doc small("<venue name='home'>");
  // Room for three characters and the terminator: the attributes are cut to "nam", while the tag
  // name is still read whole.
  char four[4];
  ASSERT_FALSE(small.parser.next_token(four, sizeof(four)));
  EXPECT_STREQ(small.parser.token, "venue");
  EXPECT_STREQ(four, "nam");
}

TEST(XmlParserTokens, LongTokensAreCutOrStop) {
  // 300 characters reach the caller cut to 246.
  Doc d("<a>" + std::string(300, 'x') + "</a>");
  d.at_first();
  ASSERT_FALSE(d.parser.next_token());
  EXPECT_EQ(std::string(d.parser.token), std::string(246, 'x'));
  // 4095 characters still fit the token; 4096 make next_token stop.
  Doc fits("<a>" + std::string(4095, 'y') + "</a>");
  fits.at_first();
  EXPECT_FALSE(fits.parser.next_token());
  Doc text_over("<a>" + std::string(4096, 'y') + "</a>");
  text_over.at_first();
  EXPECT_TRUE(text_over.parser.next_token());
  Doc tag_over("<" + std::string(5000, 't') + ">");
  EXPECT_TRUE(tag_over.parser.next_token());
  // CDATA keeps 4087 characters, its closing included; a closing beyond
  // that is never seen.
  Doc cdata("<![CDATA[" + std::string(4084, 'c') + "]]><b>");
  // 4084 characters and the three of the closing make exactly 4087, so the closing is still seen.
  ASSERT_FALSE(cdata.parser.next_token());
  EXPECT_EQ(strlen(cdata.parser.token), 246u);
  // Only 246 characters were handed over, but the whole section was consumed, so the next token is
  // the tag behind it.
  EXPECT_STREQ(cdata.next().c_str(), "<b>");
  Doc cdata_long("<![CDATA[" + std::string(4085, 'c') + "]]><b>");
  // One character more makes 4088: the closing goes unseen and the search for it runs to the end
  // of the document, past <b>.
  EXPECT_TRUE(cdata_long.parser.next_token());
}

TEST(XmlParserTokens, HostileInputNeverOverruns) {
  // Binary noise, unbalanced brackets and nested openers must end in a
  // result, never a crash (the sanitizer build watches the buffers).
  std::string noise;
  // Yields 14, 28 and so on, in the range 1 to 255. The step is 14 modulo 255, which shares no
  // factor with 255, so every byte value except 0 turns up; a 0 would end the document early.
  for (int i = 0; i < 20000; i++) noise += static_cast<char>((i * 7919 + 13) % 255 + 1);
  std::vector<std::string> docs = {
      noise,
      std::string(10000, '<'),
      std::string(10000, '>'),
      "<![CDATA[" + std::string(10000, ']'),
      "<!--" + std::string(10000, '-'),
      "<a " + std::string(10000, ' ') + "b>",
      std::string(9000, 'z'),
  };
  for (const auto& text : docs) {
    Doc d(text);
    int guard = 0;
    // The longest document has 20000 bytes, so reaching 100000 tokens means that the parser no
    // longer advances. The guard turns such an endless loop into a failed test.
    while (!d.parser.next_token() && guard++ < 100000) {
      EXPECT_LE(strlen(d.parser.token), 246u);
    }
    EXPECT_LT(guard, 100000);
  }
}

// The prefix selects the base: 0x1F is 31 and 010 is octal, thus 8. An empty element counts as 0,
// but the self-closing form is refused. A failure of any kind leaves the variable at 42.
TEST(XmlParserFields, NumbersTable) {
  struct Case {
    const char* doc;
    bool ok;
    long long value;   // expected when ok; otherwise the untouched 42
    const char* next;  // the token that follows ("" = not checked)
  } cases[] = {
      {"<a>5</a>", true, 5, ""},
      {"<a> 0x1F </a>", true, 31, ""},
      {"<a>010</a>", true, 8, ""},
      {"<a>-12</a>", true, -12, ""},
      {"<a></a>", true, 0, ""},
      {"<a><![CDATA[7]]></a>", true, 7, ""},
      {"<a><!-- c --> 7 </a>", true, 7, ""},
      {"<a>5x</a>", false, 42, "/a"},
      {"<a>99999999999999999999</a>", false, 42, "/a"},
      {"<a>4294967296</a>", false, 42, "/a"},  // beyond int on every host
      {"<a>5</b>", false, 42, ""},
      {"<a>5<c/></a>", false, 42, ""},
      {"<a><b/>", false, 42, ""},
      {"<a>5", false, 42, ""},
      {"<a/>", false, 42, ""},
  };
  for (const auto& c : cases) {
    Doc d(c.doc);
    int v = 42;
    EXPECT_EQ(d.at_first().parse_int("a", v), c.ok) << c.doc;
    EXPECT_EQ(v, c.value) << c.doc;
    if (*c.next) {
      // After text that is no valid int, the end tag is still unread: for 5x the next token is
      // </a>, which a caller's loop will meet.
      EXPECT_EQ(d.next(), "<" + std::string(c.next) + ">") << c.doc;
    }
  }
}

TEST(XmlParserFields, OtherNumberTypes) {
  {
    Doc d("<a>1.5e3</a><a></a><a>x</a>");
    double v = 1;
    EXPECT_TRUE(d.at_first().parse_double("a", v));
    EXPECT_EQ(v, 1500.0);
    // The field parsers work on the current token, so the next start tag has to be read before the
    // next call.
    d.parser.next_token();
    EXPECT_TRUE(d.parser.parse_double("a", v));
    EXPECT_EQ(v, 0.0);
    d.parser.next_token();
    EXPECT_FALSE(d.parser.parse_double("a", v));
  }
  {
    Doc d("<a>18446744073709551615</a>");
    unsigned long long v = 0;
    EXPECT_TRUE(d.at_first().parse_ulonglong("a", v));
    EXPECT_EQ(v, 18446744073709551615ull);
  }
  {
    Doc d("<a>0xffffffff</a><b>-7</b>");
    unsigned long u = 0;
    long l = 0;
    EXPECT_TRUE(d.at_first().parse_ulong("a", u));
    // The largest value of a 32-bit unsigned long, so the check holds whether the type has 32 or
    // 64 bits.
    EXPECT_EQ(u, 0xfffffffful);
    d.parser.next_token();
    EXPECT_TRUE(d.parser.parse_long("b", l));
    EXPECT_EQ(l, -7);
  }
}

// A parser whose name does not match consumes nothing, which is what lets callers try one after
// another on the same token. The names tried show that the comparison covers the whole name and
// respects case: neither "ab" nor "A" matches a.
TEST(XmlParserFields, WrongNameReadsNothing) {
  Doc d("<a>5</a>");
  XML_PARSER& p = d.at_first();
  int i = 0;
  double x = 0;
  bool b = false;
  char s[16] = "keep";
  std::string str = "keep";
  EXPECT_FALSE(p.parse_int("b", i));
  EXPECT_FALSE(p.parse_double("ab", x));
  EXPECT_FALSE(p.parse_bool("", b));
  EXPECT_FALSE(p.parse_str("A", s, sizeof(s)));
  EXPECT_FALSE(p.parse_string("b", str));
  EXPECT_STREQ(s, "keep");
  EXPECT_EQ(str, "keep");
  // Still succeeds after five refusals, so none of them moved the reader.
  EXPECT_TRUE(p.parse_int("a", i));
  EXPECT_EQ(i, 5);
}

// The self-closing form means true, and a number means true unless it is 0, so 0x2 is true. Words
// and an empty element are refused, unlike parse_int, which takes the empty element as 0.
TEST(XmlParserFields, BoolTable) {
  struct Case {
    const char* doc;
    bool ok;
    bool value;  // starts as the opposite of what a success would set
  } cases[] = {
      {"<flag/>", true, true},
      {"<flag>1</flag>", true, true},
      {"<flag>0</flag>", true, false},
      {"<flag> 0x2 </flag>", true, true},
      {"<flag>true</flag>", false, false},
      {"<flag>yes</flag>", false, false},
      {"<flag></flag>", false, false},
      {"<flag>1</other>", false, false},
      {"<flag>1", false, false},
  };
  for (const auto& c : cases) {
    Doc d(c.doc);
    bool b = !c.value;
    bool initial = b;
    EXPECT_EQ(d.at_first().parse_bool("flag", b), c.ok) << c.doc;
    EXPECT_EQ(b, c.ok ? c.value : initial) << c.doc;
  }
  // The empty element's end tag is consumed.
  Doc d("<flag></flag><next/>");
  bool b = false;
  EXPECT_FALSE(d.at_first().parse_bool("flag", b));
  EXPECT_EQ(d.next(), "<next/>");
}

// Entities are resolved once, so &amp;lt; becomes &lt; and not a bare bracket; inside CDATA they
// stay as written. Both kinds of value lose their outer white space. The length includes the
// terminator: 8 bytes hold 1234567 but not 12345678.
TEST(XmlParserFields, StringsTable) {
  struct Case {
    const char* doc;
    int len;
    bool ok;
    const char* value;
  } cases[] = {
      {"<s>plain</s>", 256, true, "plain"},
      {"<s>  a &amp;lt; b </s>", 256, true, "a &lt; b"},
      {"<s><![CDATA[ x &amp; y ]]></s>", 256, true, "x &amp; y"},
      {"<s></s>", 256, true, ""},
      {"<s/>", 256, true, ""},
      {"<s>1234567</s>", 8, true, "1234567"},
      {"<s>12345678</s>", 8, false, nullptr},
      {"<s>text</t>", 256, false, nullptr},
      {"<s><t>", 256, false, "t"},  // the unexpected tag's text stays
      {"<s>text", 256, false, nullptr},
  };
  for (const auto& c : cases) {
    Doc d(c.doc);
    // Filled with a visible character so that a terminator found later must have been written by
    // parse_str.
    std::vector<char> buf(c.len, '#');
    EXPECT_EQ(d.at_first().parse_str("s", buf.data(), c.len), c.ok) << c.doc;
    if (c.value) {
      EXPECT_STREQ(buf.data(), c.value) << c.doc;
    }
    // Holds for failures too: the buffer is left terminated within its length even when no value
    // was read.
    EXPECT_LT(strnlen(buf.data(), c.len), static_cast<size_t>(c.len)) << c.doc;

    Doc again(c.doc);
    std::string str = "unchanged";
    bool ok = again.at_first().parse_string("s", str);
    // The rows with a length of 8 test the limit of the char buffer, which parse_string does not
    // have.
    if (c.len == 256) {
      EXPECT_EQ(ok, c.ok) << c.doc;
      // On failure the string keeps its old value, whereas parse_str may leave other text in the
      // buffer, such as the t of the unexpected tag.
      EXPECT_EQ(str, ok ? c.value : "unchanged") << c.doc;
    }
  }
  // parse_string takes values far beyond the token size.
  Doc big("<s>" + std::string(100000, 'v') + "</s>");
  std::string str;
  EXPECT_TRUE(big.at_first().parse_string("s", str));
  EXPECT_EQ(str.size(), 100000u);
  // parse_int does not accept the self-closing form.
  Doc self("<name/>");
  int v = 3;
  EXPECT_FALSE(self.at_first().parse_int("name", v));
  EXPECT_EQ(v, 3);
}

// An XML declaration may come first, but the next token must be the named tag; text in between
// makes the start fail.
TEST(XmlParserStart, RootElementTable) {
  struct Case {
    const char* doc;
    bool ok;
  } cases[] = {
      {"<?xml version='1.0'?><job>", true},
      {"  <job>", true},
      {"<job a='1'>", true},
      {"<other>", false},
      {"text<job>", false},
      {"<?xml version='1.0'?>text<job>", false},
      {"<?xml version='1.0'?>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Doc d(c.doc);
    EXPECT_EQ(d.parser.parse_start("job"), c.ok) << c.doc;
    // Empty after success as well as failure, so a caller must call next_token before comparing
    // names.
    EXPECT_STREQ(d.parser.token, "") << c.doc;
  }
}

TEST(XmlParserSkip, SkipsBalancedNestedElements) {
  struct Case {
    const char* doc;  // after the start tag "x" was read
    const char* rest;
  } cases[] = {
      {"<y><x>1</x></y></x>rest", "rest"},
      {"<x><x></x></x></x>rest", "rest"},
      {"a<b/><!-- </x> --><![CDATA[</x>]]></x>rest", "rest"},
      {"<y>\xe9\xe9</y ></x>rest", "rest"},
      {"<y>never closed", ""},
  };
  for (const auto& c : cases) {
    // No token is read first: each document starts where the reader stands once the start tag has
    // been consumed.
    Doc d(c.doc);
    d.parser.skip_unexpected("x", false, "test");
    // The read position shows exactly where skipping ended: right behind the matching end tag.
    // Nested elements of the same name are counted, so <x><x></x></x></x> ends at the third </x>,
    // and an </x> inside a comment or CDATA does not count.
    EXPECT_STREQ(d.mf.read_ptr, c.rest) << c.doc;
  }
  // Tags with a '/' have nothing to skip.
  Doc d("<a>rest");
  d.parser.skip_unexpected("x/", false, "test");
  EXPECT_STREQ(d.mf.read_ptr, "<a>rest");
  // Deep nesting is handled without running out of stack.
  std::string deep;
  for (int i = 0; i < 200000; i++) deep += "<y>";
  Doc deep_doc(deep + "rest");
  deep_doc.parser.skip_unexpected("x", false, "test");
  // None of the 200000 elements is closed, so the skip also runs over "rest" to the end of the
  // document.
  EXPECT_STREQ(deep_doc.mf.read_ptr, "");
}

TEST(XmlParserSkip, VerboseLogsTheTag) {
  Doc d("</x>");
  testing::internal::CaptureStderr();
  d.parser.skip_unexpected("x", true, "vbox_job.xml");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(": Unrecognized XML tag '<x>' in vbox_job.xml; skipping\n"), std::string::npos)
      << err;
}

// Copies the element whose start tag is the current token. White space next to the outer tags is
// dropped, while the space before <b> stays. An end tag as current token is refused before the
// output is touched; if the closing tag is missing, the output is left with the start tag alone.
TEST(XmlParserCopy, CopyElementTable) {
  struct Case {
    const char* doc;
    int result;
    const char* out;
  } cases[] = {
      {"<e>  some <b>text</b> </e>after", 0, "<e>some <b>text</b></e>"},
      {"<e/>", 0, "<e/>"},
      {"</e>", ERR_XML_PARSE, "unchanged"},
      {"<e>no end", ERR_XML_PARSE, "<e>"},
  };
  for (const auto& c : cases) {
    Doc d(c.doc);
    d.at_first();
    std::string out = "unchanged";
    EXPECT_EQ(d.parser.copy_element(out), c.result) << c.doc;
    EXPECT_EQ(out, c.out) << c.doc;
  }
  // The element is well formed, but content of 1023 characters is already too long to copy, and
  // the outcome is the same as for a missing end tag.
  Doc big("<e>" + std::string(1023, 'x') + "</e>");
  big.at_first();
  std::string out;
  EXPECT_EQ(big.parser.copy_element(out), ERR_XML_PARSE);
  EXPECT_EQ(out, "<e>");
}

// A record loop of the usual shape, over a real file.
TEST(XmlParserFile, RecordLoopOverStdioFile) {
  testkit::TempDir tmp;
  std::string path = tmp.write("job.xml",
                               "<?xml version=\"1.0\"?>\n<job>\n  <name>vm &amp; co</name>\n"
                               "  <unknown><deep>1</deep></unknown>\n  <port>8080</port>\n"
                               "  <flag/>\n</job>\n");
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER p(&mf);
  ASSERT_TRUE(p.parse_start("job"));
  std::string name;
  int port = 0;
  bool flag = false, complete = false;
  while (!p.next_token()) {
    if (!p.token_is_tag) continue;
    // Only the closing tag sets complete, so a file that breaks off early can be told from one
    // read to its end.
    if (p.token_equals("/job")) {
      complete = true;
      break;
    }
    if (p.parse_string("name", name)) continue;
    if (p.parse_int("port", port)) continue;
    if (p.parse_bool("flag", flag)) continue;
    // Comes last, when no field has matched. It consumes the element with its children; otherwise
    // <deep> would come up in this loop as if it were a field of job.
    p.skip_unexpected(p.token, false, "job");
  }
  fclose(f);
  EXPECT_TRUE(complete);
  EXPECT_EQ(name, "vm & co");
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(flag);
}

TEST(Miofile, WritesToEachTarget) {
  char buf[8];
  MIOFILE w;
  w.init_buf_write(buf, sizeof(buf));
  w.printf("%s", "abc");
  // The second write appends: abc and 12345 need eight characters, but only seven fit beside the
  // terminator, so the 5 is lost.
  w.printf("%d", 12345);
  EXPECT_STREQ(buf, "abc1234");  // cut to the buffer

  MFILE mfile;
  MIOFILE m;
  m.init_mfile(&mfile);
  EXPECT_EQ(m.printf("<a>%d</a>\n", 7), 9);
  EXPECT_STREQ(mfile.content, "<a>7</a>\n");
  EXPECT_TRUE(m.eof());
}

TEST(Miofile, FgetsFromMemory) {
  MIOFILE r;
  r.init_buf_read("first line\nsecond\nno newline");
  char line[6];
  // Five characters fit beside the terminator. Unlike the C library's fgets, the next call does
  // not return the remainder " line" but goes on with the second line.
  ASSERT_NE(r.fgets(line, sizeof(line)), nullptr);
  EXPECT_STREQ(line, "first");  // rest of the long line dropped
  char line2[64];
  ASSERT_NE(r.fgets(line2, sizeof(line2)), nullptr);
  EXPECT_STREQ(line2, "second\n");
  // A last line without a newline is not returned from memory.
  EXPECT_EQ(r.fgets(line2, sizeof(line2)), nullptr);
}

}  // namespace

// Every token carries the line it began on, whatever came before it:
// comments, CDATA and text over several lines, values the field parsers
// consumed, a skipped element and a pushed-back '<'. Memory and stdio
// sources count alike.
TEST(XmlParserLines, TokensKnowTheLineTheyBeganOn) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n"         // 1
      "<job>\n"                           // 2
      "  <!-- a comment\n"                // 3
      "       over two lines -->\n"       // 4
      "  <n>\n"                           // 5
      "    5\n"                           // 6
      "  </n>\n"                          // 7
      "  <skip><deep>\n"                  // 8
      "  </deep></skip> <s><![CDATA[a\n"  // 9
      "b]]></s>\n"                        // 10
      "  loose\n"                         // 11
      "  text<t\n"                        // 12
      "  attr='1'/>\r\n"                  // 13
      "\n"                                // 14
      "</job>";                           // 15
  // A token that spans lines has the number of its first one: the loose text starts on 11 though
  // it ends on 12, and the tag t is on 12 though its attribute is on 13.
  const std::vector<std::pair<std::string, int>> expected = {
      {"n", 5}, {"skip", 8}, {"s", 9}, {"loose\n  text", 11}, {"t/", 12}, {"/job", 15}};
  testkit::TempDir tmp;
  std::string path = tmp.write("lines.xml", doc);
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "stdio" : "memory");
    FILE* f = from_file ? fopen(path.c_str(), "r") : nullptr;
    MIOFILE mf;
    if (from_file) {
      ASSERT_NE(f, nullptr);
      mf.init_file(f);
    } else {
      mf.init_buf_read(doc.c_str());
    }
    XML_PARSER p(&mf);
    // Zero stands for no token read yet, as lines count from 1.
    EXPECT_EQ(p.token_line, 0);
    ASSERT_TRUE(p.parse_start("job"));
    std::vector<std::pair<std::string, int>> seen;
    int n = 0;
    std::string s;
    while (!p.next_token()) {
      // Recorded before the field parsers run, so the values and end tags they consume, such as 5
      // and </n>, are absent from the expected list.
      seen.emplace_back(p.token, p.token_line);
      if (p.parse_int("n", n) || p.parse_string("s", s)) continue;
      if (p.token_equals("skip")) p.skip_unexpected("skip", false, "test");
    }
    if (f) fclose(f);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(s, "a\nb");
    // Fourteen newlines were passed and the first line is 1, which gives 15.
    EXPECT_EQ(mf.line, 15);
  }
}

TEST(XmlParserLines, FgetsCountsTheLinesItReturns) {
  testkit::TempDir tmp;
  std::string path = tmp.write("l.txt", "one\ntwo\nthree");
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  MIOFILE file_in, mem_in;
  file_in.init_file(f);
  mem_in.init_buf_read("one\ntwo\nthree");
  char buf[64];
  for (MIOFILE* in : {&file_in, &mem_in}) {
    while (in->fgets(buf, sizeof(buf))) {
    }
    // Starting at 1, two newlines make 3; the unfinished last line adds nothing, whether or not it
    // is returned.
    EXPECT_EQ(in->line, 3);
  }
  fclose(f);
}
