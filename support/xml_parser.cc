/*
 * Reads and writes simple XML over a stdio file or memory, one token at a time and without
 * building a tree. get_aux skips white space and comments and returns the next tag, text run or
 * CDATA section, using the scan functions for whatever starts with '<'. The field parsers expect
 * the element's start tag in token already, then consume its value and end tag from the stream, so
 * a parser that fails after its name matched has still moved the stream on. Elements nobody takes
 * are passed over by skip_unexpected or copied out by copy_element.
 */
#include "support/xml_parser.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>

#include <vector>

#include "support/error_numbers.h"
#include "support/mfile.h"
#include "support/str_util.h"
#include "support/util.h"
#include "support/xml_util.h"

namespace {

// Size of the parser's value and tag scratch buffers.
const int kValueSize = 256;
// Size of parse_string's heap scratch buffer.
const int kStringScratchSize = 262144;

// Whether `text` is the end tag of `name` ("/name").
bool is_end_tag(const char* text, const char* name) {
  return text[0] == '/' && strcmp(text + 1, name) == 0;
}

// Whether `text` is the self-closing form of `name` ("name/").
bool is_self_closing(const char* text, const char* name) {
  // The prefix match comes first, so text[n] is within the string; "foobar/" is not taken for
  // "foo", as text[3] is 'b'.
  size_t n = strlen(name);
  return strncmp(text, name, n) == 0 && text[n] == '/' && text[n + 1] == '\0';
}

// Both a negative end-of-file value and a NUL byte end the input, so a stored character is never
// NUL and the scratch buffers work as C strings.
inline bool is_end(int c) { return c <= 0; }

}  // namespace

// ---------------------------------------------------------------- MIOFILE

MIOFILE::MIOFILE()
    : mem_file(nullptr),
      write_buf(nullptr),
      write_len(0),
      read_ptr(nullptr),
      stdio_file(nullptr),
      line(1) {}

// Closes and frees nothing: the file, the MFILE and the buffers stay the caller's, and must
// outlive their use here.
MIOFILE::~MIOFILE() {}

void MIOFILE::init_mfile(MFILE* mf) { mem_file = mf; }

void MIOFILE::init_file(FILE* f) { stdio_file = f; }

void MIOFILE::init_buf_read(const char* text) { read_ptr = text; }

void MIOFILE::init_buf_write(char* buf, int len) {
  write_buf = buf;
  write_len = len;
  // Emptied at once because printf appends after the text it finds in the buffer.
  if (buf && len >= 1) buf[0] = '\0';
}

// Writes to the first destination set: the MFILE, then the stdio file, then the buffer; with none
// it returns 0.
int MIOFILE::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = 0;
  if (mem_file) {
    result = mem_file->vprintf(format, args);
  } else if (stdio_file) {
    result = vfprintf(stdio_file, format, args);
  } else if (write_buf && write_len >= 1) {
    // Finds the end of what earlier calls wrote. With write_len 10 and "abc" held, cur is 3 and 7
    // bytes remain, terminator included. The result is the length the text needed, which can
    // exceed what fitted.
    size_t cur = strnlen(write_buf, static_cast<size_t>(write_len - 1));
    result = vsnprintf(write_buf + cur, static_cast<size_t>(write_len) - cur, format, args);
  }
  va_end(args);
  return result;
}

char* MIOFILE::fgets(char* buf, int size) {
  if (stdio_file) {
    char* r = ::fgets(buf, size, stdio_file);
    if (r && strchr(r, '\n')) line++;
    return r;
  }
  if (!read_ptr || !buf || size < 1) return nullptr;
  const char* nl = strchr(read_ptr, '\n');
  // In memory only a line ended by a line feed is delivered; without one read_ptr stays where it
  // was.
  if (!nl) return nullptr;
  size_t n = static_cast<size_t>(nl - read_ptr) + 1;
  // A longer line is cut to size - 1 characters, and its rest is passed over because read_ptr
  // moves beyond the line feed.
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(buf, read_ptr, n);
  buf[n] = '\0';
  read_ptr = nl + 1;
  line++;
  return buf;
}

