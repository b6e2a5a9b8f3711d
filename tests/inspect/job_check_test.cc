/*
 * Checks job files written into a SlotDir and compares the findings with tables of expected ones.
 * Most tests build the XML with job() and pass it to expect_findings(), which writes the file,
 * calls check_job() and compares the findings one by one in order, in the short form that show()
 * gives them. Tests of the report, the exit status or the usage errors go through run_command()
 * instead, which calls the command with an argument vector. The files are written and read by
 * relative names, so a SlotDir has to be in place before anything else in a test.
 */
#include "inspect/job_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "testkit/slot_dir.h"

namespace {

// A job file from its body: the root element around it, the body starting
// on line 3 after an XML declaration on line 1. A `timed` job has a
// job_duration on line 2, so that a job without a completion trigger is
// not reported for that.
std::string job(const std::string& body, bool timed = true) {
  // The newline before the body is written with or without a job_duration, so line numbers do not
  // depend on `timed`. The end tag follows the body directly, so a body has to end in a newline if
  // </vbox_job> is to stand on a line of its own.
  return std::string("<?xml version=\"1.0\"?>\n<vbox_job>") +
         (timed ? "<job_duration>3600</job_duration>" : "") + "\n" + body + "</vbox_job>\n";
}

// What the check says of a job with neither a completion trigger nor a
// duration.
const char kUntimed[] = "2:warning:neither completion_trigger_file nor job_duration";

// Memory given, so that only the fault under test is reported.
const char kMem[] = "  <memory_size_mb>512</memory_size_mb>\n";

// One finding as "LINE:error|warning:text", or "LINE.COLUMN:..." when it
// has a column.
std::string show(const JOB_FINDING& f) {
  std::string at = std::to_string(f.line);
  if (f.column > 0) at += "." + std::to_string(f.column);
  return at + ":" + (f.error ? "error" : "warning") + ":" + f.text;
}

// Runs the command on `args` (after the program's name): what it printed
// as its report; its status into `status`, what it wrote on standard error
// into `err`.
std::string run_command(const std::vector<const char*>& args, int& status, std::string& err) {
  // The arguments are string literals and argv wants char*, hence the casts. They hold as long as
  // the command just reads its arguments.
  std::vector<char*> argv = {const_cast<char*>("guestkeeper")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  FILE* out = tmpfile();
  // status is left untouched here. Callers set it to -1 beforehand, so this early return cannot
  // look like an exit status.
  if (!out) return "";
  // The test library allows one capture of standard error at a time, so it is opened just before
  // the command and closed right after it.
  testing::internal::CaptureStderr();
  status = check_job_command(static_cast<int>(argv.size()), argv.data(), out);
  err = testing::internal::GetCapturedStderr();
  // The command wrote to the same stream, so it has to go back to the start before the report can
  // be read.
  rewind(out);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof(buf), out)) text += buf;
  fclose(out);
  return text;
}

// An empty list of expected findings means that the job must pass without even a warning.
struct Case {
  const char* what;
  std::string file;                   // the job file's text
  std::vector<std::string> expected;  // "LINE:kind:part of the text", in order, all of them
};

// Place and kind must match exactly, the text in part, so a table can quote just the words that
// matter. Findings beyond the expected ones fail the case too.
void expect_findings(const Case& c, const JOB_CHECK_OPTIONS& options) {
  SCOPED_TRACE(c.what);
  // Without a file name in the options the checker reads "vbox_job.xml", so the text has to go
  // there. Each call replaces what the previous case left.
  SlotDir::write(options.file.empty() ? "vbox_job.xml" : options.file, c.file);
  std::vector<JOB_FINDING> found = check_job(options);
  std::vector<std::string> shown;
  for (const JOB_FINDING& f : found) shown.push_back(show(f));
  // The loop below uses one index for both lists, so their sizes must agree first. A failed ASSERT
  // leaves this helper but not the test that called it, so the remaining cases still run.
  ASSERT_EQ(found.size(), c.expected.size()) << ::testing::PrintToString(shown);
  for (size_t i = 0; i < found.size(); i++) {
    // The head runs up to the second colon. "6:error:port_forward: host_port is not a whole
    // number" splits into "6:error" and "port_forward: host_port is not a whole number", so later
    // colons stay in the text.
    std::string head =
        c.expected[i].substr(0, c.expected[i].find(':', c.expected[i].find(':') + 1));
    std::string part = c.expected[i].substr(head.size() + 1);
    // With the colon included, an expected "4:warning:" does not match a finding shown as
    // "4.3:warning:", so a finding that has a column must be expected with it.
    EXPECT_EQ(shown[i].substr(0, head.size() + 1), head + ":") << shown[i];
    EXPECT_NE(shown[i].find(part), std::string::npos) << shown[i] << "\nwanted: " << part;
  }
}

