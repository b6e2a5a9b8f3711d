// The job description file: defaults, every element, port-forward ranges,
// and the results for missing, foreign, truncated and malformed files.
#include "records/vbox_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_numbers.h"
#include "testkit/testkit.h"

namespace {

// Writes `text` as "vbox_job.xml" and parses it into `job`; the log lines
// go to `log`.
int parse_job(const std::string& text, VBOX_JOB& job, std::string& log) {
  // parse() takes no path and opens vbox_job.xml by name, so the text must be on disk before the
  // call. Callers keep a SlotDir alive around this helper for that reason.
  testkit::SlotDir::write("vbox_job.xml", text);
  // Googletest allows one stderr capture at a time. The result is returned rather than asserted
  // here, so the capture is closed again even when parsing fails.
  testing::internal::CaptureStderr();
  int r = job.parse();
  log = testing::internal::GetCapturedStderr();
  return r;
}

// The body goes in verbatim, without escaping, so a case can pass entities, stray text or broken
// markup straight to the reader.
std::string job_file(const std::string& body) { return "<vbox_job>\n" + body + "</vbox_job>\n"; }

// An empty root is a complete job file: the result is 0, nothing is logged, and the members keep
// what the constructor gave them.
TEST(VboxJob, BareFileKeepsEveryDefault) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  VBOX_JOB job;
  std::string log;
  ASSERT_EQ(parse_job(job_file(""), job, log), 0);
  EXPECT_EQ(log, "");
  EXPECT_EQ(job.vm_disk_controller_type, "ide");
  EXPECT_EQ(job.vm_disk_controller_model, "PIIX4");
  EXPECT_DOUBLE_EQ(job.minimum_checkpoint_interval, 600);
  EXPECT_DOUBLE_EQ(job.memory_size_mb, 0);
  EXPECT_FALSE(job.enable_network);
  EXPECT_FALSE(job.enable_floppyio);
  EXPECT_TRUE(job.port_forwards.empty());
  EXPECT_TRUE(job.copy_to_shared.empty());
  EXPECT_TRUE(job.intermediate_upload_files.empty());
}

