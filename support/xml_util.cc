/*
 * Finds values in small XML fragments by plain substring search and converts entities in both
 * directions. The string form of parse_str goes through the buffer form, which cuts the raw text,
 * strips it and then unescapes it in place. Both escapers run one bounded walk, whose numeric
 * references xml_unescape turns back into the same bytes. dup_element instead reads a stream and
 * grows a heap string through strcatdup, handing it to the caller on success.
 */
#include "support/xml_util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/error_numbers.h"
#include "support/str_util.h"

bool parse_str(const char* buf, const char* tag, char* out, int len) {
  if (!buf || !tag || !out || len < 1) return false;
  const char* p = strstr(buf, tag);
  if (!p) return false;
  p = strchr(p, '>');
  if (!p) return false;
  p++;
  const char* q = strchr(p, '<');
  if (!q) return false;
  size_t n = static_cast<size_t>(q - p);
  if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
  memcpy(out, p, n);
  out[n] = '\0';
  // Stripping comes before unescaping, so white space written as a reference, such as "&#10;" at
  // the end of a value, survives.
  strip_whitespace(out);
  xml_unescape(out);
  return true;
}

bool parse_str(const char* buf, const char* tag, std::string& out) {
  char tmp[1024];
  if (!parse_str(buf, tag, tmp, sizeof(tmp))) return false;
  out = tmp;
  return true;
}

bool parse_bool(const char* buf, const char* tag, bool& result) {
  if (!buf || !tag || !strstr(buf, tag)) return false;
  std::string t(tag);
  // The self-closing form is looked for first in the whole buffer, so it wins over a "<tag>0" that
  // stands earlier.
  if (strstr(buf, ("<" + t + "/>").c_str()) || strstr(buf, ("<" + t + " />").c_str())) {
    result = true;
    return true;
  }
  std::string start = "<" + t + ">";
  const char* p = strstr(buf, start.c_str());
  if (!p) return false;
  // strtol sets errno on overflow but does not clear it on success; a stale value would make a
  // good number fail.
  errno = 0;
  long v = strtol(p + start.size(), nullptr, 0);
  if (errno) return false;
  result = v != 0;
  return true;
}

void parse_attr(const char* buf, const char* name, char* out, int len) {
  if (!out || len < 1) return;
  // Emptied first, so that each early return below leaves an empty string.
  out[0] = '\0';
  if (!buf || !name) return;
  const char* p = strstr(buf, name);
  if (!p) return;
  p = strchr(p, '"');
  if (!p) return;
  p++;
  const char* q = strchr(p, '"');
  if (!q) return;
  size_t n = static_cast<size_t>(q - p);
  if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
  memcpy(out, p, n);
  out[n] = '\0';
}

// Reads a decimal number the way atoi does (leading white space, a sign,
// digits); returns its low 8 bits and sets `end` after the digits.
static unsigned char read_char_reference(const char* p, const char*& end) {
  while (is_ascii_space(static_cast<unsigned char>(*p))) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Unsigned overflow wraps modulo a power of two, so the low 8 bits stay right for any number of
  // digits: 300 gives 44, and -1 gives 255.
  unsigned long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned long>(*p++ - '0');
  end = p;
  if (negative) v = 0 - v;
  return static_cast<unsigned char>(v & 0xff);
}

// Writing in place works because a reference takes at least two bytes and yields one, so `out`
// never passes `in`. Output is not read again: "&amp;lt;" becomes "&lt;", not "<". An unknown
// entity is copied as it stands.
void xml_unescape(char* s) {
  if (!s) return;
  char* out = s;
  const char* in = s;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
    } else if (!strncmp(in, "&lt;", 4)) {
      *out++ = '<';
      in += 4;
    } else if (!strncmp(in, "&gt;", 4)) {
      *out++ = '>';
      in += 4;
    } else if (!strncmp(in, "&quot;", 6)) {
      *out++ = '"';
      in += 6;
    } else if (!strncmp(in, "&apos;", 6)) {
      *out++ = '\'';
      in += 6;
    } else if (!strncmp(in, "&amp;", 5)) {
      *out++ = '&';
      in += 5;
    } else if (!strncmp(in, "&#", 2)) {
      const char* digits_end;
      char c = static_cast<char>(read_char_reference(in + 2, digits_end));
      const char* semi = strchr(digits_end, ';');
      in = semi ? semi + 1 : digits_end;
      *out++ = c;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// Shared walk of the two escapers: `escape_all` selects xml_escape's table.
static void escape_walk(const char* in, char* out, int len, bool escape_all) {
  if (!out || len < 1) return;
  int pos = 0;
  // Unsigned bytes keep values from 128 up positive for the tests below. Escaping goes byte by
  // byte, so a two-byte UTF-8 character becomes two references. A null `in` gives the empty
  // string.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); p && *p; p++) {
    char enc[16];
    int n;
    unsigned char c = *p;
    if (c >= 128) {
      n = snprintf(enc, sizeof(enc), "&#%d;", c);
    } else if (!escape_all) {
      enc[0] = static_cast<char>(c);
      n = 1;
    } else if (c == '&') {
      n = snprintf(enc, sizeof(enc), "&amp;");
    } else if (c == '<') {
      n = snprintf(enc, sizeof(enc), "&lt;");
    } else if (c == '\t' || c == '\n' || c == '\r') {
      n = snprintf(enc, sizeof(enc), "&#%d;", c);
    } else if (c < 32) {
      n = 0;
    } else {
      enc[0] = static_cast<char>(c);
      n = 1;
    }
    // An entity that does not fit whole ends the output: nothing is cut
    // inside one, and a text that fits, its last byte too, is kept whole.
    if (pos + n > len - 1) break;
    memcpy(out + pos, enc, static_cast<size_t>(n));
    pos += n;
  }
  // `pos` never exceeds len - 1, so the NUL fits. For "a<b", len 6 gives "a&lt;" and len 5 gives
  // just "a".
  out[pos] = '\0';
}

void xml_escape(const char* in, char* out, int len) { escape_walk(in, out, len, true); }

void non_ascii_escape(const char* in, char* out, int len) { escape_walk(in, out, len, false); }

int strcatdup(char*& p, const char* s) {
  size_t old_len = p ? strlen(p) : 0;
  size_t add = strlen(s);
  char* grown = static_cast<char*>(realloc(p, old_len + add + 1));
  if (!grown) {
    // A failed realloc leaves the old block allocated, so it is freed here; callers need no
    // cleanup after an error.
    free(p);
    p = nullptr;
    return ERR_MALLOC;
  }
  memcpy(grown + old_len, s, add + 1);
  p = grown;
  return 0;
}

int dup_element(FILE* in, const char* tag_name, char** out) {
  std::string start = std::string("<") + tag_name + ">\n";
  std::string end_marker = std::string("</") + tag_name + ">";
  char* result = nullptr;
  int retval = strcatdup(result, start.c_str());
  if (retval) return retval;
  char line[256];
  while (fgets(line, sizeof(line), in)) {
    if (strstr(line, end_marker.c_str())) {
      // The end tag replaces the whole line it was found on, so indentation before it is not
      // copied.
      retval = strcatdup(result, (end_marker + "\n").c_str());
      if (retval) return retval;
      *out = result;
      return 0;
    }
    retval = strcatdup(result, line);
    if (retval) return retval;
  }
  free(result);
  return ERR_XML_PARSE;
}
