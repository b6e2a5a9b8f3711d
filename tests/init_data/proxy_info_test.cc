// The proxy settings: what the reader computes and zeroes, and the writer
// read back.
#include "init_data/proxy_info.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error_numbers.h"
#include "support/mfile.h"

namespace {

// The first next_token() moves to the root's opening tag, because pi.parse() takes over from
// inside the element. The -1 means that no token could be read, so parse() was not reached.
int parse_proxy(const std::string& xml, PROXY_INFO& pi) {
  MIOFILE mf;
  mf.init_buf_read(xml.c_str());
  XML_PARSER xp(&mf);
  if (xp.next_token()) return -1;
  return pi.parse(xp);
}

TEST(ProxyInfo, ReaderZeroesThenReads) {
  PROXY_INFO cleared;
  EXPECT_EQ(cleared.http_server_port, 80);
  EXPECT_EQ(cleared.socks_server_port, 80);
  EXPECT_EQ(cleared.autodetect_port, 80);
  EXPECT_FALSE(cleared.has_proxy_server);

  PROXY_INFO pi;
  ASSERT_EQ(parse_proxy("<proxy_info><use_http_proxy/><http_server_name>proxy.lan"
                        "</http_server_name></proxy_info>",
                        pi),
            0);
  EXPECT_TRUE(pi.use_http_proxy);
  EXPECT_TRUE(pi.has_proxy_server);
  // The document gives no port, so 0 here against the constructor's 80 above shows that parse()
  // clears the object before it reads.
  EXPECT_EQ(pi.http_server_port, 0);
  EXPECT_EQ(pi.autodetect_port, 0);

  PROXY_INFO empty;
  ASSERT_EQ(parse_proxy("<proxy_info></proxy_info>", empty), 0);
  EXPECT_FALSE(empty.has_proxy_server);
  EXPECT_EQ(empty.socks_server_port, 0);
  EXPECT_STREQ(empty.no_proxy, "");

  // The text ends before </proxy_info>, and parse() reports that as an error although the element
  // inside is complete.
  EXPECT_EQ(parse_proxy("<proxy_info><use_socks_proxy/>", empty), ERR_XML_PARSE);
}

TEST(ProxyInfo, WriterOutputReadsBack) {
  PROXY_INFO pi;
  pi.use_http_proxy = true;
  pi.use_http_auth = true;
  snprintf(pi.http_server_name, sizeof(pi.http_server_name), "%s", "web.proxy");
  pi.http_server_port = 3128;
  snprintf(pi.http_user_name, sizeof(pi.http_user_name), "%s", "ann");
  // The password holds characters that are markup in XML, so it comes back intact below if the
  // writer escapes them and the reader undoes that.
  snprintf(pi.http_user_passwd, sizeof(pi.http_user_passwd), "%s", "p<&>w");
  pi.use_socks_proxy = false;
  // The SOCKS fields are filled although use_socks_proxy is false: the writer leaves the flag out
  // but still writes the name, port and login, as the values read back show.
  snprintf(pi.socks_server_name, sizeof(pi.socks_server_name), "%s", "socks.lan");
  pi.socks_server_port = 1080;
  snprintf(pi.socks5_user_name, sizeof(pi.socks5_user_name), "%s", "bob");
  snprintf(pi.socks5_user_passwd, sizeof(pi.socks5_user_passwd), "%s", "s3cret");
  snprintf(pi.no_proxy, sizeof(pi.no_proxy), "%s", "localhost,.lan");

  MFILE m;
  MIOFILE out;
  out.init_mfile(&m);
  pi.write(out);
  std::string xml(m.content, static_cast<size_t>(m.content_len));
  EXPECT_EQ(xml.find("use_socks_proxy"), std::string::npos);
  EXPECT_EQ(xml.find("autodetect"), std::string::npos);

  PROXY_INFO b;
  ASSERT_EQ(parse_proxy(xml, b), 0);
  EXPECT_TRUE(b.has_proxy_server);
  EXPECT_TRUE(b.use_http_proxy);
  EXPECT_TRUE(b.use_http_auth);
  EXPECT_FALSE(b.use_socks_proxy);
  EXPECT_STREQ(b.http_server_name, "web.proxy");
  EXPECT_EQ(b.http_server_port, 3128);
  EXPECT_STREQ(b.http_user_name, "ann");
  EXPECT_STREQ(b.http_user_passwd, "p<&>w");
  EXPECT_STREQ(b.socks_server_name, "socks.lan");
  EXPECT_EQ(b.socks_server_port, 1080);
  EXPECT_STREQ(b.socks5_user_name, "bob");
  EXPECT_STREQ(b.socks5_user_passwd, "s3cret");
  EXPECT_STREQ(b.no_proxy, "localhost,.lan");

  snprintf(pi.autodetect_server_name, sizeof(pi.autodetect_server_name), "%s", "wpad.lan");
  pi.autodetect_protocol = 1;
  // A second buffer keeps this output apart from the first. This test has not set the autodetect
  // port, so the 80 expected below is the constructor's.
  MFILE m2;
  out.init_mfile(&m2);
  pi.write(out);
  std::string with_auto(m2.content, static_cast<size_t>(m2.content_len));
  EXPECT_NE(with_auto.find("    <autodetect_server_name>wpad.lan</autodetect_server_name>\n"),
            std::string::npos);
  EXPECT_NE(with_auto.find("    <autodetect_port>80</autodetect_port>\n"), std::string::npos);
}

}  // namespace
