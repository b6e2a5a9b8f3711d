// The init data file: this program's writer read back by its reader (every
// field), defaults, malformed input, entity handling and deep copies.
#include "init_data/app_init_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/error_numbers.h"
#include "testkit/testkit.h"

namespace {

// Every test works on one file in its own temporary directory. write() and read_text() both
// replace that file and read() parses whatever is there, so a write() followed by read() is a full
// round trip, while read_text() feeds hand-written input through the same path.
class AppInitDataFile : public testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/init_data.xml"; }

  // Writes `aid` with the writer and returns the file's text.
  std::string write(APP_INIT_DATA& aid) {
    FILE* f = fopen(path().c_str(), "w");
    // EXPECT rather than ASSERT, because the fatal GoogleTest checks only compile in functions
    // that return void.
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(write_init_data_file(f, aid), 0);
    // Closing flushes the stdio buffer, so it has to come before the file is read back; otherwise
    // the text could be cut short.
    fclose(f);
    return testkit::read_file(path());
  }
  // Reads the file at path() into `aid`, capturing standard error.
  int read(APP_INIT_DATA& aid, std::string* err = nullptr) {
    FILE* f = fopen(path().c_str(), "r");
    EXPECT_NE(f, nullptr);
    // GoogleTest allows one standard error capture at a time. Nothing may leave the function
    // between this call and GetCapturedStderr(), or the next read() would start a second capture.
    testing::internal::CaptureStderr();
    int r = parse_init_data_file(f, aid);
    std::string e = testing::internal::GetCapturedStderr();
    // The text is fetched even when the caller passes no `err`, since fetching it is also what
    // ends the capture.
    if (err) *err = e;
    fclose(f);
    return r;
  }
  // Replaces whatever an earlier call left at path(), so a test can call this repeatedly with
  // unrelated inputs.
  int read_text(const std::string& text, APP_INIT_DATA& aid, std::string* err = nullptr) {
    testkit::write_file(path(), text);
    return read(aid, err);
  }

  testkit::TempDir dir_;
};

// snprintf cuts text that is too long and still ends it with a NUL, so a test value cannot run
// past its field.
void set_text(char* buf, size_t size, const char* text) { snprintf(buf, size, "%s", text); }
// Works only on array fields. On a char pointer sizeof would give the size of the pointer, which
// is why project_preferences is filled with strdup instead.
#define SET(field, text) set_text(field, sizeof(field), text)

