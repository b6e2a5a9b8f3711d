/*
 * Makes the benchmarks' inputs without a clock or an outside seed, so that two runs measure the
 * same data: byte buffers generated once per length and kept, and XML text built anew at each call
 * by repeating a numbered block.
 */
#include "bench_data.h"

#include <stdio.h>

#include <map>

const std::vector<unsigned char>& bench_bytes(size_t len) {
  static std::map<size_t, std::vector<unsigned char>> cache;
  // Elements of a std::map stay where they are when others are added, so a reference returned for
  // one length survives a call for another.
  std::vector<unsigned char>& v = cache[len];
  if (v.size() != len) {
    v.resize(len);
    // A xorshift state must not start at zero, or all later values would be zero too.
    unsigned int x = 2463534242u;
    for (size_t i = 0; i < len; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v[i] = static_cast<unsigned char>(x);
    }
  }
  return v;
}

std::string init_data_document(size_t approx_len) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<app_init_data>\n"
      "<major_version>7</major_version>\n<minor_version>24</minor_version>\n"
      "<app_name>guestkeeper</app_name>\n"
      "<project_preferences>\n<!-- project settings -->\n</project_preferences>\n";
  char buf[1024];
  // Whole blocks are added, so the result can overshoot approx_len by nearly a block plus the
  // closing tag.
  for (int i = 0; doc.size() < approx_len; i++) {
    int n = snprintf(buf, sizeof(buf),
                     "<user_name>volunteer &amp; friend %d</user_name>\n"
                     "<team_name>team&lt;%d&gt;</team_name>\n"
                     "<slot>%d</slot>\n<wu_cpu_time>%d.125</wu_cpu_time>\n"
                     "<rsc_fpops_est>%de12</rsc_fpops_est>\n"
                     "<host_info>\n  <p_ncpus>8</p_ncpus>\n  <m_nbytes>17179869184.0</m_nbytes>\n"
                     "  <domain_name>host-%d.example</domain_name>\n</host_info>\n"
                     "<global_preferences>\n  <run_if_user_active/>\n"
                     "  <cpu_usage_limit>75.0</cpu_usage_limit>\n</global_preferences>\n"
                     "<unknown_field a=\"1\"><nested>%d</nested></unknown_field>\n"
                     "<vbox_window>0</vbox_window>\n",
                     i, i, i, i, i + 1, i, i);
    if (n < 0) break;
    doc += buf;
  }
  doc += "</app_init_data>\n";
  return doc;
}
