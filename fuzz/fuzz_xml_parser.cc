// links: gk_support
// Drives the pull parser the way the record readers do: a start element, then
// every field operation on whatever token comes, nested skips and copies.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "support/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  MIOFILE mf;
  mf.init_buf_read(text.c_str());
  XML_PARSER xp(&mf);
  xp.parse_start("job");
  char attrs[256];
  char buf[64];
  std::string s;
  int i;
  long l;
  unsigned long ul;
  unsigned long long ull;
  double d;
  bool b;
  for (int steps = 0; steps < 10000; steps++) {
    if (xp.next_token(attrs, sizeof(attrs))) break;
    if (!xp.token_is_tag) continue;
    switch (xp.token[0] % 8) {
      case 0:
        xp.parse_int(xp.token, i);
        break;
      case 1:
        xp.parse_str(xp.token, buf, sizeof(buf));
        break;
      case 2:
        xp.parse_bool(xp.token, b);
        break;
      case 3:
        xp.parse_double(xp.token, d);
        break;
      case 4:
        xp.parse_string(xp.token, s);
        break;
      case 5:
        xp.parse_ulonglong(xp.token, ull);
        xp.parse_long(xp.token, l);
        break;
      case 6:
        xp.copy_element(s);
        xp.parse_ulong(xp.token, ul);
        break;
      default: {
        char tag[256];
        snprintf(tag, sizeof(tag), "%s", xp.token);
        xp.skip_unexpected(tag, false, "fuzz");
      }
    }
  }
  return 0;
}
