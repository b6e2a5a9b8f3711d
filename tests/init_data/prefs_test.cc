// The global preferences: reading start values, value checks, venues, day
// spans, and the writer read back.
#include "init_data/prefs.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error_numbers.h"
#include "support/mfile.h"
#include "support/util.h"

namespace {

// Everything one parse gives back, returned by value so that a test can look at the preferences,
// the mask and the unread input together.
struct Parsed {
  int result;
  GLOBAL_PREFS prefs;
  bool venue_found;
  // Tells values that came from the input apart from those that are merely defaults.
  GLOBAL_PREFS_MASK mask;
  std::string rest;  // the input after the preferences
};

// Parses "<global_preferences>" + body + "</global_preferences>" + tail.
Parsed parse_prefs(const std::string& body, const char* venue = "", const std::string& tail = "") {
  std::string xml = "<global_preferences>" + body + "</global_preferences>" + tail;
  MIOFILE mf;
  mf.init_buf_read(xml.c_str());
  XML_PARSER xp(&mf);
  Parsed p;
  // Remains only if the input yields no token at all, so a parser that never ran cannot pass for a
  // successful one.
  p.result = -1;
  p.venue_found = false;
  // next_token() consumes the opening tag, and GLOBAL_PREFS::parse() starts behind it.
  if (!xp.next_token()) p.result = p.prefs.parse(xp, venue, p.venue_found, p.mask);
  // read_ptr shows where the parser stopped. The text is copied because the buffers behind it end
  // with this function.
  p.rest = mf.read_ptr;
  return p;
}

TEST(GlobalPrefs, EmptyElementGivesDefaultsWithReadingStartValues) {
  Parsed p = parse_prefs("");
  ASSERT_EQ(p.result, 0);
  const GLOBAL_PREFS& g = p.prefs;
  // These flags are the reverse of what the constructor sets, although the record was freshly
  // constructed, so parse() must put in its own start values before it reads anything.
  EXPECT_TRUE(g.network_wifi_only);
  EXPECT_FALSE(g.run_if_user_active);
  EXPECT_FALSE(g.confirm_before_connecting);
  EXPECT_DOUBLE_EQ(g.cpu_usage_limit, 100);
  EXPECT_DOUBLE_EQ(g.battery_charge_min_pct, 90);
  EXPECT_DOUBLE_EQ(g.disk_min_free_gb, 0.1);
  EXPECT_DOUBLE_EQ(g.ram_max_busy_fraction, 0.5);
  EXPECT_DOUBLE_EQ(g.vm_max_fraction, 0.75);
  EXPECT_DOUBLE_EQ(g.cpu_scheduling_period_minutes, 60);
  // A default does not count as given: the value is 100, but its mask flag stays off.
  EXPECT_FALSE(p.mask.cpu_usage_limit);
  // The constructor's defaults differ in those flags.
  GLOBAL_PREFS fresh;
  EXPECT_TRUE(fresh.run_if_user_active);
  EXPECT_FALSE(fresh.network_wifi_only);
}

// Each row feeds one element to the parser and names the field it should end up in. Percentages
// are held to 0 to 100, with 0 meaning no limit for some of them; the ram and vm elements are
// percentages stored as fractions, so 40 becomes 0.4; negative amounts become 0; and "abc" leaves
// the default.
TEST(GlobalPrefs, ChecksAndNormalisesValues) {
  struct Case {
    const char* element;
    const char* value;
    // A pointer to member lets one table cover many fields, but only those of type double. The int
    // fields are checked after the loop.
    double GLOBAL_PREFS::*field;
    double expected;
  } cases[] = {
      {"cpu_usage_limit", "0", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"cpu_usage_limit", "150", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"cpu_usage_limit", "50", &GLOBAL_PREFS::cpu_usage_limit, 50},
      {"cpu_usage_limit", "100", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"max_ncpus_pct", "250", &GLOBAL_PREFS::max_ncpus_pct, 100},
      {"max_ncpus_pct", "-5", &GLOBAL_PREFS::max_ncpus_pct, 0},
      {"max_ncpus_pct", "40", &GLOBAL_PREFS::max_ncpus_pct, 40},
      {"ram_max_used_busy_pct", "0", &GLOBAL_PREFS::ram_max_busy_fraction, 1.0},
      {"ram_max_used_busy_pct", "40", &GLOBAL_PREFS::ram_max_busy_fraction, 0.4},
      {"ram_max_used_idle_pct", "0", &GLOBAL_PREFS::ram_max_idle_fraction, 1.0},
      {"vm_max_used_pct", "60", &GLOBAL_PREFS::vm_max_fraction, 0.6},
      {"cpu_scheduling_period_minutes", "0", &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60},
      {"cpu_scheduling_period_minutes", "5", &GLOBAL_PREFS::cpu_scheduling_period_minutes, 5},
      {"max_bytes_sec_down", "-1", &GLOBAL_PREFS::max_bytes_sec_down, 0},
      {"max_bytes_sec_up", "2048", &GLOBAL_PREFS::max_bytes_sec_up, 2048},
      {"work_buf_min_days", "-3", &GLOBAL_PREFS::work_buf_min_days, 0},
      {"disk_interval", "-1", &GLOBAL_PREFS::disk_interval, 0},
      {"daily_xfer_limit_mb", "-1", &GLOBAL_PREFS::daily_xfer_limit_mb, 0},
      {"daily_xfer_limit_mb", "500", &GLOBAL_PREFS::daily_xfer_limit_mb, 500},
      {"cpu_usage_limit", "abc", &GLOBAL_PREFS::cpu_usage_limit, 100},
  };
  for (const Case& c : cases) {
    // The second element is a marker: it is read correctly only if the parser consumed exactly the
    // element before it, also when the value was rejected.
    std::string body = std::string("<") + c.element + ">" + c.value + "</" + c.element + ">" +
                       "<suspend_cpu_usage>33</suspend_cpu_usage>";
    Parsed p = parse_prefs(body);
    SCOPED_TRACE(body);
    EXPECT_EQ(p.result, 0);
    // Member access binds tighter than .* does, so this reads the field c.field points to within
    // p.prefs.
    EXPECT_DOUBLE_EQ(p.prefs.*c.field, c.expected);
    EXPECT_DOUBLE_EQ(p.prefs.suspend_cpu_usage, 33);  // reading goes on after it
  }

  Parsed ints =
      parse_prefs("<max_cpus>-2</max_cpus><daily_xfer_period_days>-1</daily_xfer_period_days>");
  EXPECT_EQ(ints.prefs.max_cpus, 0);
  EXPECT_EQ(ints.prefs.daily_xfer_period_days, 0);
  // Both negative inputs end as 0, but they are not alike in the mask: the rejected period counts
  // as not given, while the corrected processor count counts as given.
  EXPECT_FALSE(ints.mask.daily_xfer_period_days);
  EXPECT_TRUE(ints.mask.max_cpus);
}

TEST(GlobalPrefs, FutureModTimeBecomesNow) {
  // Taken before the parse, so that together with the second dtime() it encloses the moment at
  // which the parser replaced the value.
  double before = dtime();
  Parsed p = parse_prefs("<mod_time>9999999999</mod_time>");
  EXPECT_GE(p.prefs.mod_time, before);
  EXPECT_LE(p.prefs.mod_time, dtime());
  // A time in the past is kept unchanged; only one later than the current clock is replaced.
  EXPECT_DOUBLE_EQ(parse_prefs("<mod_time>1000</mod_time>").prefs.mod_time, 1000);
}

TEST(GlobalPrefs, BadValuesDoNotSwallowTheRestOfTheDocument) {
  // An empty boolean and a malformed number: both are passed over and what
  // follows is still read, and the caller goes on after the element.
  Parsed p = parse_prefs(
      "<run_on_batteries></run_on_batteries><max_cpus>x</max_cpus>"
      "<unknown><a>1</a></unknown><cpu_usage_limit>25</cpu_usage_limit>",
      "", "<after/>");
  EXPECT_EQ(p.result, 0);
  EXPECT_DOUBLE_EQ(p.prefs.cpu_usage_limit, 25);
  // The parser stops right behind its own closing tag even after unreadable values, so a caller
  // can go on with the next element.
  EXPECT_EQ(p.rest, "<after/>");
}

TEST(GlobalPrefs, Venues) {
  // General values stand both before and after the venues. That shows which of them survive when a
  // venue matches and which do when none does.
  const std::string body =
      "<cpu_usage_limit>80</cpu_usage_limit>"
      "<venue name=\"work\"><cpu_usage_limit>10</cpu_usage_limit></venue>"
      "<venue name='home'><max_cpus>2</max_cpus></venue>"
      "<venue><cpu_usage_limit>30</cpu_usage_limit></venue>"
      "<max_cpus>7</max_cpus>";
  struct Case {
    const char* venue;
    bool found;
    double cpu_usage_limit;
    int max_cpus;
  } cases[] = {
      {"", true, 30, 0},         // only the unnamed venue matches the empty venue
      {"work", true, 10, 0},     // earlier values discarded, later ones not read
      {"home", true, 100, 2},    // single-quoted names are venue names too
      {"school", false, 80, 7},  // no venue applies
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.venue);
    // For "home" the parser reads 80, passes over the "work" venue, then meets the match: it goes
    // back to the defaults, which makes the limit 100, and reads only max_cpus 2 from the venue.
    // For "school" no venue matches, so 80 and the final 7 both count.
    Parsed p = parse_prefs(body, c.venue, "<next/>");
    // A venue that does not occur is no error; only venue_found tells the caller.
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.venue_found, c.found);
    EXPECT_DOUBLE_EQ(p.prefs.cpu_usage_limit, c.cpu_usage_limit);
    EXPECT_EQ(p.prefs.max_cpus, c.max_cpus);
    // After a match the remaining content is still consumed up to the closing tag. Otherwise the
    // rest would begin with the later venues or the trailing max_cpus.
    EXPECT_EQ(p.rest, "<next/>");
  }
  Parsed named_only = parse_prefs("<venue name=\"work\"><max_cpus>3</max_cpus></venue>");
  // An empty venue name matches only a venue without a name, not just the first one in the input.
  EXPECT_FALSE(named_only.venue_found);
  EXPECT_EQ(named_only.prefs.max_cpus, 0);
}

