// links: gk_support
// The substring-level helpers and entity functions on arbitrary text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/xml_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The helpers get no length with this pointer, so a zero byte in the input ends the text there.
  const char* buf = text.c_str();
  char out[256];
  std::string s;
  bool b = false;
  parse_str(buf, "<soft_link>", out, sizeof(out));
  // A size of 1 has room for the terminating NUL alone.
  parse_str(buf, "<a>", out, 1);
  parse_str(buf, "<x>", s);
  parse_bool(buf, "suspend_network", b);
  parse_attr(buf, "name", out, sizeof(out));
  parse_attr(buf, "n", out, 2);
  xml_escape(buf, out, sizeof(out));
  xml_escape(buf, out, 1);
  non_ascii_escape(buf, out, sizeof(out));
  // xml_unescape takes a writable pointer and no length, so the copy needs its own NUL, even for
  // empty input.
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  xml_unescape(copy.data());
  return 0;
}