// Fills a record, writes it, reads it into a second record and compares the two. Most values
// differ from the defaults, so an element dropped by either side shows up as a mismatch instead of
// passing by luck.
TEST_F(AppInitDataFile, EveryFieldSurvivesWriteAndRead) {
  APP_INIT_DATA a;
  a.major_version = 7;
  a.minor_version = 2;
  a.release = 42;
  a.app_version = 610;
  SET(a.app_name, "guestkeeper_app");
  SET(a.symstore, "http://sym.example/store");
  SET(a.acct_mgr_url, "http://am.example/");
  // The stored text includes its own wrapping element and closing newline. Writer and reader have
  // to agree on that form, which the second write at the end of the test checks.
  a.project_preferences =
      strdup("<project_preferences>\n<color>blue</color>\n</project_preferences>\n");
  a.userid = 11;
  a.teamid = 12;
  a.hostid = 13;
  // Holds both characters the writer must escape, < and &, and a > that it leaves alone. The
  // expected line further down shows all three.
  SET(a.user_name, "Ada <& Co>");
  SET(a.team_name, "Team \"Q\" & friends");
  SET(a.project_dir, "/q/projects/p.example");
  SET(a.quarn_dir, "/q");
  SET(a.wu_name, "wu_1");
  SET(a.result_name, "wu_1_0");
  SET(a.authenticator, "0123456789abcdef");
  a.slot = 3;
  a.client_pid = 4242;
  a.user_total_credit = 1234.5;
  a.user_expavg_credit = 12.25;
  a.host_total_credit = 99.5;
  a.host_expavg_credit = 1.125;
  a.resource_share_fraction = 0.5;
  a.host_info.p_ncpus = 6;
  SET(a.host_info.os_name, "Darwin");
  // The new entry lands at index 1, because a record starts with the CPU at index 0. Reading back
  // therefore has to give n_rsc == 2.
  COPROC gpu;
  SET(gpu.type, "fpga");
  gpu.count = 1;
  ASSERT_EQ(a.host_info.coprocs.add(gpu), 0);
  a.proxy_info.use_http_proxy = true;
  SET(a.proxy_info.http_server_name, "proxy.lan");
  a.proxy_info.http_server_port = 8080;
  a.global_preferences.cpu_usage_limit = 60;
  a.global_preferences.max_bytes_sec_down = 5000;
  a.global_preferences.daily_xfer_limit_mb = 100;
  a.starting_elapsed_time = 321.5;
  a.using_sandbox = true;
  a.vm_extensions_disabled = true;
  a.rsc_fpops_est = 1e12;
  a.rsc_fpops_bound = 1e13;
  a.rsc_memory_bound = 2e9;
  a.rsc_disk_bound = 3e9;
  a.computation_deadline = 1800000000;
  a.fraction_done_start = 0.25;
  a.fraction_done_end = 0.75;
  SET(a.gpu_type, "NVIDIA");
  a.gpu_device_num = 1;
  a.gpu_opencl_dev_index = 2;
  a.gpu_usage = 0.5;
  a.ncpus = 2;
  a.vbox_window = true;
  a.app_file_names = {"vm_image.vdi", "vbox_job.xml"};
  a.checkpoint_period = 900;
  // Negative and unlike the default of 0, so both a lost sign and a lost element would be noticed.
  a.shm_key = -1;
  a.wu_cpu_time = 77.5;

  std::string text = write(a);
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(text.rfind("<app_init_data>\n", 0), 0u);
  EXPECT_NE(text.find("<user_name>Ada &lt;&amp; Co></user_name>\n"), std::string::npos);
  // The file names come last, in vector order and with one element each, directly before the
  // closing root tag.
  EXPECT_NE(text.find("<app_file>vm_image.vdi</app_file>\n<app_file>vbox_job.xml</app_file>\n"
                      "</app_init_data>\n"),
            std::string::npos);

  APP_INIT_DATA b;
  std::string err;
  // A failed read ends the test here, as the comparisons below would only repeat the same failure
  // field by field.
  ASSERT_EQ(read(b, &err), 0);
  EXPECT_EQ(err, "");
  // Pointers to members let one loop compare many fields. The list must hold a single type for
  // `auto` to be deduced, hence separate loops for the int, double and bool fields; a new field
  // goes into the loop of its type.
  for (auto f : {&APP_INIT_DATA::major_version, &APP_INIT_DATA::minor_version,
                 &APP_INIT_DATA::release, &APP_INIT_DATA::app_version, &APP_INIT_DATA::userid,
                 &APP_INIT_DATA::teamid, &APP_INIT_DATA::hostid, &APP_INIT_DATA::slot,
                 &APP_INIT_DATA::client_pid, &APP_INIT_DATA::gpu_device_num,
                 &APP_INIT_DATA::gpu_opencl_dev_index, &APP_INIT_DATA::shm_key}) {
    EXPECT_EQ(b.*f, a.*f);
  }
  // EXPECT_DOUBLE_EQ allows a few units in the last place, which leaves room for the trip through
  // decimal text but not for a visibly rounded value.
  for (auto f :
       {&APP_INIT_DATA::user_total_credit, &APP_INIT_DATA::user_expavg_credit,
        &APP_INIT_DATA::host_total_credit, &APP_INIT_DATA::host_expavg_credit,
        &APP_INIT_DATA::resource_share_fraction, &APP_INIT_DATA::starting_elapsed_time,
        &APP_INIT_DATA::rsc_fpops_est, &APP_INIT_DATA::rsc_fpops_bound,
        &APP_INIT_DATA::rsc_memory_bound, &APP_INIT_DATA::rsc_disk_bound,
        &APP_INIT_DATA::computation_deadline, &APP_INIT_DATA::fraction_done_start,
        &APP_INIT_DATA::fraction_done_end, &APP_INIT_DATA::gpu_usage, &APP_INIT_DATA::ncpus,
        &APP_INIT_DATA::checkpoint_period, &APP_INIT_DATA::wu_cpu_time}) {
    EXPECT_DOUBLE_EQ(b.*f, a.*f);
  }
  for (auto f : {&APP_INIT_DATA::using_sandbox, &APP_INIT_DATA::vm_extensions_disabled,
                 &APP_INIT_DATA::vbox_window}) {
    EXPECT_EQ(b.*f, a.*f);
  }
  EXPECT_STREQ(b.app_name, a.app_name);
  EXPECT_STREQ(b.symstore, a.symstore);
  EXPECT_STREQ(b.acct_mgr_url, a.acct_mgr_url);
  EXPECT_STREQ(b.user_name, a.user_name);
  EXPECT_STREQ(b.team_name, a.team_name);
  EXPECT_STREQ(b.project_dir, a.project_dir);
  EXPECT_STREQ(b.quarn_dir, a.quarn_dir);
  EXPECT_STREQ(b.wu_name, a.wu_name);
  EXPECT_STREQ(b.result_name, a.result_name);
  EXPECT_STREQ(b.authenticator, a.authenticator);
  EXPECT_STREQ(b.gpu_type, a.gpu_type);
  ASSERT_NE(b.project_preferences, nullptr);
  EXPECT_STREQ(b.project_preferences, a.project_preferences);
  EXPECT_EQ(b.host_info.p_ncpus, 6);
  EXPECT_STREQ(b.host_info.os_name, "Darwin");
  // Stops the test before index 1 is looked at if the coprocessor did not come back.
  ASSERT_EQ(b.host_info.coprocs.n_rsc, 2);
  EXPECT_STREQ(b.host_info.coprocs.coprocs[1].type, "fpga");
  // Never set on `a`, which only got use_http_proxy and a server name; the flag has to be true
  // after reading all the same.
  EXPECT_TRUE(b.proxy_info.has_proxy_server);
  EXPECT_EQ(b.proxy_info.http_server_port, 8080);
  EXPECT_DOUBLE_EQ(b.global_preferences.cpu_usage_limit, 60);
  EXPECT_DOUBLE_EQ(b.global_preferences.max_bytes_sec_down, 5000);
  EXPECT_DOUBLE_EQ(b.global_preferences.daily_xfer_limit_mb, 100);
  EXPECT_TRUE(b.app_file_names.empty());  // written, never read

  // A record read back writes the same file again: the project preferences
  // do not gain a wrapping element per round.
  b.app_file_names = a.app_file_names;
  // The names were copied over because the reader leaves them out, and without them the texts
  // would differ at the end. Comparing whole files also covers values not checked one by one
  // above, such as the proxy server name.
  EXPECT_EQ(write(b), text);
}

