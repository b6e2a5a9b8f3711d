#include "records/vbox_checkpoint.h"

#include <stdio.h>

#include <string>

#include "runtime/filenames.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/repeat_log.h"
#include "support/str_util.h"
#include "support/util.h"
#include "support/vboxlog.h"
#include "support/xml_parser.h"

void VBOX_CHECKPOINT::clear() {
  elapsed_time = 0;
  cpu_time = 0;
  webapi_port = 0;
  remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse() {
  FILE* f = open_foreign_stream(kCheckpointFile, kSmallRecordCap);
  if (!f) return ERR_FOPEN;
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  int retval = ERR_XML_PARSE;
  REPEAT_LOG unexpected;  // a record of any number of them: counted
  if (xp.parse_start("vbox_checkpoint")) {
    while (!xp.next_token()) {
      // The field readers change token_is_tag as they read; what the token
      // was is decided here.
      const bool is_tag = xp.token_is_tag;
      if (is_tag && xp.token_equals("/vbox_checkpoint")) {
        retval = 0;
        break;
      }
      if (is_tag &&
          (xp.parse_double("elapsed_time", elapsed_time) || xp.parse_double("cpu_time", cpu_time) ||
           xp.parse_int("webapi_port", webapi_port) ||
           xp.parse_int("remote_desktop_port", remote_desktop_port))) {
        continue;
      }
      unexpected.msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.token);
      // An element nobody takes is logged once and passed over whole (its
      // end tag included when its value failed to read as a number).
      if (is_tag) xp.skip_unexpected(xp.token, false, "VBOX_CHECKPOINT::parse");
    }
  }
  fclose(f);
  // A damaged record must not carry "nan" into every report made from it.
  if (!quarn_is_finite(elapsed_time) || !quarn_is_finite(cpu_time)) {
    vboxlog_msg("VBOX_CHECKPOINT::parse(): times that are not numbers; starting from 0");
    elapsed_time = quarn_finite_or_zero(elapsed_time);
    cpu_time = quarn_finite_or_zero(cpu_time);
  }
  return retval;
}

int VBOX_CHECKPOINT::write() {
  bool written = quarn_replace_file(kCheckpointFile,
                     format_text("<vbox_checkpoint>\n"
                                 "    <elapsed_time>%f</elapsed_time>\n"
                                 "    <cpu_time>%f</cpu_time>\n"
                                 "    <webapi_port>%d</webapi_port>\n"
                                 "    <remote_desktop_port>%d</remote_desktop_port>\n"
                                 "</vbox_checkpoint>\n",
                                 quarn_finite_or_zero(elapsed_time), quarn_finite_or_zero(cpu_time),
                                 webapi_port, remote_desktop_port));
  if (!quarn_file_exists(kWebapiFile)) {
    quarn_replace_file(
        kWebapiFile,
        format_text("<webapi>\n  <host_port>%d</host_port>\n</webapi>\n", webapi_port));
  }
  if (!quarn_file_exists(kRemoteDesktopFile)) {
    quarn_replace_file(
        kRemoteDesktopFile,
        format_text("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                    remote_desktop_port));
  }
  return written ? 0 : ERR_WRITE;
}

int VBOX_CHECKPOINT::update(double et, double ct) {
  const double old_elapsed = elapsed_time, old_cpu = cpu_time;
  elapsed_time = et;
  cpu_time = ct;
  int r = write();
  if (r != 0) {
    elapsed_time = old_elapsed;
    cpu_time = old_cpu;
  }
  return r;
}