// Undoes the last read, line count included. For memory the pointer just steps back, so c must be
// the character read last.
int MIOFILE::_ungetc(int c) {
  line -= (c == '\n');
  if (stdio_file) return ungetc(c, stdio_file);
  if (read_ptr) read_ptr--;
  return c;
}

bool MIOFILE::eof() { return !stdio_file || feof(stdio_file); }

// ---------------------------------------------------------------- scanners

XML_PARSER::XML_PARSER(MIOFILE* s)
    : token_is_tag(false), stream(s), token_line(0), decimal_numbers(false) {
  token[0] = '\0';
}

// Returns the kind of token found, with its text in buf stripped of white space at both ends.
// Overflow and end of input are returned as they are, and buf is then not a usable token.
int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
  if (!buf || len < 1) return XML_SCAN_OVERFLOW;
  for (;;) {
    int c = stream->read_char();
    if (is_end(c)) return XML_SCAN_EOF;
    if (is_ascii_space(c)) continue;
    // Only the main token records its line; values read into other buffers leave token_line at the
    // element they belong to.
    if (buf == token) token_line = stream->line;
    if (c == '<') {
      int r = scan_tag(buf, len, attr_buf, attr_len);
      if (r == XML_SCAN_COMMENT) continue;
      if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return r;
      strip_whitespace(buf);
      return r;
    }
    // A run of text up to the next '<'.
    int n = 0;
    for (;;) {
      // Keeps one byte for the terminator: a buffer of 256 takes at most 255 characters.
      if (n >= len - 1) {
        buf[n] = '\0';
        return XML_SCAN_OVERFLOW;
      }
      buf[n++] = static_cast<char>(c);
      c = stream->read_char();
      if (is_end(c)) {
        buf[n] = '\0';
        // Text that the input ends without a following '<' counts as end of input, not as a token.
        return XML_SCAN_EOF;
      }
      if (c == '<') {
        // The '<' goes back so that the next call sees the whole tag.
        stream->_ungetc(c);
        buf[n] = '\0';
        strip_whitespace(buf);
        return XML_SCAN_TEXT;
      }
    }
  }
}

// Called with the '<' already read. The name goes to buf and what follows the first white space to
// attr_buf: <a  b="1"> gives "a" and " b="1"", the second space being kept. Attributes beyond
// attr_len are dropped silently, while a name too long for buf is an overflow.
int XML_PARSER::scan_tag(char* buf, int len, char* attr_buf, int attr_len) {
  if (!buf || len < 1) return XML_SCAN_OVERFLOW;
  if (attr_len < 1) attr_buf = nullptr;
  int n = 0;       // characters stored in buf
  int attr_n = 0;  // characters stored in attr_buf
  int count = 0;   // characters read inside the brackets
  bool found_space = false;
  for (;;) {
    int c = stream->read_char();
    if (is_end(c) || c == '>') {
      buf[n] = '\0';
      if (attr_buf) attr_buf[attr_n] = '\0';
      if (is_end(c)) return XML_SCAN_EOF;
      if (attr_buf) attr_buf[attr_n] = '\0';
      return XML_SCAN_TAG;
    }
    bool to_attr;
    if (is_ascii_space(c)) {
      to_attr = found_space;  // the first white space after the name is dropped
      found_space = true;
      if (!to_attr) c = -1;
    } else {
      // A slash goes to the name even after white space, so <foo /> gives "foo/" just as <foo/>
      // does.
      to_attr = found_space && c != '/';
    }
    if (c >= 0) {
      if (to_attr) {
        if (attr_buf && attr_n < attr_len - 1) {
          attr_buf[attr_n++] = static_cast<char>(c);
        }
      } else {
        if (n >= len - 1) {
          buf[n] = '\0';
          if (attr_buf) attr_buf[attr_n] = '\0';
          return XML_SCAN_OVERFLOW;
        }
        buf[n++] = static_cast<char>(c);
      }
    }
    count++;
    // count makes this test run once, right after the third character, so only a tag that begins
    // with the marker is a comment.
    if (count == 3 && n >= 3 && memcmp(buf, "!--", 3) == 0) {
      return scan_comment();
    }
    if (count == 8 && n >= 8 && memcmp(buf, "![CDATA[", 8) == 0) {
      // The section's text is written from the start of buf, over the marker, with len - 8 bytes
      // as its limit.
      return scan_cdata(buf, len - n);
    }
  }
}