// Starts from text laid out differently from the writer's own, then repeats write and read on the
// same record. Each read must replace the preferences, not append to them.
TEST_F(AppInitDataFile, ClientWrittenProjectPreferencesStayTheSameAcrossRounds) {
  APP_INIT_DATA a;
  ASSERT_EQ(read_text("<app_init_data>\n<project_preferences>\n  <max_jobs>3</max_jobs>\n"
                      "</project_preferences>\n<slot>1</slot>\n</app_init_data>\n",
                      a),
            0);
  ASSERT_NE(a.project_preferences, nullptr);
  // A copy of the characters, not of the pointer, because the reads below refill the record and
  // may replace the buffer it points to.
  const std::string first = a.project_preferences;
  // The reader puts the wrapping tag and a newline around the inner text. That inner text already
  // begins with the newline that followed the opening tag in the input, so a blank line appears.
  EXPECT_EQ(first, "<project_preferences>\n\n  <max_jobs>3</max_jobs>\n</project_preferences>\n");
  // The first round goes from the stored text through the writer, the second from the writer's
  // output through itself. A newline or wrapper gained per round would show at once.
  for (int round = 0; round < 2; round++) {
    write(a);
    ASSERT_EQ(read(a), 0);
    ASSERT_NE(a.project_preferences, nullptr);
    EXPECT_EQ(std::string(a.project_preferences), first);
    EXPECT_EQ(a.slot, 1);
  }
}

