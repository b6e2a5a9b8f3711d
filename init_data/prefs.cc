#include "init_data/prefs.h"

#include <string.h>

#include "support/error_numbers.h"
#include "support/util.h"
#include "support/xml_util.h"

namespace {

// The value of attribute `name` in a tag's attribute text, quoted with
// double quotes or apostrophes, into `out` (cut to len-1 bytes); empty when
// the attribute is absent.
void tag_attribute(const char* attrs, const char* name, char* out, size_t len) {
  out[0] = '\0';
  size_t n = strlen(name);
  for (const char* p = strstr(attrs, name); p; p = strstr(p + 1, name)) {
    bool starts_word = p == attrs || p[-1] == ' ' || p[-1] == '\t' || p[-1] == '\n';
    const char* q = p + n;
    while (*q == ' ' || *q == '\t') q++;
    if (!starts_word || *q != '=') continue;
    q++;
    while (*q == ' ' || *q == '\t') q++;
    if (*q != '"' && *q != '\'') return;
    const char* end = strchr(q + 1, *q);
    if (!end) return;
    size_t k = static_cast<size_t>(end - (q + 1));
    if (k >= len) k = len - 1;
    memcpy(out, q + 1, k);
    out[k] = '\0';
    return;
  }
}

// Every element name that parse_one reads.
bool is_preference_name(const char* token) {
  static const char* const names[] = {"battery_charge_min_pct",
                                      "battery_max_temperature",
                                      "idle_time_to_run",
                                      "suspend_if_no_recent_input",
                                      "suspend_cpu_usage",
                                      "start_hour",
                                      "end_hour",
                                      "net_start_hour",
                                      "net_end_hour",
                                      "disk_max_used_gb",
                                      "disk_max_used_pct",
                                      "disk_min_free_gb",
                                      "work_buf_min_days",
                                      "work_buf_additional_days",
                                      "max_bytes_sec_up",
                                      "max_bytes_sec_down",
                                      "disk_interval",
                                      "run_on_batteries",
                                      "run_if_user_active",
                                      "run_gpu_if_user_active",
                                      "leave_apps_in_memory",
                                      "confirm_before_connecting",
                                      "hangup_if_dialed",
                                      "dont_verify_images",
                                      "network_wifi_only",
                                      "host_specific",
                                      "source_project",
                                      "source_scheduler",
                                      "mod_time",
                                      "max_ncpus_pct",
                                      "max_cpus",
                                      "cpu_scheduling_period_minutes",
                                      "vm_max_used_pct",
                                      "ram_max_used_busy_pct",
                                      "ram_max_used_idle_pct",
                                      "cpu_usage_limit",
                                      "daily_xfer_limit_mb",
                                      "daily_xfer_period_days"};
  for (const char* n : names) {
    if (strcmp(token, n) == 0) return true;
  }
  return false;
}

void write_span(MIOFILE& out, const char* indent, const char* start_tag, const char* end_tag,
                double start, double end) {
  out.printf("%s<%s>%f</%s>\n%s<%s>%f</%s>\n", indent, start_tag, start, start_tag, indent, end_tag,
             end, end_tag);
}

}  // namespace

// ------------------------------------------------------------ TIME_PREFS

void TIME_PREFS::clear() {
  start_hour = end_hour = 0;
  for (TIME_SPAN& d : week) d = TIME_SPAN{false, 0, 0};
}

void TIME_PREFS::set_day(int day, double start, double end) {
  if (day < 0 || day > 6) return;
  if (start == end) {
    week[day] = TIME_SPAN{false, 0, 0};
  } else {
    week[day] = TIME_SPAN{true, start, end};
  }
}

void GLOBAL_PREFS_MASK::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

// ----------------------------------------------------------- GLOBAL_PREFS

GLOBAL_PREFS::GLOBAL_PREFS() {
  compute_hours.clear();
  network_hours.clear();
  defaults();
  source_project[0] = '\0';
  source_scheduler[0] = '\0';
  mod_time = 0;
  host_specific = false;
}

