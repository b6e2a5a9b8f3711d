// The one XML reader: a small pull parser over a character stream, and the
// stream type (MIOFILE) that every XML writer writes through. Not a
// conforming XML parser: it splits input into tags and text runs and offers
// match-and-parse operations for a record's fields. Neither class owns the
// file or buffer it works on; one thread at a time per object.
#ifndef GK_SUPPORT_XML_PARSER_H
#define GK_SUPPORT_XML_PARSER_H

#include <stdio.h>
#include <string.h>

#include <string>

#include "support/repeat_log.h"

class MFILE;

// Results of XML_PARSER::get_aux and the scanners below it.
constexpr int XML_SCAN_COMMENT = 1;   // a comment was read and discarded
constexpr int XML_SCAN_EOF = 2;       // end of input (also a NUL byte)
constexpr int XML_SCAN_CDATA = 3;     // CDATA content read into the buffer
constexpr int XML_SCAN_TAG = 4;       // a tag read into the buffer
constexpr int XML_SCAN_TEXT = 5;      // a run of text read into the buffer
constexpr int XML_SCAN_OVERFLOW = 6;  // token did not fit; input left inside it

// The parser's token capacity, and the length a delivered token is cut to.
constexpr int kXmlTokenSize = 4096;
constexpr int kXmlTokenMaxDelivered = 246;

// One input source or output target: set exactly one with an init_* call and
// keep it alive while the MIOFILE is used. Reading uses stdio_file, else
// read_ptr; writing uses mem_file, else stdio_file, else write_buf.
class MIOFILE {
 public:
  MIOFILE();
  ~MIOFILE();  // releases nothing

  void init_mfile(MFILE* mf);
  void init_file(FILE* f);
  void init_buf_read(const char* text);
  // `buf` becomes the empty string (if len >= 1); output is cut to fit.
  void init_buf_write(char* buf, int len);

  // Appends formatted output to the target; returns the underlying call's
  // result (vsnprintf's would-be length for a buffer; 0 with no target).
  int printf(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // A line with its newline into `buf` (at most size-1 bytes, the rest of a
  // long line dropped); null at end (text after the last newline is never
  // returned from a memory source).
  char* fgets(char* buf, int size);
  // Pushes back the byte just read (stdio: ungetc; memory: moves the cursor
  // back one byte, `c` itself not stored). Returns c.
  int _ungetc(int c);
  // True without a stdio_file, else feof.
  bool eof();

  // The next input byte 1..255, or -1 at the end (or with no source). A
  // NUL byte is the end, in a file as in a memory source: it is not passed
  // and stays unread, so that nothing after it is ever read (no value of a
  // record holds one). A stdio stream is read without taking its lock: one
  // thread per stream.
  inline int read_char() {
    int c = -1;
    if (stdio_file) {
      c = getc_unlocked(stdio_file);
      if (c == 0) {
        ungetc(c, stdio_file);
        c = -1;
      }
    } else if (read_ptr && *read_ptr != '\0') {
      c = static_cast<unsigned char>(*read_ptr++);
    }
    line += (c == '\n');
    return c;
  }

  MFILE* mem_file;
  char* write_buf;
  int write_len;
  const char* read_ptr;
  FILE* stdio_file;
  // The line of the next byte to read, from 1: counted by read_char, fgets
  // and _ungetc, so it holds only while every read goes through them.
  int line;
};

// The pull parser. Field operations return false at once, reading nothing,
// when `token` is not their `name`; after a true result the stream stands
// after the element's end tag and `token` still holds its name.
class XML_PARSER {
 public:
  explicit XML_PARSER(MIOFILE* stream);

  // Scanners: fill `buf` (capacity `len` incl. NUL; len >= 1) and, for tags,
  // the attribute text into `attr_buf` (capacity `attr_len`; may be null).
  // Return an XML_SCAN_* result. Never write past the given capacities.
  int get_aux(char* buf, int len, char* attr_buf, int attr_len);
  int scan_tag(char* buf, int len, char* attr_buf, int attr_len);
  int scan_comment();
  int scan_cdata(char* buf, int len);