// What the reader passes over or converts surprisingly.
TEST(JobCheck, ElementsAndValues) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  const Case cases[] = {
      {"a clean job",
       job(std::string(kMem) + "  <enable_network/>\n  <enable_floppyio>1</enable_floppyio>\n"),
       {}},
      {"a misspelt element, with the name meant",
       job(std::string(kMem) +
           "  <enable_shared_directroy/>\n  <Enable_Network>1</Enable_Network>\n"
           "  <completly_unknown>x</completly_unknown>\n"),
       {"4:warning:unknown element <enable_shared_directroy> is ignored; did you mean "
        "<enable_shared_directory>?",
        "5:warning:did you mean <enable_network>?",
        "6:warning:unknown element <completly_unknown> is ignored"}},
      {"the content of an unknown element is not reported again",
       job(std::string(kMem) + "  <extra>\n    <deep>1</deep>\n    text\n  </extra>\n  </stray>\n"),
       {"4:warning:unknown element <extra>", "8:warning:</stray> closes no element"}},
      {"text where a number belongs, booleans read as false",
       job("  <memory_size_mb>4 GB</memory_size_mb>\n  <enable_network>true</enable_network>\n"
           "  <enable_floppyio></enable_floppyio>\n  <pf_guest_port>8o</pf_guest_port>\n"
           "  <job_duration/>\n",
           false),
       {kUntimed, "3:error:memory_size_mb is not a number; the element is ignored and memory_size_mb stays 0",
        "4:error:enable_network takes <enable_network/> or a number (0 is false); this value is "
        "not read, and enable_network stays false",
        "5:error:enable_floppyio takes", "6:error:pf_guest_port is not a whole number",
        "7:error:<job_duration/> holds no value"}},
      {"negatives and values past the range",
       job("  <memory_size_mb>-512</memory_size_mb>\n  <job_duration>-1</job_duration>\n"
           "  <minimum_checkpoint_interval>nan</minimum_checkpoint_interval>\n"
           "  <enable_network/>\n  <pf_guest_port>70000</pf_guest_port>\n"
           "  <pf_host_port>8080</pf_host_port>\n",
           false),
       {kUntimed, "3:error:memory_size_mb is negative",
        "4:warning:job_duration is negative or not finite: it "
        "becomes 0",
        "5:warning:minimum_checkpoint_interval is negative or not finite",
        "7:error:pf_guest_port 70000 is not a port number",
        "8:warning:pf_host_port has no effect"}},
      {"a single element given twice",
       job(std::string(kMem) + "  <os_name>Linux</os_name>\n  <os_name>Other</os_name>\n"),
       {"5:warning:<os_name> again (first on line 4): the last one counts"}},
      {"no memory at all", job(""), {"2:warning:no memory_size_mb"}},
      {"stray text",
       job(std::string(kMem) + "  loose words\n"),
       {"4:warning:stray text 'loose words'"}},
      {"an empty tag passes nothing over after it",
       job(std::string(kMem) + "  <>\n  words\n"),
       {"4:warning:an empty tag <> is ignored", "5:warning:stray text 'words'"}},
  };
  // Default options name no slot, so disks and other files of the job are not looked for, and the
  // tables need not mention them.
  for (const Case& c : cases) expect_findings(c, JOB_CHECK_OPTIONS());
}

