// The job description that the job supplies in "vbox_job.xml" in the slot
// directory: what VM to build and how the guest signals its progress. Plain
// records with value members; one thread at a time.
#ifndef GK_WRAPPER_VBOX_JOB_H
#define GK_WRAPPER_VBOX_JOB_H

#include <string>
#include <vector>

#include "support/xml_parser.h"

class REPEAT_LOG;

// The most ports that all port forwards of a job together may forward; the
// reader drops the rest with a log line. No real job comes near it.
constexpr int MAX_FORWARDED_PORTS = 4096;

// One port forward from the host to the guest.
struct VBOX_PORT_FORWARD {
  int host_port;
  int guest_port;
  bool is_remote;  // accepts connections from other machines too
  int nports;      // consecutive ports; expanded by the job reader, 0 when stored

  VBOX_PORT_FORWARD() { clear(); }
  void clear();  // all 0 / false
  // Reads the children of one "port_forward" element up to its end tag:
  // 0; ERR_XML_PARSE at the end of input or when a port is missing (the
  // ports read stay in the record).
  int parse(XML_PARSER& xp);
  // The same, logging its refusals through `log`.
  int parse(XML_PARSER& xp, REPEAT_LOG& log);
};

// One file in "shared" to upload while the job runs.
struct VBOX_INTERMEDIATE_UPLOAD {
  std::string file;  // relative to "shared"
  bool reported;     // handed to the client
  bool ignore;       // nothing more to do for this entry

  VBOX_INTERMEDIATE_UPLOAD() { clear(); }
  void clear();
};

struct VBOX_JOB {
  std::string os_name;
  std::string vm_disk_controller_type;
  std::string vm_disk_controller_model;
  double memory_size_mb;
  bool enable_lumo_dataformat;
  bool enable_isocontextualization;
  bool enable_cache_disk;
  bool enable_network;
  bool network_bridged_mode;
  bool enable_shared_directory;
  bool enable_scratch_directory;
  bool enable_floppyio;
  bool enable_remotedesktop;
  bool enable_gbac;
  bool enable_graphics_support;
  bool enable_vm_savestate_usage;
  bool disable_automatic_checkpoints;
  double job_duration;  // seconds; 0: the guest decides
  std::string fraction_done_filename;
  int pf_guest_port;  // 0: no web-application forward
  int pf_host_port;
  std::vector<VBOX_PORT_FORWARD> port_forwards;
  double minimum_checkpoint_interval;  // seconds
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_trigger_files;
  std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_upload_files;
  std::string completion_trigger_file;
  std::string temporary_exit_trigger_file;

  VBOX_JOB();
  ~VBOX_JOB();
  // Re-applies the defaults (controller "ide"/"PIIX4", checkpoint interval
  // 600, everything else empty, 0 or false).
  void clear();
  // Reads "vbox_job.xml" (resolved as a logical name) into the record,
  // without resetting it first: 0; ERR_FOPEN when the file cannot be opened;
  // ERR_XML_PARSE for another root element, a document that ends early or a
  // token too long for the parser (members read before stay). Unknown
  // elements and values that do not read are logged and skipped, a repeated
  // log line once with its count. A job_duration that is not finite or is
  // negative becomes 0 (logged); port forwards past MAX_FORWARDED_PORTS in
  // all are dropped (logged).
  int parse();
  // The same on an open parser positioned before the root element.
  int parse(XML_PARSER& xp);

 private:
  bool parse_value(XML_PARSER& xp);                        // one simple element; false if not one
  bool parse_list_entry(XML_PARSER& xp, REPEAT_LOG& log);  // a repeated element
  void add_port_forward(const VBOX_PORT_FORWARD& pf, REPEAT_LOG& log);  // expands nports
  void check_values();
};

#endif  // GK_WRAPPER_VBOX_JOB_H
