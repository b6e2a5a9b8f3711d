// The host description and its coprocessor list: value fix-ups, derived
// numbers, list capacity, truncated input and the writer read back.
#include "init_data/host_info.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error_numbers.h"
#include "support/mfile.h"

namespace {

// Parses `xml` (starting with "<host_info>") into `hi`; returns the result.
int parse_host(const std::string& xml, HOST_INFO& hi, bool static_only = false) {
  MIOFILE mf;
  mf.init_buf_read(xml.c_str());
  XML_PARSER xp(&mf);
  // next_token() returns true when there is nothing left to read. The opening tag has to be
  // consumed here because HOST_INFO::parse() starts behind it; -1 tells input that never got that
  // far from a parse error.
  if (xp.next_token() || !xp.token_equals("host_info")) return -1;
  return hi.parse(xp, static_only);
}

// Collects the writer's output in memory. The MFILE is declared before the MIOFILE that uses it
// and so is destroyed after it.
std::string write_host(const HOST_INFO& hi, bool net, bool coprocs) {
  MFILE m;
  MIOFILE mf;
  mf.init_mfile(&m);
  hi.write(mf, net, coprocs);
  // Copies the characters out by length before the buffer goes away with `m`.
  return std::string(m.content, static_cast<size_t>(m.content_len));
}

std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += piece;
  return s;
}

// Parses one input twice, first in full and then with static_only, so any difference between the
// two records comes from the flag alone.
TEST(HostInfo, FixesUpValuesAndHonoursStaticOnly) {
  const std::string xml =
      "<host_info><p_fpops>-3e9</p_fpops><p_iops>-2</p_iops><host_cpid>abc</host_cpid>"
      "<p_features>FPU SSE2 Mmx</p_features><p_ncpus>4</p_ncpus>"
      "<unknown><os_name>Darwin</os_name></unknown></host_info>";
  HOST_INFO full;
  ASSERT_EQ(parse_host(xml, full), 0);
  // A negative benchmark figure is stored as its absolute value, -3e9 as 3e9 and -2 as 2.
  EXPECT_DOUBLE_EQ(full.p_fpops, 3e9);
  EXPECT_DOUBLE_EQ(full.p_iops, 2);
  // Feature names are brought to lower case, so "Mmx" and "SSE2" come out as "mmx" and "sse2".
  EXPECT_STREQ(full.p_features, "fpu sse2 mmx");
  EXPECT_EQ(full.p_ncpus, 4);
  EXPECT_STREQ(full.os_name, "Darwin");  // inner elements of unknown ones are read

  HOST_INFO statics;
  ASSERT_EQ(parse_host(xml, statics, true), 0);
  // Benchmarks and the host identifier are still read with static_only, while the processor count
  // and features in the same input are skipped and keep their empty defaults.
  EXPECT_DOUBLE_EQ(statics.p_fpops, 3e9);
  EXPECT_STREQ(statics.host_cpid, "abc");
  EXPECT_EQ(statics.p_ncpus, 0);
  EXPECT_STREQ(statics.p_features, "");
}

TEST(HostInfo, TruncatedInputGivesParseError) {
  HOST_INFO hi;
  EXPECT_EQ(parse_host("<host_info><p_ncpus>2</p_ncpus>", hi), ERR_XML_PARSE);
  // What was read before the input ran out stays in the record, next to the error code.
  EXPECT_EQ(hi.p_ncpus, 2);
  // The input ends two levels down, inside a coprocessor within the list, and the error has to
  // reach the caller through both.
  EXPECT_EQ(parse_host("<host_info><coprocs><coproc_cuda><count>1</count>", hi), ERR_XML_PARSE);
}