// What the program makes of a file that reads without complaint: each is
// reported as what it is.
TEST(JobCheck, WhatTheProgramMakesOfIt) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  const Case cases[] = {
      {"an attribute on a boolean",
       job(std::string(kMem) + "  <enable_network value=\"false\"/>\n"),
       {"4.3:error:the attribute 'value=\"false\"' is ignored: <enable_network .../> reads as "
        "<enable_network/>, so enable_network is true"}},
      {"an attribute on a value",
       job(std::string(kMem) + "  <os_name type=\"linux\">Linux26</os_name>\n"),
       {"4.3:warning:the attribute 'type=\"linux\"' of <os_name> is ignored"}},
      {"numbers are decimal: a leading zero reads, hexadecimal does not",
       job(std::string(kMem) + "  <enable_network/>\n  <pf_guest_port>0443</pf_guest_port>\n"
                               "  <port_forward><host_port>0x50</host_port>"
                               "<guest_port>80</guest_port></port_forward>\n"),
       {"6:error:port_forward: host_port is not a whole number",
        "6:error:port_forward without host_port"}},
      {"booleans other than 0 and 1",
       job(std::string(kMem) + "  <enable_network>-1</enable_network>\n"
                               "  <enable_floppyio>0x1</enable_floppyio>\n"),
       {"4:warning:enable_network '-1' reads as true: every number but 0 is true",
        "5:error:enable_floppyio takes <enable_floppyio/> or a number (0 is false); this value "
        "is not read, and enable_floppyio stays false"}},
      {"memory that becomes something else",
       job("  <memory_size_mb>0.5</memory_size_mb>\n  <memory_size_mb>2048.5</memory_size_mb>\n"
           "  <memory_size_mb>0</memory_size_mb>\n  <memory_size_mb></memory_size_mb>\n"),
       {"3:error:memory_size_mb 0.5 becomes --memory 0",
        "4:warning:<memory_size_mb> again (first on line 3)",
        "4:warning:memory_size_mb 2048.5 becomes 2049: the program rounds up",
        "5:warning:<memory_size_mb> again", "5:warning:memory_size_mb is 0: the VM gets no memory",
        "6:warning:<memory_size_mb> again",
        "6:warning:memory_size_mb is empty, which reads as 0"}},
      {"a known element inside an unknown one is applied",
       job(std::string(kMem) + "  <disabled>\n    <enable_network/>\n  </disabled>\n"),
       {"4:warning:unknown element <disabled> is ignored",
        "5.5:warning:<enable_network> sits inside the unknown element <disabled> (line 4), yet "
        "the program applies it"}},
      {"a nested vbox_job ends the reading",
       job(std::string(kMem) + "  <vbox_job>\n    <os_name>x</os_name>\n  </vbox_job>\n"
                               "  <enable_network/>\n"),
       {"6.3:warning:the program stops reading at this </vbox_job>, which closes the <vbox_job> "
        "nested on line 4: what follows is never read"}},
      {"content after the root",
       job(kMem) + "<enable_network/>\n",
       {"5.1:warning:this is after </vbox_job> (line 4) and is never read"}},
      {"neither a completion trigger nor a duration", job(kMem, false), {kUntimed}},
  };
  for (const Case& c : cases) expect_findings(c, JOB_CHECK_OPTIONS());
}