void GLOBAL_PREFS::defaults() {
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  confirm_before_connecting = true;
  cpu_scheduling_period_minutes = 60;
  compute_hours.clear();
  cpu_usage_limit = 100;
  daily_xfer_limit_mb = 0;
  daily_xfer_period_days = 0;
  disk_interval = 60;
  disk_max_used_gb = 0;
  disk_max_used_pct = 90;
  disk_min_free_gb = 0.1;
  dont_verify_images = false;
  hangup_if_dialed = false;
  idle_time_to_run = 3;
  leave_apps_in_memory = false;
  max_bytes_sec_down = 0;
  max_bytes_sec_up = 0;
  max_cpus = 0;
  max_ncpus_pct = 0;
  network_hours.clear();
  network_wifi_only = false;
  ram_max_busy_fraction = 0.5;
  ram_max_idle_fraction = 0.9;
  run_gpu_if_user_active = false;
  run_if_user_active = true;
  run_on_batteries = false;
  suspend_cpu_usage = 25;
  suspend_if_no_recent_input = 0;
  vm_max_fraction = 0.75;
  work_buf_additional_days = 0.5;
  work_buf_min_days = 0.1;
  override_file_present = false;
}

void GLOBAL_PREFS::start_reading(GLOBAL_PREFS_MASK& mask) {
  defaults();
  source_project[0] = '\0';
  source_scheduler[0] = '\0';
  mod_time = 0;
  host_specific = false;
  run_on_batteries = false;
  run_if_user_active = false;
  leave_apps_in_memory = false;
  confirm_before_connecting = false;
  hangup_if_dialed = false;
  dont_verify_images = false;
  network_wifi_only = true;
  mask.clear();
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
  int day = -1;
  double start = 0, end = 0, net_start = 0, net_end = 0;
  bool cpu_given = false, net_given = false;
  while (!xp.next_token()) {
    if (!xp.token_is_tag) continue;
    if (xp.token_equals("/day_prefs")) {
      if (day < 0 || day > 6) return ERR_XML_PARSE;
      if (cpu_given && start != end) compute_hours.set_day(day, start, end);
      if (net_given && net_start != net_end) network_hours.set_day(day, net_start, net_end);
      return 0;
    }
    if (xp.parse_int("day_of_week", day)) continue;
    if (xp.parse_double("start_hour", start) || xp.parse_double("end_hour", end)) {
      cpu_given = true;
      continue;
    }
    if (xp.parse_double("net_start_hour", net_start) || xp.parse_double("net_end_hour", net_end)) {
      net_given = true;
      continue;
    }
    xp.skip_unexpected(xp.token, true, "GLOBAL_PREFS::parse_day");
  }
  return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_one(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask, bool& taken) {
  taken = true;
  if (parse_plain(xp, mask)) return 0;
  return parse_special(xp, mask, taken);
}

bool GLOBAL_PREFS::parse_plain(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
  // Values stored as they are read.
  struct Plain {
    const char* name;
    double* field;
    bool* flag;
  };
  const Plain doubles[] = {
      {"battery_charge_min_pct", &battery_charge_min_pct, &mask.battery_charge_min_pct},
      {"battery_max_temperature", &battery_max_temperature, &mask.battery_max_temperature},
      {"idle_time_to_run", &idle_time_to_run, &mask.idle_time_to_run},
      {"suspend_if_no_recent_input", &suspend_if_no_recent_input, &mask.suspend_if_no_recent_input},
      {"suspend_cpu_usage", &suspend_cpu_usage, &mask.suspend_cpu_usage},
      {"start_hour", &compute_hours.start_hour, &mask.start_hour},
      {"end_hour", &compute_hours.end_hour, &mask.end_hour},
      {"net_start_hour", &network_hours.start_hour, &mask.net_start_hour},
      {"net_end_hour", &network_hours.end_hour, &mask.net_end_hour},
      {"disk_max_used_gb", &disk_max_used_gb, &mask.disk_max_used_gb},
      {"disk_max_used_pct", &disk_max_used_pct, &mask.disk_max_used_pct},
      {"disk_min_free_gb", &disk_min_free_gb, &mask.disk_min_free_gb},
  };
  // Values of which a negative one is taken as 0.
  const Plain non_negative[] = {
      {"work_buf_min_days", &work_buf_min_days, &mask.work_buf_min_days},
      {"work_buf_additional_days", &work_buf_additional_days, &mask.work_buf_additional_days},
      {"max_bytes_sec_up", &max_bytes_sec_up, &mask.max_bytes_sec_up},
      {"max_bytes_sec_down", &max_bytes_sec_down, &mask.max_bytes_sec_down},
      {"disk_interval", &disk_interval, &mask.disk_interval},
  };
  struct Flag {
    const char* name;
    bool* field;
    bool* flag;
  };
  const Flag bools[] = {
      {"run_on_batteries", &run_on_batteries, &mask.run_on_batteries},
      {"run_if_user_active", &run_if_user_active, &mask.run_if_user_active},
      {"run_gpu_if_user_active", &run_gpu_if_user_active, &mask.run_gpu_if_user_active},
      {"leave_apps_in_memory", &leave_apps_in_memory, &mask.leave_apps_in_memory},
      {"confirm_before_connecting", &confirm_before_connecting, &mask.confirm_before_connecting},
      {"hangup_if_dialed", &hangup_if_dialed, &mask.hangup_if_dialed},
      {"dont_verify_images", &dont_verify_images, &mask.dont_verify_images},
      {"network_wifi_only", &network_wifi_only, &mask.network_wifi_only},
      {"host_specific", &host_specific, &mask.host_specific},
  };

  double d;
  for (const Plain& p : doubles) {
    if (xp.parse_double(p.name, d)) {
      *p.field = d;
      *p.flag = true;
      return true;
    }
  }
  for (const Plain& p : non_negative) {
    if (xp.parse_double(p.name, d)) {
      *p.field = d < 0 ? 0 : d;
      *p.flag = true;
      return true;
    }
  }
  for (const Flag& f : bools) {
    if (xp.parse_bool(f.name, *f.field)) {
      *f.flag = true;
      return true;
    }
  }
  return false;
}

int GLOBAL_PREFS::parse_special(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask, bool& taken) {
  double d;
  int i;
  if (xp.parse_str("source_project", source_project, sizeof(source_project))) {
    mask.source_project = true;
  } else if (xp.parse_str("source_scheduler", source_scheduler, sizeof(source_scheduler))) {
    mask.source_scheduler = true;
  } else if (xp.parse_double("mod_time", d)) {
    double now = dtime();
    mod_time = d > now ? now : d;
    mask.mod_time = true;
  } else if (xp.token_equals("day_prefs")) {
    return parse_day(xp);
  } else if (xp.parse_double("max_ncpus_pct", d)) {
    max_ncpus_pct = d < 0 ? 0 : (d > 100 ? 100 : d);
    mask.max_ncpus_pct = true;
  } else if (xp.parse_int("max_cpus", i)) {
    max_cpus = i < 0 ? 0 : i;
    mask.max_cpus = true;
  } else if (xp.parse_double("cpu_scheduling_period_minutes", d)) {
    cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
    mask.cpu_scheduling_period_minutes = true;
  } else if (xp.parse_double("vm_max_used_pct", d)) {
    vm_max_fraction = d / 100;
    mask.vm_max_fraction = true;
  } else if (xp.parse_double("ram_max_used_busy_pct", d)) {
    ram_max_busy_fraction = (d == 0 ? 100 : d) / 100;
    mask.ram_max_busy_fraction = true;
  } else if (xp.parse_double("ram_max_used_idle_pct", d)) {
    ram_max_idle_fraction = (d == 0 ? 100 : d) / 100;
    mask.ram_max_idle_fraction = true;
  } else if (xp.parse_double("cpu_usage_limit", d)) {
    if (d > 0 && d <= 100) {
      cpu_usage_limit = d;
      mask.cpu_usage_limit = true;
    }
  } else if (xp.parse_double("daily_xfer_limit_mb", d)) {
    if (d >= 0) {
      daily_xfer_limit_mb = d;
      mask.daily_xfer_limit_mb = true;
    }
  } else if (xp.parse_int("daily_xfer_period_days", i)) {
    if (i >= 0) {
      daily_xfer_period_days = i;
      mask.daily_xfer_period_days = true;
    }
  } else {
    // A preference whose value did not read has had its value consumed
    // (and, for an empty boolean, its end tag too): skipping it as unknown
    // would run on through the rest of the document.
    taken = is_preference_name(xp.token);
  }
  return 0;
}

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* venue, bool& venue_found,
                        GLOBAL_PREFS_MASK& mask) {
  start_reading(mask);
  venue_found = false;
  if (!venue) venue = "";
  bool in_venue = false, in_matching_venue = false;
  char attrs[256];
  for (;;) {
    attrs[0] = '\0';
    if (xp.next_token(attrs, sizeof(attrs))) return ERR_XML_PARSE;
    if (!xp.token_is_tag) continue;
    if (xp.token_equals("/global_preferences")) break;
    if (xp.token_equals("global_preferences")) continue;
    if (in_venue) {
      if (xp.token_equals("/venue")) {
        if (in_matching_venue) {
          // The host's venue is complete: the rest of the element is not
          // read, only passed over so that the caller goes on after it.
          while (!xp.next_token()) {
            if (xp.token_is_tag && xp.token_equals("/global_preferences")) break;
          }
          break;
        }
        in_venue = false;
        continue;
      }
      if (!in_matching_venue) continue;
    } else if (xp.token[0] != '/' && strstr(xp.token, "venue")) {
      // A self-closing venue holds nothing and opens nothing.
      size_t n = strlen(xp.token);
      if (xp.token[n - 1] == '/') continue;
      char name[256];
      tag_attribute(attrs, "name", name, sizeof(name));
      in_venue = true;
      in_matching_venue = strcmp(name, venue) == 0;
      if (in_matching_venue) {
        start_reading(mask);
        venue_found = true;
      }
      continue;
    }
    bool taken;
    int retval = parse_one(xp, mask, taken);
    if (retval) return retval;
    if (!taken) xp.skip_unexpected(xp.token, false, "GLOBAL_PREFS::parse");
  }
  // A daily span with start == end places no restriction.
  if (compute_hours.start_hour == compute_hours.end_hour) {
    mask.start_hour = mask.end_hour = false;
  }
  if (network_hours.start_hour == network_hours.end_hour) {
    mask.net_start_hour = mask.net_end_hour = false;
  }
  return 0;
}