TEST(Coprocs, DerivesPeakFlopsVersionsAndMemory) {
  const std::string xml =
      "<host_info><coprocs>"
      "<coproc_cuda><count>2</count><clockRate>1000000</clockRate>"
      "<multiProcessorCount>10</multiProcessorCount><major>3</major>"
      "<totalGlobalMem>2147483648</totalGlobalMem><maxThreadsDim>1024 512 64</maxThreadsDim>"
      "</coproc_cuda>"
      "<coproc_ati><count>1</count><CALVersion>1.4.1353</CALVersion><localRAM>512</localRAM>"
      "<numberOfSIMD>10</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
      "<engineClock>750</engineClock><doublePrecision>3</doublePrecision>"
      "<coproc_opencl><opencl_device_version>OpenCL 1.2 AMD-APP (1124.2)</opencl_device_version>"
      "</coproc_opencl></coproc_ati>"
      "<coproc_intel_gpu><count>1</count><coproc_opencl><max_compute_units>0</max_compute_units>"
      "<global_mem_size>1073741824</global_mem_size></coproc_opencl></coproc_intel_gpu>"
      "</coprocs></host_info>";
  HOST_INFO hi;
  ASSERT_EQ(parse_host(xml, hi), 0);
  // The CPU entry plus one for each of the three vendor elements. The indexes used below rely on
  // this count.
  ASSERT_EQ(hi.coprocs.n_rsc, 4);
  EXPECT_STREQ(hi.coprocs.coprocs[0].type, "CPU");

  const COPROC_NVIDIA& nv = hi.coprocs.nvidia;
  // No peak is given, so it is derived. The clock rate is in kHz: 1000000 * 1000 is 1e9 per
  // second, times 10 multiprocessors, times 192, times 2, giving 3.84e12.
  EXPECT_DOUBLE_EQ(nv.peak_flops, 2.0 * 192 * 1e9 * 10);
  // No available memory is given either, so the total stands in for it. 2147483648 is one more
  // than a signed 32-bit integer holds.
  EXPECT_DOUBLE_EQ(nv.available_ram, 2147483648.0);
  // One element carries all three dimensions, separated by spaces, and they are stored in that
  // order.
  EXPECT_EQ(nv.maxThreadsDim[0], 1024);
  EXPECT_EQ(nv.maxThreadsDim[2], 64);
  EXPECT_STREQ(hi.coprocs.coprocs[1].type, "NVIDIA");
  // The vendor record and its entry in the common list are separate objects, so the derived peak
  // has to arrive in both.
  EXPECT_DOUBLE_EQ(hi.coprocs.coprocs[1].peak_flops, nv.peak_flops);
  EXPECT_EQ(hi.coprocs.coprocs[1].estimated_delay, -1);

  const COPROC_ATI& ati = hi.coprocs.ati;
  // "1.4.1353" becomes 10041353. Versions packed this way compare correctly as plain integers as
  // long as the middle part stays below 1000 and the last below 10000.
  EXPECT_EQ(ati.version_num, 1 * 10000000 + 4 * 10000 + 1353);
  // localRAM counts megabytes, the result bytes: 512 * 1048576 is 536870912.
  EXPECT_DOUBLE_EQ(ati.available_ram, 512.0 * 1048576);
  // SIMD units times wavefront size times clock: 10 * 64 * 750 is 480000, and times 5e6 that makes
  // 2.4e12.
  EXPECT_DOUBLE_EQ(ati.peak_flops, 10.0 * 64 * 750 * 5e6);
  EXPECT_TRUE(ati.doublePrecision);
  // Both numbers are taken from the version string. "1.2" gives 1 * 100 + 2, and the "1124.2" in
  // parentheses is multiplied by 100 to give 112420.
  EXPECT_EQ(ati.opencl_device.opencl_device_version_int, 102);
  EXPECT_EQ(ati.opencl_device.opencl_driver_revision, 112420);

  const COPROC_INTEL& intel = hi.coprocs.intel_gpu;
  // With zero compute units a product would come to zero, so a fixed positive figure is expected
  // in its place.
  EXPECT_DOUBLE_EQ(intel.peak_flops, 45e9);
  EXPECT_DOUBLE_EQ(intel.available_ram, 1073741824.0);
}

