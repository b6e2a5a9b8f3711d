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

namespace {

// Whether `t` is a time the program can have written: finite, not negative
// and at most `most`.
bool recordable(double t, double most) { return quarn_is_finite(t) && t >= 0 && t <= most; }

}  // namespace

void VBOX_CHECKPOINT::clear() {
  elapsed_time = 0;
  cpu_time = 0;
  webapi_port = 0;
  remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse() {
  FILE* f = open_foreign_stream(kCheckpointFile, kSmallRecordCap);
  if (!f) return ERR_FOPEN;
  const double good_elapsed = elapsed_time, good_cpu = cpu_time;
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
  refuse_unwritable_times(good_elapsed, good_cpu);
  return retval;
}

void VBOX_CHECKPOINT::refuse_unwritable_times(double good_elapsed, double good_cpu) {
  // A damaged or planted record must not carry "nan", a negative time (a
  // job that never reaches its duration) or an absurd one into the run and
  // every report made from it.
  const bool elapsed_ok = recordable(elapsed_time, kMaxRecordedElapsedTime);
  const bool cpu_ok = recordable(cpu_time, kMaxRecordedCpuTime);
  if (elapsed_ok && cpu_ok) return;
  const double read_elapsed = elapsed_time, read_cpu = cpu_time;
  if (!elapsed_ok) elapsed_time = good_elapsed;
  if (!cpu_ok) cpu_time = good_cpu;
  vboxlog_msg(
      "VBOX_CHECKPOINT::parse(): times this program cannot have written (elapsed_time %g, "
      "cpu_time %g); going on with %g and %g",
      read_elapsed, read_cpu, elapsed_time, cpu_time);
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
