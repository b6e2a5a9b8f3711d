/*
 * Resets a proxy record, fills it from XML and prints it back as XML. The reader starts from an
 * all-zero record, so whatever the input leaves out ends up empty, false or 0. The writer relies
 * on this: it omits false flags, and it doesn't write has_proxy_server, which the reader works out
 * again from the host names.
 */
#include "init_data/proxy_info.h"

#include <string.h>

#include "support/error_numbers.h"
#include "support/xml_util.h"

namespace {

void write_escaped(MIOFILE& out, const char* tag, const char* text) {
  // The callers pass fields of 256 bytes, so at most 255 characters; 2048 bytes leave room for
  // eight output characters for each one.
  char buf[2048];
  xml_escape(text, buf, sizeof(buf));
  out.printf("    <%s>%s</%s>\n", tag, buf, tag);
}

}  // namespace

void PROXY_INFO::clear() {
  // Flags, numbers and text buffers only: all bytes zero, then the ports.
  memset(static_cast<void*>(this), 0, sizeof(*this));
  http_server_port = 80;
  socks_server_port = 80;
  autodetect_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
  // Unlike clear(), this leaves the ports at 0. Zeroing bytes works only while every member is a
  // plain number, flag or char array.
  memset(static_cast<void*>(this), 0, sizeof(*this));
  while (!xp.next_token()) {
    if (xp.token_equals("/proxy_info")) {
      // Either host name is enough; the use_ flags and ports don't count. If the input ends before
      // the closing tag, this stays false although fields already read keep their values.
      has_proxy_server = socks_server_name[0] || http_server_name[0];
      return 0;
    }
    // The || chain stops at the first call that takes the tag; a tag none of them takes is passed
    // over.
    if (xp.parse_bool("use_http_proxy", use_http_proxy) ||
        xp.parse_bool("use_socks_proxy", use_socks_proxy) ||
        xp.parse_bool("use_http_auth", use_http_auth) ||
        xp.parse_str("socks_server_name", socks_server_name, sizeof(socks_server_name)) ||
        xp.parse_str("http_server_name", http_server_name, sizeof(http_server_name)) ||
        xp.parse_int("socks_server_port", socks_server_port) ||
        xp.parse_int("http_server_port", http_server_port) ||
        xp.parse_str("socks5_user_name", socks5_user_name, sizeof(socks5_user_name)) ||
        xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd)) ||
        xp.parse_str("http_user_name", http_user_name, sizeof(http_user_name)) ||
        xp.parse_str("http_user_passwd", http_user_passwd, sizeof(http_user_passwd)) ||
        xp.parse_str("no_proxy", no_proxy, sizeof(no_proxy))) {
      continue;
    }
  }
  return ERR_XML_PARSE;
}

void PROXY_INFO::write(MIOFILE& out) const {
  out.printf("<proxy_info>\n");
  if (use_http_proxy) out.printf("    <use_http_proxy/>\n");
  if (use_socks_proxy) out.printf("    <use_socks_proxy/>\n");
  if (use_http_auth) out.printf("    <use_http_auth/>\n");
  out.printf(
      "    <socks_server_name>%s</socks_server_name>\n"
      "    <socks_server_port>%d</socks_server_port>\n"
      "    <http_server_name>%s</http_server_name>\n"
      "    <http_server_port>%d</http_server_port>\n",
      socks_server_name, socks_server_port, http_server_name, http_server_port);
  write_escaped(out, "socks5_user_name", socks5_user_name);
  write_escaped(out, "socks5_user_passwd", socks5_user_passwd);
  write_escaped(out, "http_user_name", http_user_name);
  write_escaped(out, "http_user_passwd", http_user_passwd);
  out.printf("    <no_proxy>%s</no_proxy>\n", no_proxy);
  // An empty server name drops the whole autodetect group, port and protocol included.
  if (autodetect_server_name[0]) {
    out.printf(
        "    <autodetect_protocol>%d</autodetect_protocol>\n"
        "    <autodetect_port>%d</autodetect_port>\n"
        "    <autodetect_server_name>%s</autodetect_server_name>\n",
        autodetect_protocol, autodetect_port, autodetect_server_name);
  }
  out.printf("</proxy_info>\n");
}