TEST(Coprocs, GenericEntryWithoutTypeIsReportedAndDropped) {
  HOST_INFO hi;
  testing::internal::CaptureStderr();
  int r = parse_host(
      "<host_info><coprocs><coproc><count>1</count></coproc>"
      "<coproc><type>miner</type><count>2</count><device_nums>5 7</device_nums></coproc>"
      "</coprocs></host_info>",
      hi);
  // The capture ends before the first ASSERT, which could otherwise leave the test with standard
  // error still redirected.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r, 0);
  EXPECT_NE(err.find("failed to parse <coproc>: -112"), std::string::npos);
  // The entry without a type takes up no slot: the valid one after it sits at index 1, right
  // behind the CPU, and the parse as a whole still succeeds.
  ASSERT_EQ(hi.coprocs.n_rsc, 2);
  const COPROC& c = hi.coprocs.coprocs[1];
  EXPECT_STREQ(c.type, "miner");
  EXPECT_EQ(c.device_nums[0], 5);
  EXPECT_EQ(c.device_nums[1], 7);
  EXPECT_EQ(c.device_nums[2], 2);  // the defaults stay behind the given ones
}

TEST(Coprocs, NothingIsStoredPastTheLists) {
  // Twelve coprocessors, six OpenCL processor platforms, seventy PCI
  // entries, seventy device numbers: every list keeps what fits.
  std::string coprocs;
  for (int i = 0; i < 12; i++) {
    coprocs += "<coproc><type>t" + std::to_string(i) + "</type></coproc>";
  }
  coprocs += "<coproc><type>t0</type></coproc>";  // duplicate type
  std::string nums;
  for (int i = 0; i < 70; i++) nums += "1 ";
  std::string xml =
      "<host_info><coprocs>" + coprocs + "</coprocs>" +
      repeat("<opencl_cpu_prop><platform_vendor>v</platform_vendor></opencl_cpu_prop>", 6) +
      "</host_info>";
  HOST_INFO hi;
  ASSERT_EQ(parse_host(xml, hi), 0);
  // Entries that do not fit are dropped without failing the parse. Index 0 is the CPU and t0 to t6
  // take 1 to 7, so the list holds eight and t7 onwards are lost.
  EXPECT_EQ(hi.coprocs.n_rsc, kMaxRsc);
  EXPECT_STREQ(hi.coprocs.coprocs[kMaxRsc - 1].type, "t6");
  EXPECT_EQ(hi.num_opencl_cpu_platforms, kMaxOpenclCpuPlatforms);

  COPROCS list;
  std::string pci = "<coprocs><coproc_cuda>" +
                    repeat("<pci_info><bus_id>3</bus_id></pci_info>", 70) +
                    "</coproc_cuda><coproc><type>x</type><device_nums>" + nums +
                    "</device_nums></coproc></coprocs>";
  MIOFILE mf;
  mf.init_buf_read(pci.c_str());
  XML_PARSER xp(&mf);
  // Consumes the <coprocs> tag, because COPROCS::parse() starts behind its opening tag just as the
  // host parser does.
  ASSERT_FALSE(xp.next_token());
  ASSERT_EQ(list.parse(xp), 0);
  EXPECT_EQ(list.nvidia.pci_entry_count, kMaxCoprocInstances);
  // The last slot must hold a parsed entry, which shows that the list was filled to its end and
  // not cut one short.
  EXPECT_EQ(list.nvidia.pci_entries[kMaxCoprocInstances - 1].bus_id, 3);
  ASSERT_NE(list.lookup("x"), nullptr);
  // The input gave 1 for every device, so a 1 in the last slot means it was really filled; the
  // default there would be a different number.
  EXPECT_EQ(list.lookup("x")->device_nums[kMaxCoprocInstances - 1], 1);
  EXPECT_EQ(list.lookup("x")->pci_entry_count, 0);

  COPROC extra;
  snprintf(extra.type, sizeof(extra.type), "%s", "y");
  // Fills the remaining slots. Each name carries its index because add() refuses a type that is
  // already listed.
  for (int i = list.n_rsc; i < kMaxRsc; i++) {
    snprintf(extra.type, sizeof(extra.type), "y%d", i);
    EXPECT_EQ(list.add(extra), 0);
  }
  // `extra` still has the name added last, so it is a duplicate as well. Getting the overflow
  // error shows that the capacity is checked before the name.
  EXPECT_EQ(list.add(extra), ERR_BUFFER_OVERFLOW);
  COPROCS small;
  snprintf(extra.type, sizeof(extra.type), "%s", "CPU");
  // A new list already contains the CPU entry, so this name is taken from the start.
  EXPECT_EQ(small.add(extra), ERR_DUP_NAME);
}

