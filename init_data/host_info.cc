#include "init_data/host_info.h"

#include <ctype.h>
#include <math.h>
#include <string.h>

#include "support/error_numbers.h"
#include "support/xml_util.h"

namespace {

void write_escaped(MIOFILE& out, const char* tag, const char* text) {
  char buf[2048];
  xml_escape(text, buf, sizeof(buf));
  out.printf("    <%s>%s</%s>\n", tag, buf, tag);
}

// A double whose sign is dropped.
bool parse_abs_double(XML_PARSER& xp, const char* name, double& v) {
  if (!xp.parse_double(name, v)) return false;
  v = fabs(v);
  return true;
}

}  // namespace

void HOST_INFO::clear() {
  // Numbers and text buffers only: all bytes zero is the cleared state; the
  // coprocessor list then gets its own defaults.
  memset(static_cast<void*>(this), 0, sizeof(*this));
  coprocs.clear();
  for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
}

int HOST_INFO::parse(XML_PARSER& xp, bool static_only) {
  while (!xp.next_token()) {
    if (xp.token_equals("/host_info")) return 0;
    if (parse_abs_double(xp, "p_fpops", p_fpops) || parse_abs_double(xp, "p_iops", p_iops) ||
        parse_abs_double(xp, "p_membw", p_membw) || xp.parse_double("p_calculated", p_calculated) ||
        xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled) ||
        xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) {
      continue;
    }
    if (static_only) continue;
    if (xp.parse_str("p_features", p_features, sizeof(p_features))) {
      for (char* p = p_features; *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
      continue;
    }
    if (xp.parse_int("timezone", timezone) ||
        xp.parse_str("domain_name", domain_name, sizeof(domain_name)) ||
        xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr)) || xp.parse_int("p_ncpus", p_ncpus) ||
        xp.parse_str("p_vendor", p_vendor, sizeof(p_vendor)) ||
        xp.parse_str("p_model", p_model, sizeof(p_model)) ||
        xp.parse_double("m_nbytes", m_nbytes) || xp.parse_double("m_cache", m_cache) ||
        xp.parse_double("m_swap", m_swap) || xp.parse_double("d_total", d_total) ||
        xp.parse_double("d_free", d_free) || xp.parse_str("os_name", os_name, sizeof(os_name)) ||
        xp.parse_str("os_version", os_version, sizeof(os_version)) ||
        xp.parse_str("virtualbox_version", virtualbox_version, sizeof(virtualbox_version))) {
      continue;
    }
    if (xp.token_equals("coprocs")) {
      coprocs.parse(xp);
      continue;
    }
    if (xp.token_equals("opencl_cpu_prop")) {
      OPENCL_CPU_PROP prop;
      if (prop.parse(xp) == 0 && num_opencl_cpu_platforms < kMaxOpenclCpuPlatforms) {
        opencl_cpu_prop[num_opencl_cpu_platforms++] = prop;
      }
      continue;
    }
    // Anything else is passed over; its inner elements are looked at too.
  }
  return ERR_XML_PARSE;
}

void HOST_INFO::write(MIOFILE& out, bool with_network_identity, bool with_coprocessors) const {
  out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
  if (with_network_identity) {
    out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name,
               ip_addr);
  }
  out.printf("    <host_cpid>%s</host_cpid>\n    <p_ncpus>%d</p_ncpus>\n", host_cpid, p_ncpus);
  write_escaped(out, "p_vendor", p_vendor);
  write_escaped(out, "p_model", p_model);
  write_escaped(out, "p_features", p_features);
  out.printf(
      "    <p_fpops>%f</p_fpops>\n"
      "    <p_iops>%f</p_iops>\n"
      "    <p_membw>%f</p_membw>\n"
      "    <p_calculated>%f</p_calculated>\n"
      "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
      "    <m_nbytes>%f</m_nbytes>\n"
      "    <m_cache>%f</m_cache>\n"
      "    <m_swap>%f</m_swap>\n"
      "    <d_total>%f</d_total>\n"
      "    <d_free>%f</d_free>\n",
      p_fpops, p_iops, p_membw, p_calculated, p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache,
      m_swap, d_total, d_free);
  write_escaped(out, "os_name", os_name);
  write_escaped(out, "os_version", os_version);
  if (product_name[0]) write_escaped(out, "product_name", product_name);
  if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
  if (virtualbox_version[0]) write_escaped(out, "virtualbox_version", virtualbox_version);
  if (with_coprocessors) coprocs.write(out);
  for (int i = 0; i < num_opencl_cpu_platforms && i < kMaxOpenclCpuPlatforms; i++) {
    opencl_cpu_prop[i].write(out);
  }
  out.printf("</host_info>\n");
}