TEST_F(AppInitDataFile, BareRootGivesDefaults) {
  for (const char* text : {"<app_init_data></app_init_data>",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<app_init_data>\n"
                           "</app_init_data>\n"}) {
    APP_INIT_DATA a;
    // Values other than the defaults are put in beforehand, so the checks prove that parsing
    // resets the record and does not just leave the constructor's values in place.
    a.slot = 9;
    a.project_preferences = strdup("<project_preferences/>");
    ASSERT_EQ(read_text(text, a), 0) << text;
    EXPECT_EQ(a.slot, 0);
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_DOUBLE_EQ(a.fraction_done_start, 0);
    // Not every default is zero: the end fraction is 1, the two GPU indexes are -1, the proxy port
    // is 80 and the CPU limit is 100. Clearing the record with zeros would fail here.
    EXPECT_DOUBLE_EQ(a.fraction_done_end, 1.0);
    EXPECT_EQ(a.gpu_device_num, -1);
    EXPECT_EQ(a.gpu_opencl_dev_index, -1);
    EXPECT_EQ(a.shm_key, 0);
    EXPECT_EQ(a.proxy_info.http_server_port, 80);
    EXPECT_DOUBLE_EQ(a.global_preferences.cpu_usage_limit, 100);
    // The CPU entry is there even when the input has no host description at all.
    EXPECT_STREQ(a.host_info.coprocs.coprocs[0].type, "CPU");
  }
}

TEST_F(AppInitDataFile, UnknownElementsAndTextAndBadValues) {
  APP_INIT_DATA a;
  std::string err;
  // The nested slot of 5 is the trap: if only the unknown opening tag were passed over, it would
  // overwrite the 1 read before it.
  ASSERT_EQ(read_text("<app_init_data>\n<slot>1</slot>\n<future><x>1</x><slot>5</slot></future>\n"
                      "<flag/>\n<app_file>f</app_file>\nstray words\n"
                      "<using_sandbox></using_sandbox>\n<hostid>zz</hostid>\n"
                      "<teamid>4</teamid>\n</app_init_data>\n",
                      a, &err),
            0);
  EXPECT_EQ(a.slot, 1);    // the unknown element's content was skipped
  EXPECT_EQ(a.teamid, 4);  // reading went on after the bad values
  // "zz" is no number, so the field keeps its default and the parse still succeeds. The empty
  // boolean is treated the same way.
  EXPECT_EQ(a.hostid, 0);
  EXPECT_FALSE(a.using_sandbox);
  EXPECT_TRUE(a.app_file_names.empty());
  // Stray text is reported but does not fail the parse, whereas unknown elements are passed over
  // without a message.
  EXPECT_NE(err.find(": unexpected text in init_data.xml: stray words\n"), std::string::npos);
  EXPECT_EQ(err.find("Unrecognized"), std::string::npos);
}

TEST_F(AppInitDataFile, MalformedInputGivesParseError) {
  struct Case {
    const char* text;
    int result;
    const char* message;
  } cases[] = {
      {"<init_data></init_data>", ERR_XML_PARSE, ": no start tag in app init data\n"},
      {"", ERR_XML_PARSE, ": no start tag in app init data\n"},
      {"<app_init_data><slot>4</slot>", ERR_XML_PARSE, ": parse_init_data_file: no end tag\n"},
      {"<app_init_data>\n<project_preferences>\n<a>1</a>\n", ERR_XML_PARSE, nullptr},
      {"<app_init_data><global_preferences><day_prefs><day_of_week>7</day_of_week></day_prefs>"
       "</global_preferences></app_init_data>",
       ERR_XML_PARSE, nullptr},
      {"<app_init_data><host_info><p_ncpus>2</p_ncpus></app_init_data>", ERR_XML_PARSE,
       ": parse_init_data_file: no end tag\n"},
  };
  // A null message means that only the result code is checked. In the last case the host
  // description lacks its end tag, so the outer closing tag is used up while looking for it and
  // the root element is the one reported as unfinished. A bad weekday inside the preferences fails
  // the whole file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    APP_INIT_DATA a;
    std::string err;
    EXPECT_EQ(read_text(c.text, a, &err), c.result);
    if (c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
  }
  APP_INIT_DATA kept;
  // The root is never closed, so this parse fails, yet the fields read up to that point stay
  // filled in. Callers have to go by the return value, not by whether fields look set.
  read_text("<app_init_data><slot>4</slot><wu_name>w</wu_name>", kept);
  EXPECT_EQ(kept.slot, 4);
  EXPECT_STREQ(kept.wu_name, "w");
}