// The commonest XML mistakes, reported where they are, with the elements
// involved.
TEST(JobCheck, XmlMistakesWhereTheyAre) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  // Columns point at the place of the mistake. In "  <os_name>Linux</os_nmae>" the indentation and
  // the start tag take 11 characters and "Linux" 5 more, so the end tag is at column 17. The NUL
  // follows "Lin" and is at column 15; it is added as a char, since a literal would be cut at it.
  // One mistake gives one finding where it explains the rest: the memory lost by a missing end tag
  // is not reported as missing memory too.
  const Case cases[] = {
      {"a missing end tag swallows the next element",
       job("  <memory_size_mb>512\n  <os_name>Linux</os_name>\n"),
       {"3.3:error:<memory_size_mb> holds the element <os_name> (line 4, column 3) before its "
        "end tag: a missing </memory_size_mb>? The program reads neither: memory_size_mb is "
        "ignored and <os_name> is swallowed"}},
      {"a mismatched end tag",
       job(std::string(kMem) + "  <os_name>Linux</os_nmae>\n"),
       {"4.17:error:</os_nmae> does not close <os_name> (line 4, column 3) (</os_name> "
        "misspelt?): the program ignores os_name"}},
      {"a byte-order mark",
       "\xEF\xBB\xBF" + job(kMem),
       {"1.1:error:the file begins with a byte-order mark, which the program does not skip"}},
      {"a DOCTYPE",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE vbox_job>\n<vbox_job>\n</vbox_job>\n",
       {"2.1:error:<!DOCTYPE> is not skipped as the XML declaration is: the program takes it "
        "for the root element"}},
      {"not XML at all",
       "memory_size_mb = 512\nos_name = Linux\n",
       {"1.1:error:the file does not begin with an element but with the text 'memory_size_mb = "
        "512 os_name = Linux'"}},
      {"an element left open at the end",
       "<vbox_job>\n  <memory_size_mb>512</memory_size_mb>\n  <os_name>Linux\n",
       {"1:warning:neither completion_trigger_file nor job_duration",
        "4.1:error:the document ends before </vbox_job> (<vbox_job> opened on line 1); "
        "<os_name> (line 3, column 3) is not closed either"}},
      {"a NUL byte inside a value: the program reads nothing after it and refuses the job",
       job(std::string(kMem) + "  <os_name>Lin" + '\0' + "ux</os_name>\n"),
       {"4.15:warning:a NUL byte: the program reads nothing after it",
        "4.15:error:the document ends before </vbox_job> (<vbox_job> opened on line 2); "
        "<os_name> (line 4, column 3) is not closed either; the job would end with -112"}},
      {"near-misses get the name meant",
       job(std::string(kMem) + "  <memory_size>512</memory_size>\n"
                               "  <completion_trigger>done</completion_trigger>\n"),
       {"4:warning:unknown element <memory_size> is ignored; did you mean <memory_size_mb>?",
        "5:warning:unknown element <completion_trigger> is ignored; did you mean "
        "<completion_trigger_file>?"}},
      {"a name used twice is reported where it comes again",
       job(std::string(kMem) + "  <enable_shared_directory/>\n"
                               "  <trickle_trigger_file>x</trickle_trigger_file>\n"
                               "  <completion_trigger_file>x</completion_trigger_file>\n"),
       {"6:error:'x' is named again (trickle_trigger_file on line 5): one file cannot serve as "
        "completion_trigger_file too"}},
  };
  for (const Case& c : cases) expect_findings(c, JOB_CHECK_OPTIONS());
}

// Input the checker must not hang on, and output it must not flood.
TEST(JobCheck, RefusesNonRegularInputAndCapsItsFindings) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  // A FIFO without a writer would block an ordinary open for reading, so the checker has to find
  // out what the file is before it tries to read it.
  ASSERT_EQ(mkfifo("fifo.xml", 0600), 0);
  JOB_CHECK_OPTIONS fifo;
  fifo.file = "fifo.xml";
  std::vector<JOB_FINDING> found = check_job(fifo);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(show(found[0]), "0:error:the job file is not a regular file; the program does not "
                            "read it and the job would end with -108");

  std::string body = kMem;
  for (int i = 0; i < 100; i++) body += "  <unknown_" + std::to_string(i) + "/>\n";
  for (int i = 0; i < 30; i++) body += "  <os_name>x</os_name>\n";
  SlotDir::write("many.xml", job(body));
  JOB_CHECK_OPTIONS many;
  many.file = "many.xml";
  found = check_job(many);
  // Each kind is listed up to the limit, and its first finding carries the number left out in
  // `more`. The report's "80 more" means a limit of 20: 40 findings are listed, with 80 left out
  // of the first kind and 9 of the second.
  ASSERT_EQ(found.size(), 2u * kMaxFindingsOfAKind);
  EXPECT_EQ(found[0].more, 100 - kMaxFindingsOfAKind);
  // The findings follow the lines of the file, so the second kind begins right after the listed
  // ones of the first.
  EXPECT_EQ(found[kMaxFindingsOfAKind].more, 29 - kMaxFindingsOfAKind);

  int status = -1;
  std::string err;
  std::string text = run_command({"--check-job", "many.xml"}, status, err);
  // Warnings alone do not make the command fail, however many there are.
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("many.xml:4: note: 80 more warnings like this one not listed\n"),
            std::string::npos)
      << text;
  // The totals include what was not listed: 100 unknown elements and 29 repetitions make 129.
  EXPECT_NE(text.find("\n0 errors, 129 warnings\n"), std::string::npos) << text;
}

