/*
 * Reads and writes coprocessor descriptions as XML and estimates a device's peak speed when the
 * input gives none. COPROCS::parse puts a CPU entry in slot 0 and hands each known child element
 * to a matching record; vendor records stay whole in their own members, while their shared COPROC
 * part is also copied into the coprocs list. COPROCS::write goes the other way, laying each vendor
 * entry of the list over its vendor record to get a complete element. The parsers consume tokens
 * up to their own end tag and return ERR_XML_PARSE if the input ends first.
 */
#include "init_data/coproc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/error_numbers.h"
#include "support/repeat_log.h"
#include "support/util.h"
#include "support/xml_util.h"

namespace {

// Writes "<indent><tag>text</tag>" with the text XML-escaped.
void write_escaped(MIOFILE& out, const char* indent, const char* tag, const char* text) {
  char buf[2048];
  xml_escape(text, buf, sizeof(buf));
  out.printf("%s<%s>%s</%s>\n", indent, tag, buf, tag);
}

// Reads a text of up to three blank-separated integers into `v` (missing
// ones keep their value).
bool parse_int3(XML_PARSER& xp, const char* name, int* v) {
  char buf[256];
  if (!xp.parse_str(name, buf, sizeof(buf))) return false;
  // The count from sscanf is ignored: "512 256" sets two values, leaves v[2] as it was, and the
  // element still counts as read.
  sscanf(buf, "%d %d %d", &v[0], &v[1], &v[2]);
  return true;
}

// The fields that every vendor record reads, in their reading order.
bool parse_vendor_common(XML_PARSER& xp, COPROC& c) {
  // The chain ends at the first field that reads its value, so false tells the caller to try its
  // own fields. The type is not in the list, because clear_vendor fixes it.
  return xp.parse_int("count", c.count) || xp.parse_double("peak_flops", c.peak_flops) ||
         xp.parse_bool("have_cuda", c.have_cuda) || xp.parse_bool("have_cal", c.have_cal) ||
         xp.parse_bool("have_opencl", c.have_opencl) ||
         xp.parse_double("available_ram", c.available_ram) ||
         xp.parse_double("req_secs", c.req_secs) ||
         xp.parse_double("req_instances", c.req_instances) ||
         xp.parse_double("estimated_delay", c.estimated_delay);
}

void write_vendor_common(MIOFILE& out, const COPROC& c) {
  out.printf(
      "    <count>%d</count>\n"
      "    <peak_flops>%f</peak_flops>\n"
      "    <have_cuda>%d</have_cuda>\n"
      "    <have_cal>%d</have_cal>\n"
      "    <have_opencl>%d</have_opencl>\n"
      "    <available_ram>%f</available_ram>\n"
      "    <req_secs>%f</req_secs>\n"
      "    <req_instances>%f</req_instances>\n"
      "    <estimated_delay>%f</estimated_delay>\n",
      c.count, c.peak_flops, c.have_cuda ? 1 : 0, c.have_cal ? 1 : 0, c.have_opencl ? 1 : 0,
      c.available_ram, c.req_secs, c.req_instances, c.estimated_delay);
}

// Clears a vendor record's common part and sets its type.
void clear_vendor(COPROC& c, const char* type) {
  // The qualified name selects the base version of clear(). It must run first, since it empties
  // the type and sets estimated_delay to 0, and both are replaced below.
  c.COPROC::clear();
  snprintf(c.type, sizeof(c.type), "%s", type);
  c.estimated_delay = -1;
}

// Reads a "pci_info" element into the next free entry; entries past the
// capacity are read and dropped.
bool parse_pci(XML_PARSER& xp, COPROC& c) {
  if (!xp.token_equals("pci_info")) return false;
  PCI_INFO pi;
  // The entry is parsed before the capacity is tested, so its children are consumed even when the
  // array is full and cannot be taken for fields of the vendor record.
  if (pi.parse(xp) == 0 && c.pci_entry_count < kMaxCoprocInstances) {
    c.pci_entries[c.pci_entry_count++] = pi;
  }
  return true;
}

// A vendor element's OpenCL properties: when the token is "coproc_opencl",
// reads them into `prop` and returns that parse's result; 0 for any other token.
int parse_opencl_child(XML_PARSER& xp, OPENCL_DEVICE_PROP& prop) {
  // Because 0 also stands for an unrelated tag, callers can act only on a nonzero result, which
  // ends the vendor's parse.
  if (!xp.token_equals("coproc_opencl")) return 0;
  return prop.parse(xp, "/coproc_opencl");
}

// Reads a vendor record; on success its common part joins the list, on
// failure the record is reset.
template <class Vendor>
void read_vendor(XML_PARSER& xp, Vendor& record, COPROCS& list) {
  // add() takes a COPROC, so the list gets just the shared part, while the vendor details stay in
  // `record`, from where COPROCS::write takes them again.
  if (record.parse(xp) == 0) {
    list.add(record);
  } else {
    // A parse that failed midway leaves a half-filled record, so it goes back to its cleared
    // state.
    record.clear();
  }
}

}  // namespace

