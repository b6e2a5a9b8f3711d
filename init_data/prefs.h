// The user's global computing preferences, carried inside the init data,
// with their value checks and location-specific variants (venues). Plain
// records; one thread at a time.
#ifndef GK_INIT_DATA_PREFS_H
#define GK_INIT_DATA_PREFS_H

#include "support/xml_parser.h"

// A span of hours of the day; a span whose start equals its end places no
// restriction.
struct TIME_SPAN {
  bool present;
  double start_hour;
  double end_hour;
};

// When something (computing or network use) is allowed: a daily span and an
// optional span for each day of the week (0 = Sunday .. 6).
struct TIME_PREFS {
  double start_hour;
  double end_hour;
  TIME_SPAN week[7];

  TIME_PREFS() { clear(); }
  void clear();  // no restriction anywhere
  // Sets day `day` (0..6) to the span; a span with start == end removes it.
  void set_day(int day, double start, double end);
};

// One presence flag per preference, set by the reader for each one it read.
struct GLOBAL_PREFS_MASK {
  bool mod_time, battery_charge_min_pct, battery_max_temperature, confirm_before_connecting,
      cpu_scheduling_period_minutes, cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days,
      disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb, dont_verify_images,
      end_hour, hangup_if_dialed, idle_time_to_run, leave_apps_in_memory, max_bytes_sec_down,
      max_bytes_sec_up, max_cpus, max_ncpus_pct, net_end_hour, net_start_hour, network_wifi_only,
      ram_max_busy_fraction, ram_max_idle_fraction, run_if_user_active, run_gpu_if_user_active,
      run_on_batteries, start_hour, suspend_cpu_usage, suspend_if_no_recent_input, vm_max_fraction,
      work_buf_additional_days, work_buf_min_days, source_project, source_scheduler, host_specific;

  GLOBAL_PREFS_MASK() { clear(); }
  void clear();  // every flag false
};

struct GLOBAL_PREFS {
  double mod_time;
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool confirm_before_connecting;
  double cpu_scheduling_period_minutes;
  TIME_PREFS compute_hours;
  double cpu_usage_limit;      // percent
  double daily_xfer_limit_mb;  // 0: no limit
  int daily_xfer_period_days;
  double disk_interval;
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  bool dont_verify_images;
  bool hangup_if_dialed;
  double idle_time_to_run;
  bool leave_apps_in_memory;
  double max_bytes_sec_down;  // 0: no limit
  double max_bytes_sec_up;    // 0: no limit
  int max_cpus;
  double max_ncpus_pct;
  TIME_PREFS network_hours;
  bool network_wifi_only;
  double ram_max_busy_fraction;  // read from ram_max_used_busy_pct
  double ram_max_idle_fraction;  // read from ram_max_used_idle_pct
  bool run_gpu_if_user_active;
  bool run_if_user_active;
  bool run_on_batteries;
  double suspend_cpu_usage;
  double suspend_if_no_recent_input;
  double vm_max_fraction;  // read from vm_max_used_pct
  double work_buf_additional_days;
  double work_buf_min_days;
  char source_project[256];
  char source_scheduler[256];
  bool host_specific;
  bool override_file_present;

  // The defaults, with no time restriction, no source and mod_time 0.
  GLOBAL_PREFS();
  // Every preference to its default; mod_time, the sources and host_specific
  // are left alone.
  void defaults();
  // Entered after "<global_preferences>": resets to the defaults (with the
  // reading start values of a few flags), then reads up to
  // "/global_preferences", checking and normalising values. Inside a
  // "venue" element whose name equals `venue`, everything read before is
  // discarded and the venue's values are taken; the rest of the element is
  // then passed over. 0; ERR_XML_PARSE at the end of input or for a day of
  // the week outside 0..6.
  int parse(XML_PARSER& xp, const char* venue, bool& venue_found, GLOBAL_PREFS_MASK& mask);
  // Writes every preference as a "<global_preferences>" element that parse
  // reads back to the same values.
  void write(MIOFILE& out) const;

 private:
  void start_reading(GLOBAL_PREFS_MASK& mask);
  // Offers the current tag to every preference: true if one took it.
  int parse_one(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask, bool& taken);
  // The preferences stored as read (negative ones as 0 where that is said):
  // true when one of them took the tag.
  bool parse_plain(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
  // The preferences with checks or conversions of their own, and a day's
  // hours; `taken` false when the tag names no preference.
  int parse_special(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask, bool& taken);
  int parse_day(XML_PARSER& xp);
};

#endif  // GK_INIT_DATA_PREFS_H
