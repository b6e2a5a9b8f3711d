// The job checker beside the program's own job reader, on job files that
// name many trickle triggers (8,000, 32,000 and 950,000 distinct names; the
// last is about 50 MB), read from memory. The checker reads the file with
// the reader and scans it once more; both are linear in the file's length.
// The command refuses a file over the job file's cap as the program does,
// so the checker's work is measured here on the text itself.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "inspect/job_check.h"
#include "records/vbox_job.h"
#include "support/xml_parser.h"

namespace {

// A job with `names` distinct trickle trigger names of 8 bytes each (56 bytes a line).
const std::string& job_with_triggers(int names) {
  static std::map<int, std::string> made;
  std::string& text = made[names];
  if (!text.empty()) return text;
  text =
      "<vbox_job>\n  <memory_size_mb>2048</memory_size_mb>\n  <job_duration>3600</job_duration>\n"
      "  <enable_shared_directory/>\n";
  char line[128];
  for (int i = 0; i < names; i++) {
    snprintf(line, sizeof(line), "  <trickle_trigger_file>t%07d</trickle_trigger_file>\n",
             i);
    text += line;
  }
  text += "</vbox_job>\n";
  return text;
}

void BM_job_reader(benchmark::State& state) {
  const std::string& text = job_with_triggers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    VBOX_JOB job;
    benchmark::DoNotOptimize(job.parse(xp));
    benchmark::DoNotOptimize(job.trickle_trigger_files.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_job_checker(benchmark::State& state) {
  const std::string& text = job_with_triggers(static_cast<int>(state.range(0)));
  JOB_CHECK_OPTIONS options;
  for (auto _ : state) {
    std::vector<JOB_FINDING> findings = check_job_text(text, options);
    benchmark::DoNotOptimize(findings.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_job_reader)->Arg(8000)->Arg(32000)->Arg(950000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_job_checker)->Arg(8000)->Arg(32000)->Arg(950000)->Unit(benchmark::kMillisecond);