// The flags are deliberately written in different forms: most as empty elements, enable_cache_disk
// as 1 and disable_automatic_checkpoints as 5. A new job element needs an entry in the text below
// and a matching check after it.
TEST(VboxJob, ReadsEveryElement) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  VBOX_JOB job;
  std::string log;
  // The XML declaration ahead of the root must be skipped without a log line, which the empty log
  // checked next confirms.
  ASSERT_EQ(
      parse_job(
          "<?xml version=\"1.0\"?>\n" +
              job_file("<os_name>Linux26_64</os_name>\n"
                       "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                       "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
                       "<memory_size_mb>2048.5</memory_size_mb>\n"
                       "<job_duration>86400</job_duration>\n"
                       "<minimum_checkpoint_interval>1200</minimum_checkpoint_interval>\n"
                       "<fraction_done_filename>progress &amp; more</fraction_done_filename>\n"
                       "<enable_lumo_dataformat/>\n<enable_isocontextualization/>\n"
                       "<enable_cache_disk>1</enable_cache_disk>\n<enable_network/>\n"
                       "<network_bridged_mode/>\n<enable_shared_directory/>\n"
                       "<enable_scratch_directory/>\n<enable_floppyio/>\n"
                       "<enable_remotedesktop/>\n<enable_gbac/>\n"
                       "<enable_graphics_support/>\n<enable_vm_savestate_usage/>\n"
                       "<disable_automatic_checkpoints>5</disable_automatic_checkpoints>\n"
                       "<pf_guest_port>80</pf_guest_port>\n<pf_host_port>016</pf_host_port>\n"
                       "<copy_to_shared>a.dat</copy_to_shared>\n"
                       "<copy_to_shared>b.dat</copy_to_shared>\n"
                       "<trickle_trigger_file>trickle_up</trickle_trigger_file>\n"
                       "<completion_trigger_file>done</completion_trigger_file>\n"
                       "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
                       "<intermediate_upload_file>part1</intermediate_upload_file>\n"
                       "<intermediate_upload_file>part2</intermediate_upload_file>\n"
                       "<port_forward><host_port>8022</host_port><guest_port>22</guest_port>"
                       "<is_remote/></port_forward>\n"),
          job, log),
      0);
  // An element the reader did not know would leave an "unknown element" line, so an empty log
  // shows that each name in the text was recognised.
  EXPECT_EQ(log, "");
  EXPECT_EQ(job.os_name, "Linux26_64");
  EXPECT_EQ(job.vm_disk_controller_type, "sata");
  EXPECT_EQ(job.vm_disk_controller_model, "IntelAHCI");
  EXPECT_DOUBLE_EQ(job.memory_size_mb, 2048.5);
  EXPECT_DOUBLE_EQ(job.job_duration, 86400);
  EXPECT_DOUBLE_EQ(job.minimum_checkpoint_interval, 1200);
  // The entity in the file is decoded: "progress &amp; more" is stored with a plain ampersand.
  EXPECT_EQ(job.fraction_done_filename, "progress & more");
  // Pointers to members let one loop check the flags. An empty element, 1 and 5 must all give
  // true, so a number counts as set when it is not zero.
  for (bool VBOX_JOB::*flag :
       {&VBOX_JOB::enable_lumo_dataformat, &VBOX_JOB::enable_isocontextualization,
        &VBOX_JOB::enable_cache_disk, &VBOX_JOB::enable_network, &VBOX_JOB::network_bridged_mode,
        &VBOX_JOB::enable_shared_directory, &VBOX_JOB::enable_scratch_directory,
        &VBOX_JOB::enable_floppyio, &VBOX_JOB::enable_remotedesktop, &VBOX_JOB::enable_gbac,
        &VBOX_JOB::enable_graphics_support, &VBOX_JOB::enable_vm_savestate_usage,
        &VBOX_JOB::disable_automatic_checkpoints}) {
    EXPECT_TRUE(job.*flag);
  }
  EXPECT_EQ(job.pf_guest_port, 80);
  // The file says 016. Read by C base rules that would be octal 14; the job reader must give
  // decimal 16.
  EXPECT_EQ(job.pf_host_port, 16);
  // A repeated element adds to the list in file order instead of replacing the earlier value.
  EXPECT_EQ(job.copy_to_shared, (std::vector<std::string>{"a.dat", "b.dat"}));
  EXPECT_EQ(job.trickle_trigger_files, (std::vector<std::string>{"trickle_up"}));
  EXPECT_EQ(job.completion_trigger_file, "done");
  EXPECT_EQ(job.temporary_exit_trigger_file, "later");
  // A fatal assertion, because the checks below index element 1 and would read past the end of a
  // shorter vector.
  ASSERT_EQ(job.intermediate_upload_files.size(), 2u);
  EXPECT_EQ(job.intermediate_upload_files[1].file, "part2");
  // The file supplies just the name. Both state flags of an upload entry must start out false
  // after parsing.
  EXPECT_FALSE(job.intermediate_upload_files[1].reported);
  EXPECT_FALSE(job.intermediate_upload_files[1].ignore);
  ASSERT_EQ(job.port_forwards.size(), 1u);
  EXPECT_EQ(job.port_forwards[0].host_port, 8022);
  EXPECT_EQ(job.port_forwards[0].guest_port, 22);
  EXPECT_TRUE(job.port_forwards[0].is_remote);
}