int XML_PARSER::scan_comment() {
  char window[kValueSize];
  int n = 0;
  for (;;) {
    int c = stream->read_char();
    if (is_end(c)) return XML_SCAN_EOF;
    window[n++] = static_cast<char>(c);
    window[n] = '\0';
    if (n >= 3 && strstr(window, "-->")) return XML_SCAN_COMMENT;
    // At 33 characters the oldest 16 are dropped and 17 kept, so the window stays small for a
    // comment of any length, and a "-->" whose first characters are already read is still found
    // whole.
    if (n > 32) {
      memmove(window, window + 16, static_cast<size_t>(n - 16) + 1);
      n -= 16;
    }
  }
}

int XML_PARSER::scan_cdata(char* buf, int len) {
  int n = 0;
  if (len < 1) return XML_SCAN_OVERFLOW;
  for (;;) {
    int c = stream->read_char();
    if (is_end(c)) {
      buf[n] = '\0';
      return XML_SCAN_EOF;
    }
    if (n < len - 1) buf[n++] = static_cast<char>(c);
    // The end marker can only be complete at a '>', so the search runs just then; a lone '>' in
    // the text is kept.
    if (c == '>') {
      buf[n] = '\0';
      char* p = strstr(buf, "]]>");
      if (p) {
        *p = '\0';
        return XML_SCAN_CDATA;
      }
    }
  }
}

// True means that no token was delivered and reading should stop; token_is_tag then keeps its
// earlier value. A token longer than the delivery limit is cut, not refused.
bool XML_PARSER::finish_token(int r) {
  if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return true;
  token_is_tag = (r == XML_SCAN_TAG);
  if (strlen(token) > static_cast<size_t>(kXmlTokenMaxDelivered)) {
    token[kXmlTokenMaxDelivered] = '\0';
  }
  return false;
}

// ------------------------------------------------------------ field parsers

bool XML_PARSER::read_tag(char* buf, int len) {
  int r = get_aux(buf, len, nullptr, 0);
  if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return false;
  token_is_tag = (r == XML_SCAN_TAG);
  return token_is_tag;
}

bool XML_PARSER::parse_start(const char* name) {
  char buf[kValueSize];
  if (!read_tag(buf, sizeof(buf))) return false;
  // An XML declaration before the root element is optional. Its attributes are dropped by the
  // scan, leaving "?xml" in buf.
  if (strstr(buf, "?xml") && !read_tag(buf, sizeof(buf))) return false;
  return name && strcmp(buf, name) == 0;
}

bool XML_PARSER::read_end_tag(const char* name) {
  char buf[kValueSize];
  return read_tag(buf, sizeof(buf)) && is_end_tag(buf, name);
}

// Reads the value and the end tag once the start tag has matched. An end tag straight away means
// an empty element and gives "".
bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
  int r = get_aux(buf, len, nullptr, 0);
  if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return false;
  if (r == XML_SCAN_TAG) {
    if (!is_end_tag(buf, name)) return false;
    buf[0] = '\0';
    return true;
  }
  if (!read_end_tag(name)) return false;
  // CDATA is literal text, so entities in it stay as written.
  if (r != XML_SCAN_CDATA) xml_unescape(buf);
  return true;
}