// Covers the daily hours, which apply to the whole week, and the day_prefs elements, which set a
// single weekday. An unknown element inside a day is passed over without spoiling it.
TEST(GlobalPrefs, DaySpans) {
  Parsed p = parse_prefs(
      "<start_hour>8</start_hour><end_hour>8</end_hour>"
      "<net_start_hour>1</net_start_hour><net_end_hour>5</net_end_hour>"
      "<day_prefs><day_of_week>2</day_of_week><start_hour>9</start_hour>"
      "<end_hour>17</end_hour><bogus>1</bogus></day_prefs>"
      "<day_prefs><day_of_week>3</day_of_week><net_start_hour>4</net_start_hour>"
      "<net_end_hour>4</net_end_hour></day_prefs>");
  ASSERT_EQ(p.result, 0);
  EXPECT_FALSE(p.mask.start_hour);  // equal daily hours place no restriction
  EXPECT_TRUE(p.mask.net_start_hour);
  // Compute and network hours are kept apart: day 2 gives only compute hours, so only that span
  // becomes present.
  EXPECT_TRUE(p.prefs.compute_hours.week[2].present);
  EXPECT_DOUBLE_EQ(p.prefs.compute_hours.week[2].end_hour, 17);
  EXPECT_FALSE(p.prefs.network_hours.week[2].present);
  // 4 to 4 is an empty span, and for a single day it is treated like equal daily hours and not
  // stored.
  EXPECT_FALSE(p.prefs.network_hours.week[3].present);

  // The two nearest values outside the valid range of 0 to 6. The day is used as an index into
  // week[], so it has to be refused before anything is stored.
  for (const char* day : {"7", "-1"}) {
    Parsed bad =
        parse_prefs(std::string("<day_prefs><day_of_week>") + day + "</day_of_week></day_prefs>");
    EXPECT_EQ(bad.result, ERR_XML_PARSE) << day;
  }
  // Without a weekday there is no entry the hours could belong to, so the element is an error and
  // not ignored.
  EXPECT_EQ(parse_prefs("<day_prefs><start_hour>1</start_hour></day_prefs>").result, ERR_XML_PARSE);
}

