#include "records/vbox_job.h"

#include <stdio.h>

#include <cmath>

#include "runtime/filenames.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/repeat_log.h"
#include "support/vboxlog.h"

namespace {

const int kMaxPort = 65535;

}  // namespace

void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
  REPEAT_LOG log;
  return parse(xp, log);
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp, REPEAT_LOG& log) {
  while (!xp.next_token()) {
    if (xp.token_equals("/port_forward")) {
      if (!host_port) {
        log.msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
        return ERR_XML_PARSE;
      }
      if (!guest_port) {
        log.msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
        return ERR_XML_PARSE;
      }
      return 0;
    }
    if (xp.parse_bool("is_remote", is_remote) || xp.parse_int("host_port", host_port) ||
        xp.parse_int("guest_port", guest_port) || xp.parse_int("nports", nports)) {
      continue;
    }
    log.msg("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.token);
  }
  return ERR_XML_PARSE;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
  file.clear();
  reported = false;
  ignore = false;
}

VBOX_JOB::VBOX_JOB() { clear(); }

VBOX_JOB::~VBOX_JOB() {}

void VBOX_JOB::clear() {
  os_name.clear();
  vm_disk_controller_type = "ide";
  vm_disk_controller_model = "PIIX4";
  memory_size_mb = 0;
  enable_lumo_dataformat = false;
  enable_isocontextualization = false;
  enable_cache_disk = false;
  enable_network = false;
  network_bridged_mode = false;
  enable_shared_directory = false;
  enable_scratch_directory = false;
  enable_floppyio = false;
  enable_remotedesktop = false;
  enable_gbac = false;
  enable_graphics_support = false;
  enable_vm_savestate_usage = false;
  disable_automatic_checkpoints = false;
  job_duration = 0;
  fraction_done_filename.clear();
  pf_guest_port = 0;
  pf_host_port = 0;
  port_forwards.clear();
  minimum_checkpoint_interval = 600;
  copy_to_shared.clear();
  trickle_trigger_files.clear();
  intermediate_upload_files.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() {
  char path[1024];
  quarn_resolve_filename(JOB_FILE, path, sizeof(path));
  FILE* f = quarn_fopen(path, "r");
  if (!f) {
    vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path);
    return ERR_FOPEN;
  }
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  int retval = parse(xp);
  fclose(f);
  return retval;
}

bool VBOX_JOB::parse_value(XML_PARSER& xp) {
  return xp.parse_string("vm_disk_controller_type", vm_disk_controller_type) ||
         xp.parse_string("vm_disk_controller_model", vm_disk_controller_model) ||
         xp.parse_string("os_name", os_name) || xp.parse_double("memory_size_mb", memory_size_mb) ||
         xp.parse_double("job_duration", job_duration) ||
         xp.parse_double("minimum_checkpoint_interval", minimum_checkpoint_interval) ||
         xp.parse_string("fraction_done_filename", fraction_done_filename) ||
         xp.parse_bool("enable_lumo_dataformat", enable_lumo_dataformat) ||
         xp.parse_bool("enable_network", enable_network) ||
         xp.parse_bool("network_bridged_mode", network_bridged_mode) ||
         xp.parse_bool("enable_shared_directory", enable_shared_directory) ||
         xp.parse_bool("enable_scratch_directory", enable_scratch_directory) ||
         xp.parse_bool("enable_floppyio", enable_floppyio) ||
         xp.parse_bool("enable_cache_disk", enable_cache_disk) ||
         xp.parse_bool("enable_isocontextualization", enable_isocontextualization) ||
         xp.parse_bool("enable_remotedesktop", enable_remotedesktop) ||
         xp.parse_bool("enable_gbac", enable_gbac) ||
         xp.parse_bool("enable_graphics_support", enable_graphics_support) ||
         xp.parse_bool("enable_vm_savestate_usage", enable_vm_savestate_usage) ||
         xp.parse_bool("disable_automatic_checkpoints", disable_automatic_checkpoints) ||
         xp.parse_int("pf_guest_port", pf_guest_port) || xp.parse_int("pf_host_port", pf_host_port);
}

bool VBOX_JOB::parse_list_entry(XML_PARSER& xp, REPEAT_LOG& log) {
  std::string s;
  if (xp.parse_string("copy_to_shared", s)) {
    copy_to_shared.push_back(s);
  } else if (xp.parse_string("trickle_trigger_file", s)) {
    trickle_trigger_files.push_back(s);
  } else if (xp.parse_string("completion_trigger_file", completion_trigger_file) ||
             xp.parse_string("temporary_exit_trigger_file", temporary_exit_trigger_file)) {
    // A single name, offered here to keep the reader's order of elements.
  } else if (xp.parse_string("intermediate_upload_file", s)) {
    VBOX_INTERMEDIATE_UPLOAD upload;
    upload.file = s;
    intermediate_upload_files.push_back(upload);
  } else if (xp.token_equals("port_forward")) {
    // Its result is not examined: an entry with a missing port is kept.
    VBOX_PORT_FORWARD pf;
    pf.parse(xp, log);
    add_port_forward(pf, log);
  } else {
    return false;
  }
  return true;
}

void VBOX_JOB::add_port_forward(const VBOX_PORT_FORWARD& pf, REPEAT_LOG& log) {
  if (pf.nports < 0) return;
  // A range never runs past the highest port number, and all forwards
  // together never pass MAX_FORWARDED_PORTS: that keeps the arithmetic in
  // range and the memory and the commands that set them up bounded.
  long wanted = pf.nports == 0 ? 1 : pf.nports;
  long kept = wanted;
  long to_top = kMaxPort - (pf.host_port > pf.guest_port ? pf.host_port : pf.guest_port);
  if (pf.nports != 0 && to_top + 1 < kept) {
    kept = to_top < 0 ? 0 : to_top + 1;
    log.msg("VBOX_JOB::parse(): port_forward range cut at port %d", kMaxPort);
  }
  long room = MAX_FORWARDED_PORTS - static_cast<long>(port_forwards.size());
  if (kept > room) {
    log.msg(
        "VBOX_JOB::parse(): port_forward %d->%d: %ld of %ld ports dropped, more than %d "
        "forwarded ports",
        pf.host_port, pf.guest_port, kept - room, kept, MAX_FORWARDED_PORTS);
    kept = room;
  }
  for (long i = 0; i < kept; i++) {
    VBOX_PORT_FORWARD one = pf;
    one.host_port = pf.host_port + static_cast<int>(i);
    one.guest_port = pf.guest_port + static_cast<int>(i);
    one.nports = 0;
    port_forwards.push_back(one);
  }
}

void VBOX_JOB::check_values() {
  if (!std::isfinite(job_duration) || job_duration < 0) {
    vboxlog_msg("VBOX_JOB::parse(): job_duration %f is not a duration; using 0 (the guest decides)",
                job_duration);
    job_duration = 0;
  }
}

int VBOX_JOB::parse(XML_PARSER& xp) {
  if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;
  REPEAT_LOG log;
  while (!xp.next_token()) {
    if (xp.token_is_tag && xp.token_equals("/vbox_job")) {
      check_values();
      return 0;
    }
    if (xp.token_is_tag && (parse_value(xp) || parse_list_entry(xp, log))) continue;
    log.msg("VBOX_JOB::parse(): unexpected text %s", xp.token);
  }
  check_values();
  return ERR_XML_PARSE;
}
