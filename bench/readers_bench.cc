// Throughput of the program's own readers on the two documents it reads at
// start-up: a 64 KB "init_data.xml" (every field the writer writes, with a
// large block of project preferences) and a "vbox_job.xml" holding every
// element the job reader knows.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "init_data/app_init_data.h"
#include "records/vbox_job.h"
#include "support/xml_parser.h"

namespace {

// A temporary file holding an init data document of about 64 KB, written
// by the program's own writer; removed by the system when closed.
FILE* init_data_file(long& size) {
  APP_INIT_DATA aid;
  aid.major_version = 7;
  aid.minor_version = 24;
  aid.release = 3;
  aid.app_version = 6020;
  snprintf(aid.app_name, sizeof aid.app_name, "guestkeeper");
  // The reserved characters &, < and > here and the quotes in the next field give the writer and
  // the reader more than plain text to handle.
  snprintf(aid.user_name, sizeof aid.user_name, "volunteer & friend <1>");
  snprintf(aid.team_name, sizeof aid.team_name, "team \"alpha\"");
  snprintf(aid.project_dir, sizeof aid.project_dir,
           "/Library/Application Support/QUARN Data/projects/x");
  snprintf(aid.wu_name, sizeof aid.wu_name, "job_2026_12_22_1234567");
  snprintf(aid.result_name, sizeof aid.result_name, "job_2026_12_22_1234567_0");
  snprintf(aid.authenticator, sizeof aid.authenticator, "0123456789abcdef0123456789abcdef");
  aid.slot = 3;
  aid.hostid = 34;
  aid.host_info.p_ncpus = 8;
  snprintf(aid.host_info.p_vendor, sizeof aid.host_info.p_vendor, "GenuineIntel");
  snprintf(aid.host_info.p_model, sizeof aid.host_info.p_model,
           "Intel(R) Core(TM) i7 CPU @ 2.80GHz");
  snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features,
           "fpu vme de pse tsc msr pae mce cx8 apic sse sse2 vmx");
  snprintf(aid.host_info.os_name, sizeof aid.host_info.os_name, "Darwin");
  snprintf(aid.host_info.os_version, sizeof aid.host_info.os_version, "19.6.0");
  aid.host_info.m_nbytes = 17179869184.0;
  aid.global_preferences.cpu_usage_limit = 75;
  std::string prefs = "<project_preferences>\n";
  char line[160];
  // Stops at the first size of 63488 bytes or more, which leaves the rest of the 64 KB to the
  // other fields. A line with a one-digit number is 68 bytes and one with three digits 74, well
  // inside the buffer.
  for (int i = 0; prefs.size() < 62 * 1024; i++) {
    snprintf(line, sizeof line,
             "<app_option_%d>value %d &amp; more text for the option</app_option_%d>\n", i, i, i);
    prefs += line;
  }
  prefs += "</project_preferences>\n";
  aid.project_preferences = strdup(prefs.c_str());
  FILE* f = tmpfile();
  // size is left as it was here, so the caller has to test the pointer first.
  if (!f) return nullptr;
  write_init_data_file(f, aid);
  fflush(f);
  // The position after writing is the document's length in bytes. The file is handed back standing
  // at its end, so a reader has to rewind it.
  size = ftell(f);
  return f;
}

// An array rather than a pointer, because BM_read_job takes the length from sizeof. Several
// elements come twice, and the two port_forward blocks differ: the first has is_remote and nports,
// the second leaves them out.
const char kJobDocument[] =
    "<vbox_job>\n"
    "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
    "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
    "<os_name>Linux26_64</os_name>\n<memory_size_mb>2048</memory_size_mb>\n"
    "<job_duration>86400</job_duration>\n<minimum_checkpoint_interval>900</"
    "minimum_checkpoint_interval>\n"
    "<fraction_done_filename>progress.txt</fraction_done_filename>\n"
    "<enable_lumo_dataformat/>\n<enable_network/>\n<network_bridged_mode>0</network_bridged_mode>\n"
    "<enable_shared_directory/>\n<enable_scratch_directory/>\n<enable_floppyio/>\n"
    "<enable_cache_disk/>\n<enable_isocontextualization/>\n<enable_remotedesktop/>\n<enable_gbac/"
    ">\n"
    "<enable_graphics_support/>\n<enable_vm_savestate_usage/>\n"
    "<disable_automatic_checkpoints>0</disable_automatic_checkpoints>\n"
    "<pf_guest_port>80</pf_guest_port>\n<pf_host_port>0</pf_host_port>\n"
    "<copy_to_shared>input.dat</copy_to_shared>\n<copy_to_shared>parameters.txt</copy_to_shared>\n"
    "<trickle_trigger_file>trickle_a</trickle_trigger_file>\n"
    "<trickle_trigger_file>trickle_b</trickle_trigger_file>\n"
    "<completion_trigger_file>completion</completion_trigger_file>\n"
    "<temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>\n"
    "<intermediate_upload_file>partial_1.tgz</intermediate_upload_file>\n"
    "<intermediate_upload_file>partial_2.tgz</intermediate_upload_file>\n"
    "<port_forward>\n  <host_port>50000</host_port>\n  <guest_port>8080</guest_port>\n"
    "  <is_remote/>\n  <nports>3</nports>\n</port_forward>\n"
    "<port_forward>\n  <host_port>50100</host_port>\n  "
    "<guest_port>22</guest_port>\n</port_forward>\n"
    "</vbox_job>\n";

}  // namespace

// The document is written once, before the timed loop, so the figure covers parsing and the
// rewind. A single aid is reused by all iterations.
static void BM_read_init_data(benchmark::State& state) {
  long size = 0;
  FILE* f = init_data_file(size);
  if (!f) {
    state.SkipWithError("cannot write a temporary file");
    return;
  }
  APP_INIT_DATA aid;
  for (auto _ : state) {
    // Each parse leaves the file further on; without this the next iteration would not start at
    // the document's first byte.
    rewind(f);
    benchmark::DoNotOptimize(parse_init_data_file(f, aid));
  }
  fclose(f);
  state.SetLabel(std::to_string(size) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_read_init_data);

// A fresh VBOX_JOB each time keeps the names and port forwards of one iteration out of the next;
// its construction and destruction are therefore part of the measured time.
static void BM_read_job(benchmark::State& state) {
  for (auto _ : state) {
    VBOX_JOB job;
    MIOFILE mf;
    mf.init_buf_read(kJobDocument);
    // The parser is given a pointer to mf, so mf is declared first and outlives it.
    XML_PARSER xp(&mf);
    benchmark::DoNotOptimize(job.parse(xp));
  }
  // One less than the array's size, as the terminating NUL is not part of the document.
  state.SetLabel(std::to_string(sizeof(kJobDocument) - 1) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sizeof(kJobDocument) - 1));
}
BENCHMARK(BM_read_job);