// Guest file names, port forwards and elements that cannot work together.
TEST(JobCheck, NamesForwardsAndCombinations) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  const std::string shared = std::string(kMem) + "  <enable_shared_directory/>\n";  // lines 3-4
  const Case cases[] = {
      {"names refused at run time",
       job(shared +
           "  <completion_trigger_file>/tmp/done</completion_trigger_file>\n"
           "  <fraction_done_filename>../progress</fraction_done_filename>\n"
           "  <trickle_trigger_file>" +
           std::string(256, 't') +
           "</trickle_trigger_file>\n"
           "  <intermediate_upload_file>out/result</intermediate_upload_file>\n"
           "  <copy_to_shared>data/input</copy_to_shared>\n"
           "  <trickle_trigger_file>sub/t</trickle_trigger_file>\n"),
       {"5:error:completion_trigger_file '/tmp/done' is refused when the job runs: an absolute "
        "name",
        "6:error:'../progress' is refused when the job runs: a \"..\" part",
        "7:error:is refused when the job runs: longer than 255 bytes",
        "8:error:intermediate_upload_file 'out/result' has a folder part",
        "9:error:copy_to_shared 'data/input' has a folder part",
        "10:warning:becomes part of the trickle's variety"}},
      {"a name used twice",
       job(shared + "  <completion_trigger_file>done</completion_trigger_file>\n"
                    "  <temporary_exit_trigger_file>done</temporary_exit_trigger_file>\n"
                    "  <trickle_trigger_file>t</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>t</trickle_trigger_file>\n"
                    "  <copy_to_shared>done</copy_to_shared>\n"),
       {"6:error:'done' is named again (completion_trigger_file on line 5): one file cannot serve "
        "as temporary_exit_trigger_file too",
        "8:warning:'t' is named again (trickle_trigger_file on line 7)",
        "9:error:'done' is named again (completion_trigger_file on line 5)"}},
      {"files in a shared folder that is not there",
       job(std::string(kMem) + "  <completion_trigger_file>done</completion_trigger_file>\n"
                               "  <copy_to_shared>input</copy_to_shared>\n"
                               "  <enable_scratch_directory/>\n"),
       {"4:error:completion_trigger_file without enable_shared_directory",
        "5:error:copy_to_shared without enable_shared_directory",
        "6:error:enable_scratch_directory without enable_shared_directory"}},
      {"forwards without a network",
       job(std::string(kMem) +
           "  <pf_guest_port>80</pf_guest_port>\n"
           "  <port_forward><host_port>1</host_port><guest_port>2</guest_port></port_forward>\n"
           "  <network_bridged_mode/>\n"),
       {"4:error:pf_guest_port without enable_network",
        "5:error:port_forward without enable_network",
        "6:warning:network_bridged_mode without enable_network has no effect"}},
      {"the KEY=value format without a duration, a cache disk without the ISO",
       job(std::string(kMem) + "  <enable_lumo_dataformat/>\n  <enable_cache_disk/>\n", false),
       {kUntimed, "4:error:enable_lumo_dataformat without job_duration",
        "5:warning:enable_cache_disk without enable_isocontextualization"}},
      {"port forwards the reader keeps broken or drops",
       job(std::string(kMem) +
           "  <enable_network/>\n"
           "  <port_forward><host_port>8080</host_port><guest_prot>80</guest_prot></port_forward>\n"
           "  "
           "<port_forward><host_port>90</host_port><guest_port>90</guest_port><nports>-2</nports></"
           "port_forward>\n"
           "  "
           "<port_forward><host_port>65530</host_port><guest_port>22</guest_port><nports>10</"
           "nports></port_forward>\n"
           "  <port_forward>\n    <host_port>65534</host_port>\n    <guest_port>1</guest_port>\n"
           "    <is_remote>yes</is_remote>\n  </port_forward>\n"),
       {"5:warning:unknown element <guest_prot> in <port_forward> is ignored; did you mean "
        "<guest_port>?",
        "5:error:port_forward without guest_port",
        "6:warning:nports -2 is negative, so the forward is dropped",
        "7:warning:the range of 10 ports is cut at port 65535",
        "8:error:a host port here is forwarded already (line 7)",
        "11:error:port_forward: is_remote takes <is_remote/> or a number"}},
  };
  for (const Case& c : cases) expect_findings(c, JOB_CHECK_OPTIONS());
}