// User and team names pass through two rounds of unescaping, other strings through one. "A
// &amp;amp; B" becomes "A &amp; B" and then "A & B", while the same pattern in wu_name stops after
// the first round. The second round leaves the bare & in "Ann & Bob" alone.
TEST_F(AppInitDataFile, NamesAreUnescapedTwiceAndEscapedOnWrite) {
  APP_INIT_DATA a;
  ASSERT_EQ(read_text("<app_init_data><user_name>Ann &amp; Bob</user_name>"
                      "<team_name>A &amp;amp; B</team_name>"
                      "<wu_name>x &amp;amp; y</wu_name></app_init_data>",
                      a),
            0);
  EXPECT_STREQ(a.user_name, "Ann & Bob");
  EXPECT_STREQ(a.team_name, "A & B");
  EXPECT_STREQ(a.wu_name, "x &amp; y");
  std::string text = write(a);
  EXPECT_NE(text.find("<user_name>Ann &amp; Bob</user_name>\n"), std::string::npos);
  EXPECT_NE(text.find("<team_name>A &amp; B</team_name>\n"), std::string::npos);
}

TEST_F(AppInitDataFile, TextBufferLimits) {
  // 1023 characters plus the NUL fill 1024 bytes, and this has to come through whole. The 64
  // letters for gpu_type are one too many for its buffer, so 63 remain.
  std::string longest(1023, 'd');
  APP_INIT_DATA a;
  ASSERT_EQ(read_text("<app_init_data><quarn_dir>" + longest + "</quarn_dir><gpu_type>" +
                          std::string(64, 'g') + "</gpu_type><slot>2</slot></app_init_data>",
                      a),
            0);
  EXPECT_EQ(std::string(a.quarn_dir), longest);
  EXPECT_EQ(std::string(a.gpu_type), std::string(63, 'g'));  // cut to its buffer
  // Reading goes on behind the shortened value: the cut affects what is stored, not how far the
  // input is consumed.
  EXPECT_EQ(a.slot, 2);
}

TEST_F(AppInitDataFile, CopiesAreDeep) {
  // On the heap so that it can be deleted before the copies are examined; a copy that shared its
  // text would then point to freed memory.
  APP_INIT_DATA* src = new APP_INIT_DATA;
  src->project_preferences = strdup("<project_preferences>\n<p>1</p>\n</project_preferences>\n");
  SET(src->result_name, "r1");
  src->app_file_names = {"a"};
  src->host_info.p_ncpus = 3;
  APP_INIT_DATA copy(*src);
  APP_INIT_DATA assigned;
  assigned = *src;
  APP_INIT_DATA& same = assigned;
  // Source and target are the same object here. An assignment that released its own text before
  // copying would lose it.
  assigned = same;
  delete src;
  for (const APP_INIT_DATA* c : {&copy, &assigned}) {
    ASSERT_NE(c->project_preferences, nullptr);
    EXPECT_STREQ(c->project_preferences,
                 "<project_preferences>\n<p>1</p>\n</project_preferences>\n");
    EXPECT_STREQ(c->result_name, "r1");
    EXPECT_EQ(c->app_file_names.size(), 1u);
    EXPECT_EQ(c->host_info.p_ncpus, 3);
  }
  // Equal text at different addresses: each copy owns its buffer, so releasing or changing one
  // leaves the other intact.
  EXPECT_NE(copy.project_preferences, assigned.project_preferences);
}

}  // namespace