// One port_forward element with nports is expanded into consecutive single-port entries. Host 50,
// guest 80 and nports 3 give 50 to 80, 51 to 81 and 52 to 82; a negative count gives no entry, and
// a missing port stays 0 with a log line.
TEST(VboxJob, PortForwardRanges) {
  struct Forward {
    int host, guest;
  };
  struct Case {
    const char* element;
    std::vector<Forward> expected;
    const char* message;  // a line the log must hold, or null for none
  } cases[] = {
      {"<host_port>50</host_port><guest_port>80</guest_port><nports>3</nports>",
       {{50, 80}, {51, 81}, {52, 82}},
       nullptr},
      {"<host_port>50</host_port><guest_port>80</guest_port><nports>-2</nports>", {}, nullptr},
      {"<host_port>50</host_port>",
       {{50, 0}},
       "VBOX_PORT_FORWARD::parse(): unspecified guest port"},
      {"<guest_port>22</guest_port>",
       {{0, 22}},
       "VBOX_PORT_FORWARD::parse(): unspecified host port"},
      {"<host_port>1</host_port><guest_port>2</guest_port><color>red</color>",
       {{1, 2}},
       "VBOX_PORT_FORWARD::parse(): unknown element <color>, ignored"},
      // A range that would run past the highest port stops there.
      {"<host_port>65533</host_port><guest_port>10</guest_port><nports>2147483647</nports>",
       {{65533, 10}, {65534, 11}, {65535, 12}},
       "port_forward range cut at port 65535"},
  };
  // Each case gets its own slot and job, so forwards from one case cannot add to the count of the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    testkit::SlotDir slot;
    ASSERT_TRUE(slot.ok());
    VBOX_JOB job;
    std::string log;
    ASSERT_EQ(parse_job(job_file(std::string("<port_forward>") + c.element + "</port_forward>"),
                        job, log),
              0);
    // This must stop the case on a mismatch, since the loop indexes port_forwards by the expected
    // size. With nports -2 both sizes are 0 and the loop does not run.
    ASSERT_EQ(job.port_forwards.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); i++) {
      EXPECT_EQ(job.port_forwards[i].host_port, c.expected[i].host);
      EXPECT_EQ(job.port_forwards[i].guest_port, c.expected[i].guest);
      // The count is used up by the expansion, so a stored entry stands for one port and carries
      // nports 0. In the last case adding the count 2147483647 to port 65533 would overflow an
      // int, yet exactly three entries must come out.
      EXPECT_EQ(job.port_forwards[i].nports, 0);
    }
    if (c.message) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    } else {
      // A null message is a check too: the case must log nothing at all.
      EXPECT_EQ(log, "");
    }
  }
}

// Ports far below 0 never meet the highest-port bound; the count alone must
// stop the range, or a huge nports exhausts memory.
TEST(VboxJob, PortForwardRangeBelowZeroIsBounded) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  VBOX_JOB job;
  std::string log;
  ASSERT_EQ(parse_job(job_file("<port_forward><host_port>-2000000000</host_port>"
                               "<guest_port>-2000000000</guest_port>"
                               "<nports>2000000000</nports></port_forward>"),
                      job, log),
            0);
  // The cap is 4096 entries, as the dropped count below shows: 2000000000 - 1999995904 = 4096.
  ASSERT_EQ(job.port_forwards.size(), static_cast<size_t>(kMaxForwardedPorts));
  // Entries count up from the first port, so the last is the start plus 4095, which is
  // -1999995905.
  EXPECT_EQ(job.port_forwards.back().host_port, -2000000000 + kMaxForwardedPorts - 1);
  EXPECT_EQ(job.port_forwards.back().guest_port, -2000000000 + kMaxForwardedPorts - 1);
  // The number is written out, so a change of kMaxForwardedPorts must be carried into this text
  // and into the messages expected by HostileJobFiles.
  EXPECT_NE(log.find("1999995904 of 2000000000 ports dropped"), std::string::npos) << log;
}

// Counts newline characters, so a last line without one would not be counted.
size_t count_lines(const std::string& log) {
  size_t n = 0;
  for (char c : log) n += c == '\n';
  return n;
}

// A count of zero or less gives an empty string.
std::string repeated(const std::string& element, int times) {
  std::string body;
  for (int i = 0; i < times; i++) body += element;
  return body;
}