// Documents the reader refuses, and the files a job needs in its slot.
TEST(JobCheck, DocumentsAndSlotFiles) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  JOB_CHECK_OPTIONS plain;
  const Case documents[] = {
      {"another root element",
       "<?xml version=\"1.0\"?>\n<job>\n</job>\n",
       {"2.1:error:the root element is <job>, not <vbox_job>"}},
      {"an empty file", "", {"1:error:the root element is not <vbox_job>"}},
      {"a document cut off",
       "<vbox_job>\n  <memory_size_mb>512</memory_size_mb>\n  <os_",
       {"1:warning:neither completion_trigger_file nor job_duration",
        "3.3:error:the document ends inside the tag that opens here"}},
  };
  for (const Case& c : documents) expect_findings(c, plain);

  JOB_CHECK_OPTIONS in_slot;
  // Naming a slot is what makes the checker look for the job's files; the same job passed without
  // a disk image in the tests above. The steps below build on each other, as files added to the
  // slot stay there.
  in_slot.slot = ".";
  expect_findings({"no disk image", job(kMem), {"2:error:the disk image vm_image.vdi is not in ."}},
                  in_slot);
  // Four bytes of text are enough to satisfy the check, which asks whether the image is there and
  // not what it holds.
  SlotDir::write("vm_image.vdi", "disk");
  expect_findings({"everything there", job(kMem), {}}, in_slot);
  // In a client's slot (init data present) --vmimage picks the image.
  SlotDir::write("init_data.xml", "<app_init_data/>\n");
  // vm_image.vdi is still in the slot, but with the number 2 the checker wants vm_image_2.vdi. No
  // element names the image, so the finding is placed on the root's line.
  in_slot.vmimage = 2;
  expect_findings({"the numbered image", job(kMem), {"2:error:the disk image vm_image_2.vdi"}},
                  in_slot);
  // The options still ask for image 2, which is not there, yet no finding about it is expected for
  // this job, which enables the context ISO. Each missing file is reported on the line of the
  // element that calls for it.
  expect_findings(
      {"the context ISO and the cache disk, the files to copy",
       job(std::string(kMem) +
           "  <enable_isocontextualization/>\n  <enable_cache_disk/>\n"
           "  <enable_shared_directory/>\n  <copy_to_shared>input.dat</copy_to_shared>\n"),
       {"4:error:the context ISO vm_isocontext.iso is not in .",
        "5:error:the cache disk vm_cache.vdi is not in .",
        "7:error:copy_to_shared 'input.dat' is not in ."}},
      in_slot);

  JOB_CHECK_OPTIONS missing;
  // Nothing is written under this name, and check_job() is called directly because
  // expect_findings() would create the file.
  missing.file = "nowhere.xml";
  std::vector<JOB_FINDING> found = check_job(missing);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(show(found[0]), "0:error:cannot open the job file; the job would end with -108");
}