// On failure buf may already hold part of the value, since it is also the scan buffer.
bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
  if (!name || !buf || len < 1) return false;
  if (is_self_closing(token, name)) {
    buf[0] = '\0';
    return true;
  }
  if (!token_equals(name)) return false;
  return parse_str_aux(name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& value) {
  if (!name) return false;
  if (is_self_closing(token, name)) {
    value.clear();
    return true;
  }
  if (!token_equals(name)) return false;
  char* buf = static_cast<char*>(malloc(kStringScratchSize));
  if (!buf) return false;
  bool ok = parse_str_aux(name, buf, kStringScratchSize);
  // Assigned only on success, so a failed parse leaves value as it was.
  if (ok) value = buf;
  free(buf);
  return ok;
}

XML_PARSER::ValueKind XML_PARSER::read_value(const char* name, char* buf, int len) {
  if (!token_equals(name)) return kNoValue;
  int r = get_aux(buf, len, nullptr, 0);
  if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return kNoValue;
  token_is_tag = (r == XML_SCAN_TAG);
  return token_is_tag ? kTagValue : kTextValue;
}

// Shared by the numeric parsers: an empty element gives zero, and text must convert and be
// followed by the end tag.
template <typename T, typename Convert>
bool XML_PARSER::parse_number(const char* name, T& value, Convert convert) {
  char buf[kValueSize];
  ValueKind got = read_value(name, buf, sizeof(buf));
  if (got == kNoValue) return false;
  if (got == kTagValue) {
    if (!is_end_tag(buf, name)) return false;
    value = T();
    return true;
  }
  // Converted into a local, so value keeps its old content when the conversion or the end tag
  // fails.
  T v;
  if (!convert(buf, v)) return false;
  if (!read_end_tag(name)) return false;
  value = v;
  return true;
}

// Each converter takes the whole stripped text: false when it is out of
// range or not entirely used.
bool XML_PARSER::parse_int(const char* name, int& value) {
  // Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8. In base 10 "010" is 10, and "0x10"
  // fails because the conversion stops at the 'x'.
  int base = decimal_numbers ? 10 : 0;
  return parse_number(name, value, [base](const char* s, int& v) {
    char* end;
    // strtol sets errno on overflow but never clears it, so a stale value would look like a
    // failure.
    errno = 0;
    long x = strtol(s, &end, base);
    // Out of int's range is an error as well where long is wider than int.
    if (errno || *end || x < INT_MIN || x > INT_MAX) return false;
    v = static_cast<int>(x);
    return true;
  });
}

bool XML_PARSER::parse_long(const char* name, long& value) {
  return parse_number(name, value, [](const char* s, long& v) {
    char* end;
    errno = 0;
    v = strtol(s, &end, 0);
    return !errno && !*end;
  });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& value) {
  return parse_number(name, value, [](const char* s, unsigned long& v) {
    char* end;
    errno = 0;
    v = strtoul(s, &end, 0);
    return !errno && !*end;
  });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& value) {
  return parse_number(name, value, [](const char* s, unsigned long long& v) {
    char* end;
    errno = 0;
    v = strtoull(s, &end, 0);
    return !errno && !*end;
  });
}