// ---------------------------------------------------------------- PCI_INFO

void PCI_INFO::clear() { bus_id = device_id = domain_id = 0; }

// Unknown children are passed over, and a missing number stays 0 from clear(). Input that ends
// before the end tag gives an error, on which parse_pci drops the entry.
int PCI_INFO::parse(XML_PARSER& xp) {
  clear();
  while (!xp.next_token()) {
    if (xp.token_equals("/pci_info")) return 0;
    if (xp.parse_int("bus_id", bus_id) || xp.parse_int("device_id", device_id) ||
        xp.parse_int("domain_id", domain_id)) {
      continue;
    }
  }
  return ERR_XML_PARSE;
}

void PCI_INFO::write(MIOFILE& out) const {
  out.printf(
      "    <pci_info>\n"
      "        <bus_id>%d</bus_id>\n"
      "        <device_id>%d</device_id>\n"
      "        <domain_id>%d</domain_id>\n"
      "    </pci_info>\n",
      bus_id, device_id, domain_id);
}

// ------------------------------------------------------- OPENCL_DEVICE_PROP

// A plain record of numbers and text buffers: all bytes zero is the cleared
// state.
void OPENCL_DEVICE_PROP::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

// The caller supplies the end tag because the same properties come as coproc_opencl in a vendor
// record and as opencl_cpu_info for a CPU. Nothing is cleared here: the owner's clear() does that
// beforehand, so a second element in the same record would overlay the first.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
  while (!xp.next_token()) {
    // The derived values are worked out at the end tag, since only then has the version text been
    // read, whatever the order of the children.
    if (xp.token_equals(end_tag)) {
      int major, minor;
      // "OpenCL 1.2" gives 1 * 100 + 2 = 102. A text in another form leaves the integer as it was.
      if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) == 2) {
        opencl_device_version_int = major * 100 + minor;
      }
      opencl_driver_revision = 0;
      // The revision is taken from the last opening bracket: for "OpenCL 1.2 AMD-APP (1348.5)" the
      // number read is 1348.5 and the result 134850. With no bracket, one at the very start, or no
      // number behind it, the revision stays 0.
      const char* p = strrchr(opencl_device_version, '(');
      double version;
      if (p && p > opencl_device_version && sscanf(p, "(%lf", &version) == 1) {
        opencl_driver_revision = nearest_int(version * 100);
      }
      return 0;
    }
    unsigned long long id;
    if (xp.parse_ulonglong("vendor_id", id)) {
      vendor_id = static_cast<unsigned int>(id);
      continue;
    }
    if (xp.parse_str("name", name, sizeof(name)) ||
        xp.parse_str("vendor", vendor, sizeof(vendor)) || xp.parse_int("available", available) ||
        xp.parse_ulonglong("half_fp_config", half_fp_config) ||
        xp.parse_ulonglong("single_fp_config", single_fp_config) ||
        xp.parse_ulonglong("double_fp_config", double_fp_config) ||
        xp.parse_int("endian_little", endian_little) ||
        xp.parse_ulonglong("execution_capabilities", execution_capabilities) ||
        xp.parse_str("extensions", extensions, sizeof(extensions)) ||
        xp.parse_ulonglong("global_mem_size", global_mem_size) ||
        xp.parse_ulonglong("local_mem_size", local_mem_size) ||
        xp.parse_int("max_clock_frequency", max_clock_frequency) ||
        xp.parse_int("max_compute_units", max_compute_units) ||
        xp.parse_int("nv_compute_capability_major", nv_compute_capability_major) ||
        xp.parse_int("nv_compute_capability_minor", nv_compute_capability_minor) ||
        xp.parse_int("amd_simd_per_compute_unit", amd_simd_per_compute_unit) ||
        xp.parse_int("amd_simd_width", amd_simd_width) ||
        xp.parse_int("amd_simd_instruction_width", amd_simd_instruction_width) ||
        xp.parse_str("opencl_platform_version", opencl_platform_version,
                     sizeof(opencl_platform_version)) ||
        xp.parse_str("opencl_device_version", opencl_device_version,
                     sizeof(opencl_device_version)) ||
        xp.parse_str("opencl_driver_version", opencl_driver_version,
                     sizeof(opencl_driver_version)) ||
        xp.parse_int("device_num", device_num) || xp.parse_double("peak_flops", peak_flops) ||
        xp.parse_double("opencl_available_ram", opencl_available_ram) ||
        xp.parse_int("opencl_device_index", opencl_device_index) ||
        xp.parse_bool("warn_bad_cuda", warn_bad_cuda)) {
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// The tag must pair with the end tag that the caller's reader gives to parse(). The two values
// derived from the device version are not written, because parse() works them out again from the
// text.
void OPENCL_DEVICE_PROP::write(MIOFILE& out, const char* tag) const {
  out.printf("    <%s>\n", tag);
  write_escaped(out, "        ", "name", name);
  write_escaped(out, "        ", "vendor", vendor);
  out.printf(
      "        <vendor_id>%u</vendor_id>\n"
      "        <available>%d</available>\n"
      "        <half_fp_config>%llu</half_fp_config>\n"
      "        <single_fp_config>%llu</single_fp_config>\n"
      "        <double_fp_config>%llu</double_fp_config>\n"
      "        <endian_little>%d</endian_little>\n"
      "        <execution_capabilities>%llu</execution_capabilities>\n",
      vendor_id, available, half_fp_config, single_fp_config, double_fp_config, endian_little,
      execution_capabilities);
  write_escaped(out, "        ", "extensions", extensions);
  out.printf(
      "        <global_mem_size>%llu</global_mem_size>\n"
      "        <local_mem_size>%llu</local_mem_size>\n"
      "        <max_clock_frequency>%d</max_clock_frequency>\n"
      "        <max_compute_units>%d</max_compute_units>\n"
      "        <nv_compute_capability_major>%d</nv_compute_capability_major>\n"
      "        <nv_compute_capability_minor>%d</nv_compute_capability_minor>\n"
      "        <amd_simd_per_compute_unit>%d</amd_simd_per_compute_unit>\n"
      "        <amd_simd_width>%d</amd_simd_width>\n"
      "        <amd_simd_instruction_width>%d</amd_simd_instruction_width>\n",
      global_mem_size, local_mem_size, max_clock_frequency, max_compute_units,
      nv_compute_capability_major, nv_compute_capability_minor, amd_simd_per_compute_unit,
      amd_simd_width, amd_simd_instruction_width);
  write_escaped(out, "        ", "opencl_platform_version", opencl_platform_version);
  write_escaped(out, "        ", "opencl_device_version", opencl_device_version);
  write_escaped(out, "        ", "opencl_driver_version", opencl_driver_version);
  out.printf(
      "        <device_num>%d</device_num>\n"
      "        <peak_flops>%f</peak_flops>\n"
      "        <opencl_available_ram>%f</opencl_available_ram>\n"
      "        <opencl_device_index>%d</opencl_device_index>\n"
      "        <warn_bad_cuda>%d</warn_bad_cuda>\n"
      "    </%s>\n",
      device_num, peak_flops, opencl_available_ram, opencl_device_index, warn_bad_cuda ? 1 : 0,
      tag);
}

// ---------------------------------------------------------- OPENCL_CPU_PROP

void OPENCL_CPU_PROP::clear() {
  platform_vendor[0] = '\0';
  opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
  clear();
  while (!xp.next_token()) {
    if (xp.token_equals("/opencl_cpu_prop")) {
      // A record without a platform vendor is rejected, even when its device properties were read.
      return platform_vendor[0] ? 0 : ERR_XML_PARSE;
    }
    if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
    if (xp.token_equals("opencl_cpu_info")) {
      int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
      if (retval) return retval;
    }
  }
  return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write(MIOFILE& out) const {
  out.printf("<opencl_cpu_prop>\n");
  write_escaped(out, "    ", "platform_vendor", platform_vendor);
  opencl_prop.write(out, "opencl_cpu_info");
  out.printf("</opencl_cpu_prop>\n");
}

// ------------------------------------------------------------------ COPROC

void COPROC::clear() {
  type[0] = '\0';
  count = 0;
  non_gpu = false;
  peak_flops = 0;
  have_cuda = have_cal = have_opencl = false;
  available_ram = 0;
  req_secs = req_instances = 0;
  estimated_delay = 0;
  for (int i = 0; i < kMaxCoprocInstances; i++) {
    // Instance i is device i unless a device_nums element says otherwise.
    device_nums[i] = i;
    pci_entries[i].clear();
  }
  pci_entry_count = 0;
  opencl_device.clear();
}

int COPROC::parse(XML_PARSER& xp) {
  clear();
  char buf[256];
  while (!xp.next_token()) {
    // The type is the one required field, as COPROCS::lookup tells entries apart by it.
    if (xp.token_equals("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
    if (xp.parse_str("type", type, sizeof(type)) || xp.parse_int("count", count) ||
        xp.parse_double("req_secs", req_secs) || xp.parse_double("req_instances", req_instances) ||
        xp.parse_double("peak_flops", peak_flops)) {
      continue;
    }
    if (xp.parse_str("device_nums", buf, sizeof(buf))) {
      // Blank-separated numbers replace the defaults from the front.
      char* p = buf;
      // For "2 3" the first two entries become 2 and 3, and the later ones keep their own index.
      // strtol sets end to p when it finds no number, which stops the loop at the end of the text
      // or at a non-numeric item.
      for (int i = 0; i < kMaxCoprocInstances; i++) {
        char* end;
        long v = strtol(p, &end, 10);
        if (end == p) break;
        device_nums[i] = static_cast<int>(v);
        p = end;
      }
      continue;
    }
    if (xp.parse_bool("non_gpu", non_gpu)) continue;
  }
  return ERR_XML_PARSE;
}

void COPROC::write(MIOFILE& out) const {
  out.printf("<coproc>\n");
  write_escaped(out, "    ", "type", type);
  out.printf(
      "    <count>%d</count>\n"
      "    <req_secs>%f</req_secs>\n"
      "    <req_instances>%f</req_instances>\n"
      "    <peak_flops>%f</peak_flops>\n",
      count, req_secs, req_instances, peak_flops);
  // The device numbers of the instances, as far as they fit the reader's
  // 255-character value.
  char nums[256] = "";
  size_t len = 0;
  for (int i = 0; i < count && i < kMaxCoprocInstances; i++) {
    char one[16];
    int n = snprintf(one, sizeof(one), "%s%d", i ? " " : "", device_nums[i]);
    // n leaves out the terminator, so >= keeps one byte free for it: at len 250 a five-character
    // piece makes 255 and fits, while a six-character one makes 256 and ends the list. A number is
    // left out whole rather than cut.
    if (n < 0 || len + static_cast<size_t>(n) >= sizeof(nums)) break;
    // The extra byte is the terminator, so nums is a valid string after each turn.
    memcpy(nums + len, one, static_cast<size_t>(n) + 1);
    len += static_cast<size_t>(n);
  }
  // With a count of 0 the text stays empty and the element is left out, so the reader keeps its
  // default numbering.
  if (len) out.printf("    <device_nums>%s</device_nums>\n", nums);
  out.printf("    <non_gpu>%d</non_gpu>\n</coproc>\n", non_gpu ? 1 : 0);
}

// ----------------------------------------------------------- COPROC_NVIDIA

void COPROC_NVIDIA::clear() {
  clear_vendor(*this, "NVIDIA");
  cudaVersion = drvVersion = 0;
  name[0] = '\0';
  totalGlobalMem = sharedMemPerBlock = 0;
  regsPerBlock = warpSize = 0;
  memPitch = 0;
  maxThreadsPerBlock = 0;
  for (int i = 0; i < 3; i++) maxThreadsDim[i] = maxGridSize[i] = 0;
  clockRate = 0;
  totalConstMem = 0;
  major = minor = 0;
  textureAlignment = 0;
  deviceOverlap = multiProcessorCount = 0;
}

// Multiplies the clock, the number of units and per-version figures for cores and operations. With
// major 3, a clockRate of 1000000 and 8 processors, this gives 2 * 192 * 1000000 * 1000 * 8 =
// 3.072e12.
double COPROC_NVIDIA::estimated_peak_flops() const {
  // The version reported by OpenCL wins over major and minor. The minor is chosen by testing the
  // OpenCL major too, because an OpenCL minor of 0 is valid and must not be replaced by the other
  // source's minor.
  int cc_major =
      opencl_device.nv_compute_capability_major ? opencl_device.nv_compute_capability_major : major;
  int cc_minor =
      opencl_device.nv_compute_capability_major ? opencl_device.nv_compute_capability_minor : minor;
  double cores = 0, ops = 0;
  if (cc_major == 1) {
    cores = 8;
    ops = 3;
  } else if (cc_major == 2) {
    // Major 2 is the one case where the minor matters: 32 cores for minor 0, 48 for any other.
    cores = cc_minor ? 48 : 32;
    ops = 2;
  } else if (cc_major == 3) {
    cores = 192;
    ops = 2;
  } else if (cc_major) {
    cores = 128;
    ops = 2;
  }
  double x;
  // The scale differs with the source: clockRate is multiplied by 1000, max_clock_frequency by a
  // million. ops and cores are doubles, so the product is not formed in int, where it would
  // overflow.
  if (clockRate) {
    x = ops * cores * clockRate * 1000.0 * multiProcessorCount;
  } else if (opencl_device.nv_compute_capability_major) {
    x = opencl_device.max_clock_frequency * 1e6 * cores * ops * opencl_device.max_compute_units;
  } else if (opencl_device.max_compute_units) {
    // Without a capability version there is no core count to apply, so a flat factor is used: 10
    // units at 1000 give 10 * 1000 * 96e6 = 9.6e11.
    x = opencl_device.max_compute_units * static_cast<double>(opencl_device.max_clock_frequency) *
        96e6;
  } else {
    x = 0;
  }
  // With no usable figures a fixed 5e10 is returned, so the estimate is always above zero.
  return x > 0 ? x : 5e10;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
  clear();
  while (!xp.next_token()) {
    if (xp.token_equals("/coproc_cuda")) {
      // Both defaults are filled in at the end tag, when the clock, the units, the memory size and
      // the OpenCL child have been seen. Nonzero values from the input win, so a record written
      // with its estimate reads back without a new one.
      if (peak_flops == 0) peak_flops = estimated_peak_flops();
      if (available_ram == 0) available_ram = totalGlobalMem;
      return 0;
    }
    if (parse_vendor_common(xp, *this) || xp.parse_int("cudaVersion", cudaVersion) ||
        xp.parse_int("drvVersion", drvVersion) || xp.parse_str("name", name, sizeof(name)) ||
        xp.parse_double("totalGlobalMem", totalGlobalMem) ||
        xp.parse_double("sharedMemPerBlock", sharedMemPerBlock) ||
        xp.parse_int("regsPerBlock", regsPerBlock) || xp.parse_int("warpSize", warpSize) ||
        xp.parse_double("memPitch", memPitch) ||
        xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock) ||
        parse_int3(xp, "maxThreadsDim", maxThreadsDim) ||
        parse_int3(xp, "maxGridSize", maxGridSize) || xp.parse_int("clockRate", clockRate) ||
        xp.parse_double("totalConstMem", totalConstMem) || xp.parse_int("major", major) ||
        xp.parse_int("minor", minor) || xp.parse_double("textureAlignment", textureAlignment) ||
        xp.parse_int("deviceOverlap", deviceOverlap) ||
        xp.parse_int("multiProcessorCount", multiProcessorCount) || parse_pci(xp, *this)) {
      continue;
    }
    // The OpenCL child stands apart from the chain above because its result is an error code, not
    // a sign that the tag was recognised.
    int retval = parse_opencl_child(xp, opencl_device);
    if (retval) return retval;
  }
  return ERR_XML_PARSE;
}

void COPROC_NVIDIA::write(MIOFILE& out) const {
  out.printf("<coproc_cuda>\n");
  write_vendor_common(out, *this);
  out.printf("    <cudaVersion>%d</cudaVersion>\n    <drvVersion>%d</drvVersion>\n", cudaVersion,
             drvVersion);
  write_escaped(out, "    ", "name", name);
  out.printf(
      "    <totalGlobalMem>%f</totalGlobalMem>\n"
      "    <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
      "    <regsPerBlock>%d</regsPerBlock>\n"
      "    <warpSize>%d</warpSize>\n"
      "    <memPitch>%f</memPitch>\n"
      "    <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
      "    <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
      "    <maxGridSize>%d %d %d</maxGridSize>\n"
      "    <clockRate>%d</clockRate>\n"
      "    <totalConstMem>%f</totalConstMem>\n"
      "    <major>%d</major>\n"
      "    <minor>%d</minor>\n"
      "    <textureAlignment>%f</textureAlignment>\n"
      "    <deviceOverlap>%d</deviceOverlap>\n"
      "    <multiProcessorCount>%d</multiProcessorCount>\n",
      totalGlobalMem, sharedMemPerBlock, regsPerBlock, warpSize, memPitch, maxThreadsPerBlock,
      maxThreadsDim[0], maxThreadsDim[1], maxThreadsDim[2], maxGridSize[0], maxGridSize[1],
      maxGridSize[2], clockRate, totalConstMem, major, minor, textureAlignment, deviceOverlap,
      multiProcessorCount);
  for (int i = 0; i < pci_entry_count && i < kMaxCoprocInstances; i++) pci_entries[i].write(out);
  opencl_device.write(out, "coproc_opencl");
  out.printf("</coproc_cuda>\n");
}

// -------------------------------------------------------------- COPROC_ATI

void COPROC_ATI::clear() {
  clear_vendor(*this, "ATI");
  name[0] = '\0';
  CALVersion[0] = '\0';
  version_num = 0;
  amdrt_detected = atirt_detected = false;
  target = localRAM = uncachedRemoteRAM = cachedRemoteRAM = 0;
  engineClock = memoryClock = wavefrontSize = numberOfSIMD = 0;
  doublePrecision = false;
  pitch_alignment = surface_alignment = 0;
  maxResource1DWidth = maxResource2DWidth = maxResource2DHeight = 0;
}

double COPROC_ATI::estimated_peak_flops() const {
  double x;
  const OPENCL_DEVICE_PROP& cl = opencl_device;
  if (numberOfSIMD) {
    // The first source that has data decides. With numberOfSIMD 10, wavefrontSize 64 and
    // engineClock 800 the result is 10 * 64 * 800 * 5e6 = 2.56e12. The cast comes first so that
    // the product is formed in double, not in int.
    x = static_cast<double>(numberOfSIMD) * wavefrontSize * engineClock * 5e6;
  } else if (cl.amd_simd_per_compute_unit) {
    // A clock of 1000 with 32 compute units, 4 SIMDs per unit, width 16 and instruction width 1
    // gives 1000 * 1e6 * 32 * 4 * 16 * 1 * 2 = 4.096e12.
    x = cl.max_clock_frequency * 1e6 * cl.max_compute_units * cl.amd_simd_per_compute_unit *
        cl.amd_simd_width * cl.amd_simd_instruction_width * 2;
  } else if (cl.max_compute_units) {
    x = cl.max_compute_units * static_cast<double>(cl.max_clock_frequency) * 80e6;
  } else {
    x = 0;
  }
  return x > 0 ? x : 5e10;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
  clear();
  while (!xp.next_token()) {
    if (xp.token_equals("/coproc_ati")) {
      int a, b, c;
      // "1.4.1734" becomes 1 * 10000000 + 4 * 10000 + 1734 = 10041734. Such numbers sort like the
      // versions as long as the middle part is below 1000 and the last below 10000. Other forms
      // leave version_num at 0.
      if (sscanf(CALVersion, "%d.%d.%d", &a, &b, &c) == 3) {
        version_num = a * 10000000 + b * 10000 + c;
      }
      if (peak_flops == 0) peak_flops = estimated_peak_flops();
      // localRAM is an int; multiplying by a double keeps a value such as 2048, which gives
      // 2147483648, from overflowing.
      if (available_ram == 0) available_ram = localRAM * 1048576.0;
      return 0;
    }
    int dp;
    // The field is a bool but travels as a number, so any nonzero value counts as true.
    if (xp.parse_int("doublePrecision", dp)) {
      doublePrecision = dp != 0;
      continue;
    }
    if (parse_vendor_common(xp, *this) || xp.parse_str("name", name, sizeof(name)) ||
        xp.parse_str("CALVersion", CALVersion, sizeof(CALVersion)) ||
        xp.parse_bool("amdrt_detected", amdrt_detected) ||
        xp.parse_bool("atirt_detected", atirt_detected) || xp.parse_int("target", target) ||
        xp.parse_int("localRAM", localRAM) ||
        xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM) ||
        xp.parse_int("cachedRemoteRAM", cachedRemoteRAM) ||
        xp.parse_int("engineClock", engineClock) || xp.parse_int("memoryClock", memoryClock) ||
        xp.parse_int("wavefrontSize", wavefrontSize) ||
        xp.parse_int("numberOfSIMD", numberOfSIMD) ||
        xp.parse_int("pitch_alignment", pitch_alignment) ||
        xp.parse_int("surface_alignment", surface_alignment) ||
        xp.parse_int("maxResource1DWidth", maxResource1DWidth) ||
        xp.parse_int("maxResource2DWidth", maxResource2DWidth) ||
        xp.parse_int("maxResource2DHeight", maxResource2DHeight)) {
      continue;
    }
    int retval = parse_opencl_child(xp, opencl_device);
    if (retval) return retval;
  }
  return ERR_XML_PARSE;
}

// version_num is not written, because parse() works it out again from CALVersion.
void COPROC_ATI::write(MIOFILE& out) const {
  out.printf("<coproc_ati>\n");
  write_vendor_common(out, *this);
  write_escaped(out, "    ", "name", name);
  write_escaped(out, "    ", "CALVersion", CALVersion);
  out.printf(
      "    <amdrt_detected>%d</amdrt_detected>\n"
      "    <atirt_detected>%d</atirt_detected>\n"
      "    <target>%d</target>\n"
      "    <localRAM>%d</localRAM>\n"
      "    <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
      "    <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
      "    <engineClock>%d</engineClock>\n"
      "    <memoryClock>%d</memoryClock>\n"
      "    <wavefrontSize>%d</wavefrontSize>\n"
      "    <numberOfSIMD>%d</numberOfSIMD>\n"
      "    <doublePrecision>%d</doublePrecision>\n"
      "    <pitch_alignment>%d</pitch_alignment>\n"
      "    <surface_alignment>%d</surface_alignment>\n"
      "    <maxResource1DWidth>%d</maxResource1DWidth>\n"
      "    <maxResource2DWidth>%d</maxResource2DWidth>\n"
      "    <maxResource2DHeight>%d</maxResource2DHeight>\n",
      amdrt_detected ? 1 : 0, atirt_detected ? 1 : 0, target, localRAM, uncachedRemoteRAM,
      cachedRemoteRAM, engineClock, memoryClock, wavefrontSize, numberOfSIMD,
      doublePrecision ? 1 : 0, pitch_alignment, surface_alignment, maxResource1DWidth,
      maxResource2DWidth, maxResource2DHeight);
  opencl_device.write(out, "coproc_opencl");
  out.printf("</coproc_ati>\n");
}

// ------------------------------------------------------------ COPROC_INTEL

void COPROC_INTEL::clear() {
  clear_vendor(*this, "intel_gpu");
  name[0] = '\0';
  version[0] = '\0';
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
  clear();
  while (!xp.next_token()) {
    if (xp.token_equals("/coproc_intel_gpu")) {
      if (peak_flops == 0) {
        // 48 units at 1000 give 48 * 1000 * 8 * 1e6 = 3.84e11. Without OpenCL figures the product
        // is 0 and 45e9 is used instead.
        double x = static_cast<double>(opencl_device.max_compute_units) *
                   opencl_device.max_clock_frequency * 8 * 1e6;
        peak_flops = x > 0 ? x : 45e9;
      }
      // This record has no memory size of its own, so the OpenCL one fills in.
      if (available_ram == 0) available_ram = static_cast<double>(opencl_device.global_mem_size);
      return 0;
    }
    if (parse_vendor_common(xp, *this) || xp.parse_str("name", name, sizeof(name)) ||
        xp.parse_str("version", version, sizeof(version))) {
      continue;
    }
    int retval = parse_opencl_child(xp, opencl_device);
    if (retval) return retval;
  }
  return ERR_XML_PARSE;
}

void COPROC_INTEL::write(MIOFILE& out) const {
  out.printf("<coproc_intel_gpu>\n");
  write_vendor_common(out, *this);
  write_escaped(out, "    ", "name", name);
  write_escaped(out, "    ", "version", version);
  opencl_device.write(out, "coproc_opencl");
  out.printf("</coproc_intel_gpu>\n");
}

// ----------------------------------------------------------------- COPROCS

void COPROCS::clear() {
  // All slots are cleared, not just those in use. The CPU name has to be set after this loop,
  // which would empty it again, and it counts in n_rsc, so devices start at index 1.
  for (int i = 0; i < kMaxRsc; i++) coprocs[i].clear();
  nvidia.clear();
  ati.clear();
  intel_gpu.clear();
  snprintf(coprocs[0].type, sizeof(coprocs[0].type), "%s", "CPU");
  n_rsc = 1;
}

// Types are unique within the list. The capacity is tested first, so a full list reports
// ERR_BUFFER_OVERFLOW even for a type it already holds. "CPU" is refused as a duplicate, because
// clear() gives it slot 0.
int COPROCS::add(const COPROC& c) {
  if (n_rsc >= kMaxRsc) return ERR_BUFFER_OVERFLOW;
  if (lookup(c.type)) return ERR_DUP_NAME;
  coprocs[n_rsc++] = c;
  return 0;
}

// The pointer leads into the coprocs array itself, so changes made through it alter the list, and
// the next clear() or parse() overwrites what it points to. Null means that no entry has the type.
COPROC* COPROCS::lookup(const char* type) {
  for (int i = 0; i < n_rsc && i < kMaxRsc; i++) {
    if (strcmp(coprocs[i].type, type) == 0) return &coprocs[i];
  }
  return nullptr;
}

int COPROCS::parse(XML_PARSER& xp) {
  clear();
  REPEAT_LOG failed(32, plain_stderr_line);  // the list may be long: repeats counted
  while (!xp.next_token()) {
    if (xp.token_equals("/coprocs")) return 0;
    if (xp.token_equals("coproc_cuda")) {
      read_vendor(xp, nvidia, *this);
    } else if (xp.token_equals("coproc_ati")) {
      read_vendor(xp, ati, *this);
    } else if (xp.token_equals("coproc_intel_gpu")) {
      read_vendor(xp, intel_gpu, *this);
    } else if (xp.token_equals("coproc")) {
      // A fresh local for each element keeps a failed parse out of the list; the failure is
      // reported and the remaining elements are still read.
      COPROC c;
      int retval = c.parse(xp);
      if (retval) {
        failed.msg("failed to parse <coproc>: %d", retval);
      } else {
        add(c);
      }
    }
  }
  return ERR_XML_PARSE;
}

void COPROCS::write(MIOFILE& out) const {
  out.printf("<coprocs>\n");
  // Starts at 1 because the CPU entry has no element of its own; clear() creates it again on
  // reading.
  for (int i = 1; i < n_rsc && i < kMaxRsc; i++) {
    const COPROC& c = coprocs[i];
    // A vendor entry goes out with its vendor record's description and the
    // entry's own common part.
    if (strcmp(c.type, nvidia.type) == 0) {
      // The assignment through the COPROC reference replaces just the base part of the copy, so a
      // count or request changed in the list is written, while the name, clock and other vendor
      // fields come from the record. The member itself stays unchanged.
      COPROC_NVIDIA v = nvidia;
      static_cast<COPROC&>(v) = c;
      v.write(out);
    } else if (strcmp(c.type, ati.type) == 0) {
      COPROC_ATI v = ati;
      static_cast<COPROC&>(v) = c;
      v.write(out);
    } else if (strcmp(c.type, intel_gpu.type) == 0) {
      COPROC_INTEL v = intel_gpu;
      static_cast<COPROC&>(v) = c;
      v.write(out);
    } else {
      // Types other than the three vendor ones take the generic form. An entry read from a plain
      // coproc element but typed "NVIDIA" does not get here: it goes out as coproc_cuda.
      c.write(out);
    }
  }
  out.printf("</coprocs>\n");
}