// --slot DIR reads DIR's job file; in a slot whose job has ended the disks
// that the end deleted are not missed, while the files to copy still are.
TEST(JobCheck, ASlotsOwnJobFileAndAnEndedJob) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  ASSERT_EQ(mkdir("slot", 0700), 0);
  SlotDir::write("vbox_job.xml", job(kMem));  // not the slot's: it would be clean
  SlotDir::write("slot/vbox_job.xml",
                 job(std::string(kMem) + "  <enable_shared_directory/>\n"
                     "  <copy_to_shared>input.dat</copy_to_shared>\n"));
  // The order counts: the finish record written for the second case stays in the slot, so the case
  // without one has to come first. The reports are compared whole, with the slot's path in front
  // of each finding and "1 error" in the singular.
  const struct {
    const char* what;
    const char* finish_record;  // null: none
    std::string output;
  } cases[] = {
      {"a job not yet run", nullptr,
       "slot/vbox_job.xml:2: error: the disk image vm_image.vdi is not in slot\n"
       "slot/vbox_job.xml:5: error: copy_to_shared 'input.dat' is not in slot\n"
       "2 errors, 0 warnings\n"},
      {"a job that has ended", "0\n",
       "slot/vbox_job.xml:5: error: copy_to_shared 'input.dat' is not in slot\n"
       "1 error, 0 warnings\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.finish_record) SlotDir::write("slot/quarn_finish_called", c.finish_record);
    int status = -1;
    std::string err;
    EXPECT_EQ(run_command({"--check-job", "--slot", "slot"}, status, err), c.output);
    // The file to copy is missing in both cases, and one error is enough for status 1.
    EXPECT_EQ(status, 1);
  }
}

// The command: its output, its exit statuses and its usage errors.
TEST(JobCheck, CommandExitStatuses) {
  SlotDir slot;
  ASSERT_TRUE(slot.ok());
  SlotDir::write("clean.xml", job(kMem));
  SlotDir::write("warned.xml", job(std::string(kMem) + "  <enable_gbak/>\n"));
  SlotDir::write("wrong.xml", job("  <memory_size_mb>lots</memory_size_mb>\n"));
  // This is the name the command falls back on when no file is given, as in the first case below.
  SlotDir::write("vbox_job.xml", job(kMem));
  // Status 0 covers a clean file and one with warnings alone, 1 an error, a file that cannot be
  // opened or a warning under --strict, and 2 a wrong command line: --slot without its directory,
  // an argument too many, or --check-job given twice. --strict stands in front of --check-job to
  // show that the options need not come in one order.
  const struct {
    std::vector<const char*> args;
    int status;
    std::string output;  // the report, all of it
  } cases[] = {
      {{"--check-job"}, 0, "vbox_job.xml: no problems found\n"},
      {{"--check-job", "clean.xml"}, 0, "clean.xml: no problems found\n"},
      {{"--check-job", "warned.xml"},
       0,
       "warned.xml:4: warning: unknown element <enable_gbak> is ignored; did you mean "
       "<enable_gbac>?\n0 errors, 1 warning\n"},
      {{"--strict", "--check-job", "warned.xml"}, 1, ""},
      {{"--check-job", "wrong.xml"}, 1, ""},
      {{"--check-job", "missing.xml"}, 1, ""},
      {{"--check-job", "clean.xml", "--slot"}, 2, ""},
      {{"--check-job", "clean.xml", "extra"}, 2, ""},
      {{"--check-job", "clean.xml", "--check-job", "wrong.xml"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    int status = -1;
    std::string err;
    std::string text = run_command(c.args, status, err);
    EXPECT_EQ(status, c.status);
    // Standard error must be empty unless the status is 2. Findings, even that of a missing file,
    // belong to the report, and just the usage errors are written to standard error.
    EXPECT_EQ(err.empty(), c.status != 2) << err;
    // Cases without a report in the table are held to their status and to the rule for standard
    // error.
    if (!c.output.empty()) {
      EXPECT_EQ(text, c.output);
    }
  }
}

}  // namespace