// Hostile job files: numbers that are not durations, forwards that would
// take gigabytes, and elements repeated to flood the log.
TEST(VboxJob, HostileJobFiles) {
  // Starting at 1, 65535 ports end exactly at port 65535. The highest-port bound therefore never
  // cuts this range, and the cap on the total has to do it.
  const std::string wide =
      "<port_forward><host_port>1</host_port><guest_port>1</guest_port>"
      "<nports>65535</nports></port_forward>\n";
  // The names all differ, so merging repeated messages cannot shorten this log. It takes the limit
  // on distinct lines: name0 to name31 are logged, then one line stands for the other 68, which
  // makes 33.
  std::string many_names;
  for (int i = 0; i < 100; i++) many_names += "<name" + std::to_string(i) + "/>";
  // The line limits follow from merging: a message is logged once, and its repeats become one
  // "more times" line. Of 300 wide forwards, the first keeps 4096 ports and drops 61439, the
  // second drops all 65535, and the other 298 repeat that message: three lines. The unknown
  // element yields three messages, for its start tag, text and end tag, so at most six lines.
  struct Case {
    const char* what;
    std::string body;
    double job_duration;
    size_t forwards;
    std::vector<std::string> log;  // lines the log must hold
    size_t max_log_lines;
  } cases[] = {
      {"nan duration", "<job_duration>nan</job_duration>", 0, 0, {"job_duration nan"}, 1},
      {"infinite duration", "<job_duration>inf</job_duration>", 0, 0, {"job_duration inf"}, 1},
      {"-infinite duration", "<job_duration>-inf</job_duration>", 0, 0, {"job_duration -inf"}, 1},
      {"negative duration", "<job_duration>-5</job_duration>", 0, 0, {"job_duration -5.0"}, 1},
      {"usable duration", "<job_duration>3600</job_duration>", 3600, 0, {}, 0},
      {"300 forwards of 65535 ports",
       repeated(wide, 300),
       0,
       static_cast<size_t>(kMaxForwardedPorts),
       {"port_forward 1->1: 61439 of 65535 ports dropped, more than 4096 forwarded ports",
        "port_forward 1->1: 65535 of 65535 ports dropped, more than 4096 forwarded ports (298 "
        "more times)"},
       3},
      {"a repeated unknown element",
       repeated("<colour>blue</colour>\n", 100000),
       0,
       0,
       {"unknown element <colour>, ignored", "unknown element <colour>, ignored (99999 more times)",
        "unexpected text blue (99999 more times)"},
       6},
      {"a repeated forward without a guest port",
       repeated("<port_forward><host_port>5</host_port></port_forward>", 3000),
       0,
       3000,
       {"unspecified guest port (2999 more times)"},
       2},
      {"many distinct unknown elements",
       many_names,
       0,
       0,
       {"unknown element <name0>, ignored", "unknown element <name31>, ignored",
        "... 68 more lines like the above not logged"},
       33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::SlotDir slot;
    ASSERT_TRUE(slot.ok());
    VBOX_JOB job;
    std::string log;
    ASSERT_EQ(parse_job(job_file(c.body), job, log), 0);
    // An exact comparison is intended. NaN equals nothing, so a NaN that got into the member would
    // fail here, and a refused duration must leave 0.
    EXPECT_EQ(job.job_duration, c.job_duration);
    EXPECT_EQ(job.port_forwards.size(), c.forwards);
    // The size alone would not show memory reserved for ports that are then dropped. Twice the
    // cap, 8192 entries, leaves room for a vector that grows by doubling.
    EXPECT_LE(job.port_forwards.capacity(), 2 * static_cast<size_t>(kMaxForwardedPorts));
    for (const std::string& line : c.log) EXPECT_NE(log.find(line), std::string::npos) << line;
    // An upper bound on the whole log, so lines not listed in the case still count against it.
    EXPECT_LE(count_lines(log), c.max_log_lines) << log;
  }
}

// Numbers in the job file are decimal: no writer means 291 by 0443. A value
// that does not read as decimal leaves the member as it was.
TEST(VboxJob, NumbersReadAsDecimal) {
  // One slot serves all the cases: each writes the whole file again and parses it into a new
  // VBOX_JOB.
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  // An expected 0 or false for a hexadecimal value means it was refused and the default stayed:
  // strtod alone would read 0x800 as 2048. The -0X8 case covers a sign and a capital X. Leading
  // zeros, surrounding spaces and an exponent are still decimal, so 1e3 gives 1000.
  const struct {
    const char* body;
    int guest_port;      // pf_guest_port
    int forward_guest;   // the port forward's guest port, -1: no forward
    bool network;        // enable_network
    double memory;       // memory_size_mb
  } cases[] = {
      {"<pf_guest_port>0443</pf_guest_port>", 443, -1, false, 0},
      {"<pf_guest_port>0x1bb</pf_guest_port>", 0, -1, false, 0},
      {"<pf_guest_port> 080 </pf_guest_port>", 80, -1, false, 0},
      {"<port_forward><host_port>08080</host_port><guest_port>0443</guest_port></port_forward>",
       0, 443, false, 0},
      {"<enable_network>0x1</enable_network>", 0, -1, false, 0},
      {"<enable_network>010</enable_network>", 0, -1, true, 0},
      {"<enable_network>00</enable_network>", 0, -1, false, 0},
      {"<memory_size_mb>0x800</memory_size_mb>", 0, -1, false, 0},
      {"<memory_size_mb>-0X8</memory_size_mb>", 0, -1, false, 0},
      {"<memory_size_mb>02048</memory_size_mb>", 0, -1, false, 2048},
      {"<memory_size_mb>1e3</memory_size_mb>", 0, -1, false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    VBOX_JOB job;
    std::string log;
    ASSERT_EQ(parse_job(job_file(std::string(c.body) + "\n"), job, log), 0);
    EXPECT_EQ(job.pf_guest_port, c.guest_port);
    if (c.forward_guest < 0) {
      EXPECT_TRUE(job.port_forwards.empty());
    } else {
      ASSERT_EQ(job.port_forwards.size(), 1u);
      // The host port is fixed because a single case has a forward, written as 08080. Another
      // forward case with a different host port needs its own column.
      EXPECT_EQ(job.port_forwards[0].host_port, 8080);
      EXPECT_EQ(job.port_forwards[0].guest_port, c.forward_guest);
    }
    EXPECT_EQ(job.enable_network, c.network);
    EXPECT_DOUBLE_EQ(job.memory_size_mb, c.memory);
  }
}

// What the reader makes of files that read without complaint but do not
// say what they seem to; the job checker reports each as this. Each file
// ends with an <enable_network/> after </vbox_job>, which is never read.
TEST(VboxJob, WhatTheReaderMakesOfMisleadingFiles) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  // The expected values describe what the reader does, not what the file's writer probably meant.
  // A change of behaviour here must be matched in the job checker.
  const struct {
    const char* what;
    const char* body;
    bool network;    // enable_network afterwards
    double memory;   // memory_size_mb afterwards
  } cases[] = {
      {"attributes are not read", "<enable_network value=\"false\"/>", true, 0},
      {"a known element inside an unknown one is applied",
       "<disabled><enable_network/></disabled>", true, 0},
      {"a nested vbox_job ends the reading at its end tag",
       "<vbox_job><memory_size_mb>64</memory_size_mb></vbox_job><enable_network/>", false, 64},
      {"a missing end tag swallows the next element",
       "<memory_size_mb>64\n<enable_network/>", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VBOX_JOB job;
    std::string log;
    // All these files give 0, so the result cannot tell them from good ones. In the nested case
    // reading stops at the inner end tag, after 64 was stored and before the body's own
    // enable_network. In the last case the unclosed number takes that element with it, and neither
    // value is set.
    ASSERT_EQ(parse_job(job_file(std::string(c.body) + "\n") + "<enable_network/>\n", job, log),
              0);
    EXPECT_EQ(job.enable_network, c.network);
    EXPECT_DOUBLE_EQ(job.memory_size_mb, c.memory);
  }
}

// Other documents keep the C base rules of the parser.
TEST(VboxJob, DecimalNumbersAreTheJobReadersOnly) {
  // Drives the parser directly on a memory buffer, without VBOX_JOB, so the decimal rule of the
  // job reader is not in force.
  MIOFILE mf;
  mf.init_buf_read("<a>010</a><b>0x10</b>");
  XML_PARSER xp(&mf);
  int a = 0, b = 0;
  // next_token() gives false when it has read a token, hence the inverted assertion. It must come
  // before parse_int(), which works on the current token.
  ASSERT_FALSE(xp.next_token());
  EXPECT_TRUE(xp.parse_int("a", a));
  ASSERT_FALSE(xp.next_token());
  EXPECT_TRUE(xp.parse_int("b", b));
  // 010 is octal and gives 8, and 0x10 gives 16. The job reader would take the first as decimal
  // and refuse the second.
  EXPECT_EQ(a, 8);
  EXPECT_EQ(b, 16);
}

TEST(VboxJob, UnknownElementsAndBadValuesAreLoggedAndSkipped) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  VBOX_JOB job;
  // Set to something other than the default 0, so the test can tell a member left alone from one
  // reset to its default.
  job.memory_size_mb = 512;
  std::string log;
  ASSERT_EQ(parse_job(job_file("<memory_size_mb>lots</memory_size_mb>\n<colour>blue</colour>\n"
                               "stray\n<job_duration>60</job_duration>\n"),
                      job, log),
            0);
  EXPECT_DOUBLE_EQ(job.memory_size_mb, 512);
  // This element comes after all the bad ones, so its value shows that reading went on past them.
  EXPECT_DOUBLE_EQ(job.job_duration, 60);
  // An unknown element is not skipped as a unit: its end tag is reported separately from its start
  // tag.
  for (const char* line :
       {"VBOX_JOB::parse(): the value of <memory_size_mb> does not read, ignored",
        "VBOX_JOB::parse(): unknown element <colour>, ignored",
        "VBOX_JOB::parse(): unexpected end tag </colour>",
        "VBOX_JOB::parse(): unexpected text stray"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// Covers a foreign root, an empty file, a cut document, tokens that are too long, a NUL byte and a
// missing file. An empty file is a parse error, while a missing one is ERR_FOPEN.
TEST(VboxJob, BrokenFilesGiveTheirResults) {
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"<other><memory_size_mb>64</memory_size_mb></other>", ERR_XML_PARSE},
      {"", ERR_XML_PARSE},
      {"<vbox_job><memory_size_mb>64</memory_size_mb><enable_network/>", ERR_XML_PARSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testkit::SlotDir slot;
    ASSERT_TRUE(slot.ok());
    VBOX_JOB job;
    std::string log;
    EXPECT_EQ(parse_job(c.text, job, log), c.result);
    // A foreign root changes nothing; a cut document keeps what came first.
    bool truncated = std::string(c.text).rfind("<vbox_job>", 0) == 0;
    // Values go into the job as they are read, so an error result does not mean an untouched job:
    // the cut document leaves 64 and the flag behind.
    EXPECT_DOUBLE_EQ(job.memory_size_mb, truncated ? 64 : 0);
    EXPECT_EQ(job.enable_network, truncated);
  }

  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  VBOX_JOB job;
  std::string log;
  // A long value is fine; a token too long for the parser is not.
  EXPECT_EQ(parse_job(job_file("<os_name>" + std::string(5000, 'x') + "</os_name>"), job, log), 0);
  // The value must arrive whole, not shortened to some buffer size.
  EXPECT_EQ(job.os_name.size(), 5000u);
  // The same 5000 characters are refused when they stand as loose text, and in the next check as a
  // tag name, because there they are a token instead of an element's value.
  EXPECT_EQ(parse_job(job_file(std::string(5000, 'x')), job, log), ERR_XML_PARSE);
  EXPECT_EQ(parse_job(job_file("<" + std::string(5000, 'x') + ">"), job, log), ERR_XML_PARSE);
  // A NUL byte inside a value: no name or value holds one, and the reader
  // reads nothing after it (as the job checker says), so the job is refused.
  EXPECT_EQ(parse_job(job_file(std::string("<completion_trigger_file>do") + '\0' +
                               "ne</completion_trigger_file>\n"),
                      job, log),
            ERR_XML_PARSE);
  // The part before the NUL, "do", must not be stored as if it were the whole name.
  EXPECT_EQ(job.completion_trigger_file, "");

  // The name is relative, so this removes the file the last parse_job() wrote into the slot.
  remove("vbox_job.xml");
  // parse_job() cannot be used here, since it would write the file again; the capture is done by
  // hand instead.
  testing::internal::CaptureStderr();
  EXPECT_EQ(job.parse(), ERR_FOPEN);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("VBOX_JOB::parse(): can't open job file vbox_job.xml"), std::string::npos);
}

TEST(VboxJob, FollowsALinkFile) {
  testkit::SlotDir slot;
  ASSERT_TRUE(slot.ok());
  // The target has to exist before parse_job() runs, because that call writes the link text as
  // vbox_job.xml and parses at once.
  testkit::SlotDir::write("real_job.xml", job_file("<os_name>Ubuntu</os_name>"));
  VBOX_JOB job;
  std::string log;
  // A soft_link root must be followed, not taken for a foreign root, which would give
  // ERR_XML_PARSE.
  ASSERT_EQ(parse_job("<soft_link>real_job.xml</soft_link>\n", job, log), 0);
  EXPECT_EQ(job.os_name, "Ubuntu");
}

}  // namespace