void GLOBAL_PREFS::write(MIOFILE& out) const {
  char buf[2048];
  out.printf("<global_preferences>\n");
  if (source_project[0]) {
    xml_escape(source_project, buf, sizeof(buf));
    out.printf("   <source_project>%s</source_project>\n", buf);
  }
  if (source_scheduler[0]) {
    xml_escape(source_scheduler, buf, sizeof(buf));
    out.printf("   <source_scheduler>%s</source_scheduler>\n", buf);
  }
  out.printf(
      "   <mod_time>%f</mod_time>\n"
      "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
      "   <battery_max_temperature>%f</battery_max_temperature>\n"
      "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
      "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
      "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
      "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
      "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
      "   <disk_interval>%f</disk_interval>\n"
      "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
      "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
      "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
      "   <dont_verify_images>%d</dont_verify_images>\n"
      "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
      "   <idle_time_to_run>%f</idle_time_to_run>\n"
      "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
      "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
      "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
      "   <max_cpus>%d</max_cpus>\n"
      "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
      "   <network_wifi_only>%d</network_wifi_only>\n"
      "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
      "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
      "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
      "   <run_if_user_active>%d</run_if_user_active>\n"
      "   <run_on_batteries>%d</run_on_batteries>\n"
      "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
      "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
      "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
      "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
      "   <work_buf_min_days>%f</work_buf_min_days>\n"
      "   <host_specific>%d</host_specific>\n",
      mod_time, battery_charge_min_pct, battery_max_temperature, confirm_before_connecting ? 1 : 0,
      cpu_scheduling_period_minutes, cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days,
      disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb,
      dont_verify_images ? 1 : 0, hangup_if_dialed ? 1 : 0, idle_time_to_run,
      leave_apps_in_memory ? 1 : 0, max_bytes_sec_down, max_bytes_sec_up, max_cpus, max_ncpus_pct,
      network_wifi_only ? 1 : 0, ram_max_busy_fraction * 100, ram_max_idle_fraction * 100,
      run_gpu_if_user_active ? 1 : 0, run_if_user_active ? 1 : 0, run_on_batteries ? 1 : 0,
      suspend_cpu_usage, suspend_if_no_recent_input, vm_max_fraction * 100,
      work_buf_additional_days, work_buf_min_days, host_specific ? 1 : 0);
  write_span(out, "   ", "start_hour", "end_hour", compute_hours.start_hour,
             compute_hours.end_hour);
  write_span(out, "   ", "net_start_hour", "net_end_hour", network_hours.start_hour,
             network_hours.end_hour);
  for (int day = 0; day < 7; day++) {
    const TIME_SPAN& cpu = compute_hours.week[day];
    const TIME_SPAN& net = network_hours.week[day];
    if (!cpu.present && !net.present) continue;
    out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
    if (cpu.present)
      write_span(out, "      ", "start_hour", "end_hour", cpu.start_hour, cpu.end_hour);
    if (net.present) {
      write_span(out, "      ", "net_start_hour", "net_end_hour", net.start_hour, net.end_hour);
    }
    out.printf("   </day_prefs>\n");
  }
  out.printf("</global_preferences>\n");
}