TEST(GlobalPrefs, TruncatedInputGivesParseError) {
  // The input stops at three depths: among the general values, inside a venue, and within a
  // weekday's number. Each nested reader has to pass the end of input up as an error.
  const char* inputs[] = {"<global_preferences><max_cpus>2</max_cpus>",
                          "<global_preferences><venue><max_cpus>2</max_cpus>",
                          "<global_preferences><day_prefs><day_of_week>1"};
  for (const char* xml : inputs) {
    MIOFILE mf;
    mf.init_buf_read(xml);
    XML_PARSER xp(&mf);
    // Consumes the opening tag so that parse() starts where its callers would start it.
    ASSERT_FALSE(xp.next_token());
    GLOBAL_PREFS g;
    GLOBAL_PREFS_MASK mask;
    bool found;
    EXPECT_EQ(g.parse(xp, "", found, mask), ERR_XML_PARSE) << xml;
  }
}

// Sets every field the loops below compare, writes the record to memory and reads it into a new
// one. A field added to the writer and reader should be set here and added to the loop of its
// type.
TEST(GlobalPrefs, WriterOutputReadsBackToTheSameValues) {
  GLOBAL_PREFS g;
  g.mod_time = 1500000000;
  g.battery_charge_min_pct = 70;
  g.battery_max_temperature = 45;
  g.confirm_before_connecting = true;
  g.cpu_scheduling_period_minutes = 30;
  g.compute_hours.start_hour = 8;
  g.compute_hours.end_hour = 18;
  g.compute_hours.set_day(1, 9, 12);
  g.network_hours.set_day(1, 1, 2);
  // Half an hour and the last weekday: fractions of an hour must survive, and so must the final
  // entry of the week.
  g.network_hours.set_day(6, 0, 23.5);
  g.cpu_usage_limit = 55;
  g.daily_xfer_limit_mb = 1000;
  g.daily_xfer_period_days = 7;
  g.disk_interval = 120;
  g.disk_max_used_gb = 20;
  g.disk_max_used_pct = 50;
  g.disk_min_free_gb = 2;
  g.dont_verify_images = true;
  g.hangup_if_dialed = true;
  g.idle_time_to_run = 5;
  g.leave_apps_in_memory = true;
  g.max_bytes_sec_down = 1e6;
  g.max_bytes_sec_up = 5e5;
  g.max_cpus = 3;
  g.max_ncpus_pct = 75;
  // False has to be written out explicitly. Reading starts this flag at true, so an element left
  // out because it is false would come back wrong.
  g.network_wifi_only = false;
  g.ram_max_busy_fraction = 0.25;
  g.ram_max_idle_fraction = 0.8;
  g.run_gpu_if_user_active = true;
  g.run_if_user_active = true;
  g.run_on_batteries = true;
  g.suspend_cpu_usage = 10;
  g.suspend_if_no_recent_input = 15;
  g.vm_max_fraction = 0.5;
  g.work_buf_additional_days = 2;
  g.work_buf_min_days = 1;
  // The & must be escaped when written and restored when read, or the address would change.
  snprintf(g.source_project, sizeof(g.source_project), "%s", "http://p.example/?a&b");
  g.host_specific = true;

  MFILE m;
  MIOFILE out;
  out.init_mfile(&m);
  g.write(out);
  std::string xml(m.content, static_cast<size_t>(m.content_len));
  MIOFILE in;
  in.init_buf_read(xml.c_str());
  XML_PARSER xp(&in);
  ASSERT_FALSE(xp.next_token());
  GLOBAL_PREFS b;
  GLOBAL_PREFS_MASK mask;
  bool found;
  // The empty venue is passed and found is not needed, as the writer's output is read as general
  // values.
  ASSERT_EQ(b.parse(xp, "", found, mask), 0);

  // All fields here are doubles, so that one `auto` type fits the list; the flags and the two int
  // fields are compared separately.
  for (auto f : {&GLOBAL_PREFS::mod_time,
                 &GLOBAL_PREFS::battery_charge_min_pct,
                 &GLOBAL_PREFS::battery_max_temperature,
                 &GLOBAL_PREFS::cpu_scheduling_period_minutes,
                 &GLOBAL_PREFS::cpu_usage_limit,
                 &GLOBAL_PREFS::daily_xfer_limit_mb,
                 &GLOBAL_PREFS::disk_interval,
                 &GLOBAL_PREFS::disk_max_used_gb,
                 &GLOBAL_PREFS::disk_max_used_pct,
                 &GLOBAL_PREFS::disk_min_free_gb,
                 &GLOBAL_PREFS::idle_time_to_run,
                 &GLOBAL_PREFS::max_bytes_sec_down,
                 &GLOBAL_PREFS::max_bytes_sec_up,
                 &GLOBAL_PREFS::max_ncpus_pct,
                 &GLOBAL_PREFS::ram_max_busy_fraction,
                 &GLOBAL_PREFS::ram_max_idle_fraction,
                 &GLOBAL_PREFS::suspend_cpu_usage,
                 &GLOBAL_PREFS::suspend_if_no_recent_input,
                 &GLOBAL_PREFS::vm_max_fraction,
                 &GLOBAL_PREFS::work_buf_additional_days,
                 &GLOBAL_PREFS::work_buf_min_days}) {
    EXPECT_DOUBLE_EQ(b.*f, g.*f);
  }
  for (auto f : {&GLOBAL_PREFS::confirm_before_connecting, &GLOBAL_PREFS::dont_verify_images,
                 &GLOBAL_PREFS::hangup_if_dialed, &GLOBAL_PREFS::leave_apps_in_memory,
                 &GLOBAL_PREFS::network_wifi_only, &GLOBAL_PREFS::run_gpu_if_user_active,
                 &GLOBAL_PREFS::run_if_user_active, &GLOBAL_PREFS::run_on_batteries,
                 &GLOBAL_PREFS::host_specific}) {
    EXPECT_EQ(b.*f, g.*f);
  }
  EXPECT_EQ(b.daily_xfer_period_days, 7);
  EXPECT_EQ(b.max_cpus, 3);
  EXPECT_STREQ(b.source_project, g.source_project);
  EXPECT_DOUBLE_EQ(b.compute_hours.start_hour, 8);
  EXPECT_DOUBLE_EQ(b.compute_hours.end_hour, 18);
  // All seven days are compared, not only the ones set, so a day that turns up after reading
  // without having been set fails as well.
  for (int day = 0; day < 7; day++) {
    // Both members have the same type, so one loop body serves compute and network hours and would
    // catch days that were swapped between them.
    for (auto span : {&GLOBAL_PREFS::compute_hours, &GLOBAL_PREFS::network_hours}) {
      const TIME_SPAN& want = (g.*span).week[day];
      const TIME_SPAN& got = (b.*span).week[day];
      EXPECT_EQ(got.present, want.present) << day;
      EXPECT_DOUBLE_EQ(got.start_hour, want.start_hour) << day;
      EXPECT_DOUBLE_EQ(got.end_hour, want.end_hour) << day;
    }
  }
}

}  // namespace
