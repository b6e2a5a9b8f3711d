// The host description that the client passes inside the init data: time
// zone, network identity, processor, memory, disk, operating system,
// VirtualBox version and coprocessors. A plain record; one thread at a time.
#ifndef GK_INIT_DATA_HOST_INFO_H
#define GK_INIT_DATA_HOST_INFO_H

#include "init_data/coproc.h"
#include "support/xml_parser.h"

struct HOST_INFO {
  int timezone;
  char domain_name[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];  // lower case
  double p_fpops;         // absolute values
  double p_iops;
  double p_membw;
  double p_calculated;
  bool p_vm_extensions_disabled;
  double m_nbytes;
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char product_name[256];  // written when not empty, never read
  char mac_address[256];   // written when not empty, never read
  char virtualbox_version[256];
  COPROCS coprocs;
  int num_opencl_cpu_platforms;
  OPENCL_CPU_PROP opencl_cpu_prop[kMaxOpenclCpuPlatforms];

  HOST_INFO() { clear(); }
  // Every field zero or empty; the coprocessor list holds only the processor.
  void clear();
  // Entered after "<host_info>": reads up to "/host_info"; 0, or
  // ERR_XML_PARSE when the input ends first (fields read so far stay). With
  // `static_only` only the processor's speeds and the host identifier are
  // taken. OpenCL processor records past the fourth are read and dropped.
  int parse(XML_PARSER& xp, bool static_only = false);
  // Writes the "<host_info>" element; the domain name and address only with
  // `with_network_identity`, the coprocessors only with `with_coprocessors`.
  void write(MIOFILE& out, bool with_network_identity, bool with_coprocessors) const;
};

#endif  // GK_INIT_DATA_HOST_INFO_H
