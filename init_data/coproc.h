// Coprocessor records carried in the host description: the generic entry
// (COPROC), the vendor records (NVIDIA, ATI, Intel) with their OpenCL
// properties, and the list (COPROCS) whose entry 0 is always the processor.
// Readers are entered after their opening tag has been read and return 0 at
// their closing tag, ERR_XML_PARSE when the input ends first. Plain records;
// one thread at a time per object.
#ifndef GK_INIT_DATA_COPROC_H
#define GK_INIT_DATA_COPROC_H

#include "support/xml_parser.h"

constexpr int kMaxCoprocInstances = 64;  // device numbers and PCI entries
constexpr int kMaxRsc = 8;               // list entries, the processor included
constexpr int kMaxOpenclCpuPlatforms = 4;

struct PCI_INFO {
  int bus_id;
  int device_id;
  int domain_id;

  PCI_INFO() { clear(); }
  void clear();
  // Reads up to "/pci_info" after a reset: 0 or ERR_XML_PARSE.
  int parse(XML_PARSER& xp);
  void write(MIOFILE& out) const;
};

// OpenCL properties of one device.
struct OPENCL_DEVICE_PROP {
  char name[256];
  char vendor[256];
  unsigned int vendor_id;
  int available;
  unsigned long long half_fp_config;
  unsigned long long single_fp_config;
  unsigned long long double_fp_config;
  int endian_little;
  unsigned long long execution_capabilities;
  char extensions[1024];
  unsigned long long global_mem_size;
  unsigned long long local_mem_size;
  int max_clock_frequency;  // MHz
  int max_compute_units;
  int nv_compute_capability_major;
  int nv_compute_capability_minor;
  int amd_simd_per_compute_unit;
  int amd_simd_width;
  int amd_simd_instruction_width;
  char opencl_platform_version[64];
  char opencl_device_version[64];
  int opencl_device_version_int;  // major * 100 + minor
  int opencl_driver_revision;     // driver version * 100, rounded
  char opencl_driver_version[32];
  int device_num;
  double peak_flops;
  double opencl_available_ram;
  int opencl_device_index;
  bool warn_bad_cuda;

  OPENCL_DEVICE_PROP() { clear(); }
  void clear();  // everything zero or empty
  // Reads the fields (without a reset) up to the tag `end_tag` (e.g.
  // "/coproc_opencl"), then derives the two version numbers: 0 or
  // ERR_XML_PARSE.
  int parse(XML_PARSER& xp, const char* end_tag);
  // Writes the fields as an element named `tag` (e.g. "coproc_opencl").
  void write(MIOFILE& out, const char* tag) const;
};

// OpenCL on the processor: the platform and its device record.
struct OPENCL_CPU_PROP {
  char platform_vendor[256];
  OPENCL_DEVICE_PROP opencl_prop;

  OPENCL_CPU_PROP() { clear(); }
  void clear();
  // Reads up to "/opencl_cpu_prop" after a reset: 0; ERR_XML_PARSE at the end
  // of input, from the device record, or when no platform vendor was given.
  int parse(XML_PARSER& xp);
  void write(MIOFILE& out) const;
};

// The common part of every coprocessor entry.
struct COPROC {
  char type[256];
  int count;
  bool non_gpu;
  double peak_flops;
  bool have_cuda;
  bool have_cal;
  bool have_opencl;
  double available_ram;  // bytes
  double req_secs;
  double req_instances;
  double estimated_delay;
  int device_nums[kMaxCoprocInstances];
  int pci_entry_count;  // valid entries of pci_entries
  PCI_INFO pci_entries[kMaxCoprocInstances];
  OPENCL_DEVICE_PROP opencl_device;

  COPROC() { clear(); }
  // Zero, empty type, device_nums 0..63.
  void clear();
  // The generic "<coproc>" element, after a reset, up to "/coproc": 0;
  // ERR_XML_PARSE at the end of input or when no type was given.
  int parse(XML_PARSER& xp);
  // Writes the fields the generic reader reads, as a "<coproc>" element.
  void write(MIOFILE& out) const;
};

struct COPROC_NVIDIA : public COPROC {
  int cudaVersion;
  int drvVersion;
  char name[256];
  double totalGlobalMem;
  double sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  double memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;  // kHz
  double totalConstMem;
  int major;
  int minor;
  double textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;

  COPROC_NVIDIA() { clear(); }
  // Type "NVIDIA", estimated_delay -1, everything else zero.
  void clear();
  // "<coproc_cuda>" up to "/coproc_cuda", then the derived peak FLOPS and
  // memory: 0 or ERR_XML_PARSE.
  int parse(XML_PARSER& xp);
  void write(MIOFILE& out) const;
  // Peak FLOPS from the device description (5e10 when it gives nothing).
  double estimated_peak_flops() const;
};

struct COPROC_ATI : public COPROC {
  char name[256];
  char CALVersion[50];
  int version_num;  // a * 10000000 + b * 10000 + c for CALVersion "a.b.c"
  bool amdrt_detected;
  bool atirt_detected;
  int target;
  int localRAM;  // MB
  int uncachedRemoteRAM;
  int cachedRemoteRAM;
  int engineClock;  // MHz
  int memoryClock;
  int wavefrontSize;
  int numberOfSIMD;
  bool doublePrecision;
  int pitch_alignment;
  int surface_alignment;
  int maxResource1DWidth;
  int maxResource2DWidth;
  int maxResource2DHeight;

  COPROC_ATI() { clear(); }
  // Type "ATI", estimated_delay -1, everything else zero.
  void clear();
  // "<coproc_ati>" up to "/coproc_ati", then the derived values: 0 or
  // ERR_XML_PARSE.
  int parse(XML_PARSER& xp);
  void write(MIOFILE& out) const;
  double estimated_peak_flops() const;
};

struct COPROC_INTEL : public COPROC {
  char name[256];
  char version[50];

  COPROC_INTEL() { clear(); }
  // Type "intel_gpu", estimated_delay -1, everything else zero.
  void clear();
  // "<coproc_intel_gpu>" up to "/coproc_intel_gpu", then the derived values:
  // 0 or ERR_XML_PARSE.
  int parse(XML_PARSER& xp);
  void write(MIOFILE& out) const;
};

// The coprocessor list. Entries are copies of the common part; the vendor
// records keep the full description of the last one of each kind read.
struct COPROCS {
  int n_rsc;
  COPROC coprocs[kMaxRsc];
  COPROC_NVIDIA nvidia;
  COPROC_ATI ati;
  COPROC_INTEL intel_gpu;

  COPROCS() { clear(); }
  // Resets every entry and vendor record; the list then holds the single
  // processor entry (type "CPU").
  void clear();
  // Appends a copy of `c`: 0; ERR_BUFFER_OVERFLOW when the list is full;
  // ERR_DUP_NAME when an entry of that type exists. Nothing stored on error.
  int add(const COPROC& c);
  // The entry of that type, or null.
  COPROC* lookup(const char* type);
  // Reads "<coprocs>" up to "/coprocs" after clear(): 0 or ERR_XML_PARSE.
  // Entries that do not read, and entries past the list's capacity, are
  // dropped.
  int parse(XML_PARSER& xp);
  // Writes the entries after the processor as a "<coprocs>" element, in the
  // form that parse reads back (vendor entries with their vendor records).
  void write(MIOFILE& out) const;
};

#endif  // GK_INIT_DATA_COPROC_H
