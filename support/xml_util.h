// Substring-level XML helpers for small fragments held in memory (control
// messages, soft-link files, single settings), and entity escaping. None of
// these checks well-formedness. All are thread-safe on distinct buffers.
#ifndef GK_SUPPORT_XML_UTIL_H
#define GK_SUPPORT_XML_UTIL_H

#include <stdio.h>

#include <string>

// `tag` with its brackets ("<soft_link>"): the text between the first '>'
// from the tag and the following '<', cut to len-1 bytes, stripped and
// unescaped, into `out`. False (out unchanged) when tag, '>' or '<' is
// missing or len < 1.
bool parse_str(const char* buf, const char* tag, char* out, int len);
// The same, cut to 1023 bytes, assigned on success only.
bool parse_str(const char* buf, const char* tag, std::string& out);

// `tag` bare ("suspend_network"): "<tag/>" or "<tag />" gives true;
// "<tag>N" gives N != 0 (strtol base 0; non-numbers read 0). Returns whether
// a value was found; `result` unchanged otherwise.
bool parse_bool(const char* buf, const char* tag, bool& result);

// The double-quoted value after `name` in `buf`, cut to len-1 bytes; empty
// when not found.
void parse_attr(const char* buf, const char* name, char* out, int len);

// Replaces the entities &lt; &gt; &quot; &apos; &amp; and decimal &#N; in
// place, in one pass.
void xml_unescape(char* s);

// Escapes & and < and control characters (tab, newline, CR as numeric
// references; other bytes below 32 dropped) and bytes 128..255 as "&#N;".
// Output NUL-terminated within `len` bytes (len >= 1): the escaped text
// whole when it fits in len - 1 bytes, else cut silently before the first
// byte whose escape no longer fits (never inside an entity).
void xml_escape(const char* in, char* out, int len);
// Only bytes 128..255 become "&#N;"; everything else is copied.
void non_ascii_escape(const char* in, char* out, int len);

// Copies the element whose start tag was just read from `in`, line by line
// up to its end tag, as "<tag_name>\n...</tag_name>\n" into a new heap string
// `*out` (free()). 0, ERR_MALLOC, or ERR_XML_PARSE at end of input.
int dup_element(FILE* in, const char* tag_name, char** out);

// Appends `s` to the heap string `p` (realloc). 0; ERR_MALLOC when the
// allocation fails (then `p` is freed and null).
int strcatdup(char*& p, const char* s);

#endif  // GK_SUPPORT_XML_UTIL_H
