// The client's proxy settings, carried inside the init data. The user names
// and passwords are kept in memory only, as the client gives them. A plain
// record; one thread at a time.
#ifndef GK_INIT_DATA_PROXY_INFO_H
#define GK_INIT_DATA_PROXY_INFO_H

#include "support/xml_parser.h"

struct PROXY_INFO {
  bool has_proxy_server;  // computed by parse
  bool use_http_proxy;
  bool use_http_auth;
  char http_server_name[256];
  int http_server_port;
  char http_user_name[256];
  char http_user_passwd[256];
  bool use_socks_proxy;
  char socks_server_name[256];
  int socks_server_port;
  char socks5_user_name[256];
  char socks5_user_passwd[256];
  char no_proxy[256];  // hosts reached without the proxy
  int autodetect_protocol;
  char autodetect_server_name[256];
  int autodetect_port;

  PROXY_INFO() { clear(); }
  // Everything empty or false; the three ports 80.
  void clear();
  // Entered after "<proxy_info>": zeroes the whole record (ports 0 unless
  // given), reads up to "/proxy_info" and sets has_proxy_server. 0, or
  // ERR_XML_PARSE when the input ends first.
  int parse(XML_PARSER& xp);
  // Writes the "<proxy_info>" element.
  void write(MIOFILE& out) const;
};

#endif  // GK_INIT_DATA_PROXY_INFO_H