// Fills a host record with two coprocessors and an OpenCL processor platform, writes it to memory,
// reads it into an empty record and compares. At the end the same record is written with both
// optional parts switched off.
TEST(HostInfo, WriterOutputReadsBackToTheSameRecord) {
  HOST_INFO hi;
  hi.timezone = -3600;
  snprintf(hi.domain_name, sizeof(hi.domain_name), "%s", "box.example");
  snprintf(hi.ip_addr, sizeof(hi.ip_addr), "%s", "10.0.0.2");
  snprintf(hi.host_cpid, sizeof(hi.host_cpid), "%s", "0123abcd");
  hi.p_ncpus = 8;
  snprintf(hi.p_vendor, sizeof(hi.p_vendor), "%s", "Genuine <Intel> & co");
  // The byte 0xE9 lies outside ASCII and must be written as a numeric entity. The space ends the
  // hex escape, which would otherwise take in any hex digits that follow.
  snprintf(hi.p_model, sizeof(hi.p_model), "%s", "Core\xe9 i7");
  snprintf(hi.p_features, sizeof(hi.p_features), "%s", "fpu sse");
  hi.p_fpops = 3.5e9;
  hi.p_iops = 7e9;
  hi.p_membw = 1e9;
  hi.p_calculated = 1700000000;
  hi.p_vm_extensions_disabled = true;
  hi.m_nbytes = 17179869184.0;
  hi.m_cache = 262144;
  hi.m_swap = 2147483648.0;
  hi.d_total = 5e11;
  hi.d_free = 1e11;
  snprintf(hi.os_name, sizeof(hi.os_name), "%s", "Darwin");
  snprintf(hi.os_version, sizeof(hi.os_version), "%s", "10.6.8");
  snprintf(hi.virtualbox_version, sizeof(hi.virtualbox_version), "%s", "4.3.12");
  COPROC_NVIDIA& nv = hi.coprocs.nvidia;
  nv.count = 1;
  nv.peak_flops = 1e12;
  nv.have_cuda = true;
  nv.available_ram = 1e9;
  snprintf(nv.name, sizeof(nv.name), "%s", "GeForce");
  nv.clockRate = 900000;
  // Only the middle of the three dimensions is set, so a shift by one position would be noticed.
  nv.maxGridSize[1] = 65535;
  nv.pci_entry_count = 1;
  nv.pci_entries[0].device_id = 4;
  snprintf(nv.opencl_device.opencl_device_version, 64, "%s", "OpenCL 1.1 CUDA");
  // 2^33 does not fit in 32 bits, so a narrower conversion on either side would lose it.
  nv.opencl_device.global_mem_size = 1ULL << 33;
  ASSERT_EQ(hi.coprocs.add(nv), 0);
  COPROC generic;
  snprintf(generic.type, sizeof(generic.type), "%s", "fpga");
  generic.count = 2;
  // Only the second device number is changed, which checks that the numbers keep their places when
  // written and read.
  generic.device_nums[1] = 9;
  generic.non_gpu = true;
  ASSERT_EQ(hi.coprocs.add(generic), 0);
  hi.num_opencl_cpu_platforms = 1;
  snprintf(hi.opencl_cpu_prop[0].platform_vendor, 256, "%s", "Apple");
  hi.opencl_cpu_prop[0].opencl_prop.max_compute_units = 8;

  HOST_INFO back;
  ASSERT_EQ(parse_host(write_host(hi, true, true), back), 0);
  EXPECT_EQ(back.timezone, -3600);
  EXPECT_STREQ(back.domain_name, "box.example");
  EXPECT_STREQ(back.ip_addr, "10.0.0.2");
  EXPECT_STREQ(back.host_cpid, "0123abcd");
  EXPECT_EQ(back.p_ncpus, 8);
  EXPECT_STREQ(back.p_vendor, hi.p_vendor);
  // Written as an entity and read back, the name must hold the single byte 0xE9 again.
  EXPECT_STREQ(back.p_model, hi.p_model);
  EXPECT_STREQ(back.p_features, "fpu sse");
  for (auto field : {&HOST_INFO::p_fpops, &HOST_INFO::p_iops, &HOST_INFO::p_membw,
                     &HOST_INFO::p_calculated, &HOST_INFO::m_nbytes, &HOST_INFO::m_cache,
                     &HOST_INFO::m_swap, &HOST_INFO::d_total, &HOST_INFO::d_free}) {
    EXPECT_DOUBLE_EQ(back.*field, hi.*field);
  }
  EXPECT_TRUE(back.p_vm_extensions_disabled);
  EXPECT_STREQ(back.os_name, "Darwin");
  EXPECT_STREQ(back.os_version, "10.6.8");
  EXPECT_STREQ(back.virtualbox_version, "4.3.12");

  ASSERT_EQ(back.coprocs.n_rsc, 3);
  EXPECT_STREQ(back.coprocs.coprocs[1].type, "NVIDIA");
  const COPROC_NVIDIA& bnv = back.coprocs.nvidia;
  EXPECT_EQ(bnv.count, 1);
  // The peak written to the file is kept; it is not worked out anew from the clock rate that is
  // also present.
  EXPECT_DOUBLE_EQ(bnv.peak_flops, 1e12);
  EXPECT_TRUE(bnv.have_cuda);
  EXPECT_STREQ(bnv.name, "GeForce");
  EXPECT_EQ(bnv.clockRate, 900000);
  EXPECT_EQ(bnv.maxGridSize[1], 65535);
  EXPECT_EQ(bnv.pci_entry_count, 1);
  EXPECT_EQ(bnv.pci_entries[0].device_id, 4);
  // Never set on the original. It is derived while reading "OpenCL 1.1 CUDA": 1 * 100 + 1.
  EXPECT_EQ(bnv.opencl_device.opencl_device_version_int, 101);
  EXPECT_EQ(bnv.opencl_device.global_mem_size, 1ULL << 33);
  const COPROC& bg = back.coprocs.coprocs[2];
  EXPECT_STREQ(bg.type, "fpga");
  EXPECT_EQ(bg.count, 2);
  EXPECT_EQ(bg.device_nums[1], 9);
  EXPECT_TRUE(bg.non_gpu);
  ASSERT_EQ(back.num_opencl_cpu_platforms, 1);
  EXPECT_STREQ(back.opencl_cpu_prop[0].platform_vendor, "Apple");
  EXPECT_EQ(back.opencl_cpu_prop[0].opencl_prop.max_compute_units, 8);

  // Without the network identity and the coprocessors.
  std::string bare = write_host(hi, false, false);
  EXPECT_EQ(bare.find("domain_name"), std::string::npos);
  EXPECT_EQ(bare.find("<coprocs>"), std::string::npos);
  // Only < and & are turned into entities; the > is legal in text and stays as it is.
  EXPECT_NE(bare.find("<p_vendor>Genuine &lt;Intel> &amp; co</p_vendor>"), std::string::npos);
  // 233 is the decimal value of the byte 0xE9 in the model name.
  EXPECT_NE(bare.find("<p_model>Core&#233; i7</p_model>"), std::string::npos);
}

}  // namespace
