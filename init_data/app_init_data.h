// The client's description of the job, the user, the host and the run-time
// settings ("init_data.xml" in the slot directory), with its reader and
// writer. A plain record with fixed text buffers; one thread at a time.
#ifndef GK_INIT_DATA_APP_INIT_DATA_H
#define GK_INIT_DATA_APP_INIT_DATA_H

#include <stdio.h>

#include <string>
#include <vector>

#include "init_data/host_info.h"
#include "init_data/prefs.h"
#include "init_data/proxy_info.h"

struct APP_INIT_DATA {
  int major_version;
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  // The project's own preferences as a whole "<project_preferences>" element
  // (malloc'd, owned), or null.
  char* project_preferences;
  int userid;
  int teamid;
  int hostid;
  char user_name[256];
  char team_name[256];
  char project_dir[256];
  char quarn_dir[1024];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];
  int slot;
  int client_pid;
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_INFO host_info;
  PROXY_INFO proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time;
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;
  double rsc_disk_bound;
  double computation_deadline;
  double fraction_done_start;
  double fraction_done_end;
  char gpu_type[64];
  int gpu_device_num;
  int gpu_opencl_dev_index;
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  std::vector<std::string> app_file_names;  // written, never read
  double checkpoint_period;
  int shm_key;  // -1: memory-mapped file
  double wu_cpu_time;

  APP_INIT_DATA();
  APP_INIT_DATA(const APP_INIT_DATA& a);
  APP_INIT_DATA& operator=(const APP_INIT_DATA& a);
  ~APP_INIT_DATA();

  // Every field to its default (gpu_device_num and gpu_opencl_dev_index -1);
  // neither releases project_preferences nor touches app_file_names.
  void clear();
  // Deep copy (a fresh duplicate of project_preferences); self-copy does
  // nothing.
  void copy(const APP_INIT_DATA& a);
};

// Reads an open "init_data.xml" into `aid` (reset first; fraction_done_end
// 1.0 unless given). 0; ERR_XML_PARSE for a missing root element or a
// missing end tag (fields read up to there stay); the error of the project
// or global preferences, which stops the reading.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
// Writes `aid` in the same layout to the open file. Always 0.
int write_init_data_file(FILE* f, APP_INIT_DATA& aid);

#endif  // GK_INIT_DATA_APP_INIT_DATA_H
