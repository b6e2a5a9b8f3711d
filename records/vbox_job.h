// The job description that the job supplies in "vbox_job.xml" in the slot
// directory: what VM to build and how the guest signals its progress. Plain
// records with value members; one thread at a time.
#ifndef GK_RECORDS_VBOX_JOB_H
#define GK_RECORDS_VBOX_JOB_H

#include <string>
#include <vector>

#include "support/xml_parser.h"

class REPEAT_LOG;
struct VBOX_JOB;
class VBOX_JOB_OBSERVER;
struct VBOX_JOB_ELEMENT;

// The most ports that all port forwards of a job together may forward; the
// reader drops the rest with a log line. No real job comes near it.
constexpr int kMaxForwardedPorts = 4096;
// The highest TCP port number.
constexpr int kMaxPort = 65535;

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
  // The same, logging its refusals through `log` and telling `observer`
  // (when given) each child it meets.
  int parse(XML_PARSER& xp, REPEAT_LOG& log, VBOX_JOB_OBSERVER* observer = nullptr);
};

// The children of "port_forward", in the order the reader offers a tag to them.
extern const char* const kPortForwardElements[4];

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
  // negative becomes 0 (logged); port forwards past kMaxForwardedPorts in
  // all are dropped (logged). Numbers are decimal
  // (XML_PARSER::decimal_numbers): a leading 0 is no octal prefix and "0x"
  // no number.
  int parse();
  // The same on an open parser positioned before the root element, telling
  // `observer` (when given) what it meets, with the line of each.
  int parse(XML_PARSER& xp, VBOX_JOB_OBSERVER* observer = nullptr);

 private:
  // Offers the tag just read to the elements: the one that took it, or null.
  const VBOX_JOB_ELEMENT* parse_element(XML_PARSER& xp, REPEAT_LOG& log,
                                        VBOX_JOB_OBSERVER* observer);
  // Reads the value of `e`, whose name the tag is: true when it read.
  bool read_element(XML_PARSER& xp, const VBOX_JOB_ELEMENT& e, REPEAT_LOG& log,
                    VBOX_JOB_OBSERVER* observer);
  void add_port_forward(const VBOX_PORT_FORWARD& pf, REPEAT_LOG& log);  // expands nports
  void check_values();
};

// How the reader takes one element of "vbox_job.xml" into the record.
enum JOB_VALUE_KIND {
  JOB_TEXT,          // parse_string into `text`
  JOB_NUMBER,        // parse_double into `number`
  JOB_PORT,          // parse_int into `port`
  JOB_FLAG,          // parse_bool into `flag`
  JOB_NAME_LIST,     // parse_string, one entry of `names` per element
  JOB_UPLOAD_LIST,   // parse_string, one intermediate upload per element
  JOB_PORT_FORWARD,  // children read by VBOX_PORT_FORWARD::parse
};

struct VBOX_JOB_ELEMENT {
  const char* name;
  JOB_VALUE_KIND kind;
  std::string VBOX_JOB::*text;
  double VBOX_JOB::*number;
  int VBOX_JOB::*port;
  bool VBOX_JOB::*flag;
  std::vector<std::string> VBOX_JOB::*names;
};

// Every element the reader knows, in the order it offers a tag to them.
extern const VBOX_JOB_ELEMENT kVboxJobElements[];
extern const int kVboxJobElementCount;
// The element called `name`, or null.
const VBOX_JOB_ELEMENT* find_vbox_job_element(const char* name);

// Told by the job reader, as it reads, what it meets and on which line; the
// job checker's view of a reading. The reader logs as it does without one.
class VBOX_JOB_OBSERVER {
 public:
  virtual ~VBOX_JOB_OBSERVER() {}
  // A tag or a run of text (`is_tag` as it was read) inside `parent`
  // ("vbox_job" or "port_forward"); `taken` when an element took it (its
  // value is in the record by now; `token` is then the element's name),
  // false when the reader passed it over.
  virtual void met(int line, const char* parent, const char* token, bool is_tag, bool taken) = 0;
  // One "port_forward" begun on `line`, as read and before its range is
  // expanded, with the result of its parse.
  virtual void port_forward(int line, const VBOX_PORT_FORWARD& pf, int result) = 0;
};

#endif  // GK_RECORDS_VBOX_JOB_H