bool XML_PARSER::parse_double(const char* name, double& value) {
  bool decimal = decimal_numbers;
  return parse_number(name, value, [decimal](const char* s, double& v) {
    // One sign is stepped over so that "-0x1p3" is recognised as hexadecimal too, which strtod
    // would otherwise accept.
    const char* digits = s + (*s == '-' || *s == '+');
    if (decimal && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return false;
    char* end;
    errno = 0;
    v = strtod(s, &end);
    return !errno && !*end;
  });
}

bool XML_PARSER::parse_bool(const char* name, bool& b) {
  if (!name) return false;
  char short_name[kValueSize];
  snprintf(short_name, sizeof(short_name), "%s", name);
  // The bare flag <name/> means true, where the other parsers take the self-closing form as empty
  // or do not match it.
  if (is_self_closing(token, short_name)) {
    b = true;
    return true;
  }
  char buf[kValueSize];
  // Text is required here: <name></name> gives false and leaves b alone, unlike the zero of
  // parse_number.
  if (read_value(name, buf, sizeof(buf)) != kTextValue) return false;
  char* end;
  long v = strtol(buf, &end, decimal_numbers ? 10 : 0);
  // Only numbers are read, any nonzero one being true; the word "true" stops the conversion at its
  // first letter and is refused.
  if (*end) return false;
  if (!read_end_tag(name)) return false;
  b = (v != 0);
  return true;
}

// ------------------------------------------------------- skipping, copying

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
  if (!tag) return;
  if (verbose) {
    skipped.msg("Unrecognized XML tag '<%s>' in %s; skipping", tag, where ? where : "");
  }
  // An end tag or a self-closing element has no content to pass over.
  if (strchr(tag, '/')) return;
  // The names of the elements still open, innermost last: nested elements,
  // also of the same name, are balanced without recursion.
  std::vector<std::string> open_tags;
  open_tags.push_back(tag);
  char buf[kValueSize];
  while (!open_tags.empty()) {
    // Reads by character instead of through get_aux, so text of any length between tags cannot
    // overflow buf.
    int c = stream->read_char();
    if (is_end(c)) return;
    if (c != '<') continue;
    int r = scan_tag(buf, sizeof(buf), nullptr, 0);
    if (r == XML_SCAN_EOF) return;
    if (r != XML_SCAN_TAG) continue;
    // Skipping "a" over <a><b/></a></a>: the inner a is pushed, "b/" changes nothing, the first /a
    // pops the inner one and the second ends the loop. An end tag that does not match the
    // innermost name is ignored.
    if (is_end_tag(buf, open_tags.back().c_str())) {
      open_tags.pop_back();
    } else if (!strchr(buf, '/')) {
      open_tags.push_back(buf);
    }
  }
}

// Copies the current element, its start tag rebuilt from token and so without attributes. What
// follows the start tag, end tag included, must fit in 1023 bytes. When that part fails, out holds
// the start tag alone.
int XML_PARSER::copy_element(std::string& out) {
  size_t tl = strlen(token);
  if (tl && token[tl - 1] == '/') {
    out = std::string("<") + token + ">";
    return 0;
  }
  if (strchr(token, '/')) return ERR_XML_PARSE;
  out = std::string("<") + token + ">";
  std::string end_tag = std::string("</") + token + ">";
  size_t end_len = end_tag.size();
  char buf[1024];
  size_t n = 0;
  while (n < sizeof(buf) - 1) {
    int c = stream->read_char();
    if (is_end(c)) return ERR_XML_PARSE;
    buf[n++] = static_cast<char>(c);
    // Compares the tail after each character. For token "a" and input hi</a>, the match comes at n
    // = 6, the cut at 2, and out becomes <a>hi</a>. The first end tag of this name ends the copy.
    if (n >= end_len && memcmp(buf + n - end_len, end_tag.data(), end_len) == 0) {
      buf[n - end_len] = '\0';
      strip_whitespace(buf);
      out += buf;
      out += end_tag;
      return 0;
    }
  }
  return ERR_XML_PARSE;
}

// Text and end tags are reported first, because known matters only for a start tag: it tells an
// element whose value failed to parse from one the caller has no field for.
void log_untaken_token(REPEAT_LOG& log, const char* where, const char* token, bool is_tag,
                       bool known) {
  if (!is_tag) {
    log.msg("%s: unexpected text %s", where, token);
  } else if (token[0] == '/') {
    log.msg("%s: unexpected end tag <%s>", where, token);
  } else {
    // "<name/>" names the element without its slash.
    size_t n = strlen(token);
    int shown = static_cast<int>(n > 0 && token[n - 1] == '/' ? n - 1 : n);
    log.msg(known ? "%s: the value of <%.*s> does not read, ignored"
                  : "%s: unknown element <%.*s>, ignored",
            where, shown, token);
  }
}