  // Reads the next token into `token` (cut to 246 characters). True means
  // stop: end of input or a token that did not fit; false: a token is there.
  inline bool next_token(char* attr_buf = nullptr, int attr_len = 0) {
    int r = get_aux(token, kXmlTokenSize, attr_buf, attr_len);
    return finish_token(r);
  }
  inline bool token_equals(const char* name) const { return name && strcmp(token, name) == 0; }

  // Reads the first element (skipping an "<?xml ...?>" declaration) and
  // tells whether it is the tag `name`. Does not change `token`.
  bool parse_start(const char* name);

  // Element text (unescaped unless CDATA) into `buf` (at most len-1 chars;
  // longer fails). "<name/>" gives the empty string. After a failure that
  // came after reading, `buf` holds what was read.
  bool parse_str(const char* name, char* buf, int len);
  // The same into a string (up to 262,143 chars); unchanged on failure.
  bool parse_string(const char* name, std::string& value);
  bool parse_str_aux(const char* name, char* buf, int len);

  // Numbers (base 0 for integers: 0x hex, leading 0 octal; with
  // `decimal_numbers` set, decimal only); "<name></name>" gives 0; the target
  // is written only on success. Malformed or out-of-range text fails and
  // leaves the end tag as the next token.
  bool parse_int(const char* name, int& value);
  bool parse_long(const char* name, long& value);
  bool parse_ulong(const char* name, unsigned long& value);
  bool parse_ulonglong(const char* name, unsigned long long& value);
  bool parse_double(const char* name, double& value);
  // "<name/>" gives true; "<name>N</name>" gives N != 0 (whole text a
  // number, read as the integers are); "<name></name>" fails with `b`
  // unchanged.
  bool parse_bool(const char* name, bool& b);

  // Skips the element whose start tag `tag` was just read, nested elements
  // included; logs "<time>: Unrecognized XML tag '<tag>' in <where>;
  // skipping" to standard error when `verbose`. Any nesting depth is
  // handled without recursion.
  void skip_unexpected(const char* tag, bool verbose, const char* where);
  // Copies the current element as text ("<tag>content</tag>", attributes not
  // reproduced; content up to 1023 characters): 0, or ERR_XML_PARSE.
  int copy_element(std::string& out);

  char token[kXmlTokenSize];
  bool token_is_tag;
  MIOFILE* stream;
  // The line on which `token` began (its '<', or its text's first
  // character); 0 before the first token.
  int token_line;
  // Numbers are read as decimal: a leading 0 is no octal prefix, and "0x"
  // (also in parse_double) is no number. For documents whose writers mean
  // 0443 as 443. Off after construction.
  bool decimal_numbers;
  // The skip messages of skip_unexpected, counted when they repeat: one
  // document may hold any number of unknown elements. Written out (with the
  // counts) when the parser goes.
  REPEAT_LOG skipped{32, timed_stderr_line};

 private:
  bool finish_token(int scan_result);
  // When the token is the start tag `name`, reads the token after it into
  // `buf`: kTextValue (token_is_tag cleared) or kTagValue (set); kNoValue
  // for another token, the end of input or an overflow (token_is_tag kept).
  enum ValueKind { kNoValue, kTagValue, kTextValue };
  ValueKind read_value(const char* name, char* buf, int len);
  template <typename T, typename Convert>
  bool parse_number(const char* name, T& value, Convert convert);
  // Reads a token into `buf`: true if it is a tag (token_is_tag then set);
  // text clears token_is_tag; end of input and overflow leave it.
  bool read_tag(char* buf, int len);
  // Reads the end tag after a value; true if it is "/name".
  bool read_end_tag(const char* name);
};

// Logs through `log` a token of a record that none of its field readers
// took (`is_tag`: whether it was a tag, as it was met), naming it as what
// it is: "WHERE: unknown element <name>, ignored" (a start tag, a misspelt
// name for instance), "WHERE: the value of <name> does not read, ignored"
// (`known`: an element of the record whose value was refused), "WHERE:
// unexpected end tag </name>" or "WHERE: unexpected text TEXT".
void log_untaken_token(REPEAT_LOG& log, const char* where, const char* token, bool is_tag,
                       bool known);

#endif  // GK_SUPPORT_XML_PARSER_H
