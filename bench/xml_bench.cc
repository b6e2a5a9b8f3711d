// XML parsing throughput: a 64 KB init-data-like document read with a record
// loop of the usual shape, from memory and from a stdio file.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>

#include "bench_data.h"
#include "support/xml_parser.h"

namespace {

// Offers every token to a set of fields, as the record parsers do; returns
// the number of fields read so that the work cannot be optimised away.
int parse_document(MIOFILE& mf) {
  XML_PARSER xp(&mf);
  if (!xp.parse_start("app_init_data")) return -1;
  int fields = 0;
  char user_name[256], team_name[256], domain[256];
  std::string app_name;
  int major = 0, minor = 0, slot = 0, ncpus = 0, window = 0;
  double cpu_time = 0, fpops = 0, mem = 0, cpu_limit = 0;
  bool user_active = false;
  while (!xp.next_token()) {
    if (!xp.token_is_tag) continue;
    if (xp.token_equals("/app_init_data")) break;
    if (xp.parse_int("major_version", major) || xp.parse_int("minor_version", minor) ||
        xp.parse_string("app_name", app_name) ||
        xp.parse_str("user_name", user_name, sizeof(user_name)) ||
        xp.parse_str("team_name", team_name, sizeof(team_name)) || xp.parse_int("slot", slot) ||
        xp.parse_double("wu_cpu_time", cpu_time) || xp.parse_double("rsc_fpops_est", fpops) ||
        xp.parse_int("p_ncpus", ncpus) || xp.parse_double("m_nbytes", mem) ||
        xp.parse_str("domain_name", domain, sizeof(domain)) ||
        xp.parse_bool("run_if_user_active", user_active) ||
        xp.parse_double("cpu_usage_limit", cpu_limit) || xp.parse_int("vbox_window", window)) {
      fields++;
      continue;
    }
    // Container tags of nested records are entered; unknown ones skipped.
    if (xp.token_equals("host_info") || xp.token_equals("/host_info") ||
        xp.token_equals("global_preferences") || xp.token_equals("/global_preferences")) {
      continue;
    }
    xp.skip_unexpected(xp.token, false, "bench");
  }
  return fields;
}

const std::string& document() {
  static const std::string doc = init_data_document(64 * 1024);
  return doc;
}

}  // namespace

static void BM_xml_parse_memory(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    MIOFILE mf;
    mf.init_buf_read(doc.c_str());
    benchmark::DoNotOptimize(parse_document(mf));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_xml_parse_memory);

static void BM_xml_parse_stdio(benchmark::State& state) {
  const std::string& doc = document();
  FILE* f = tmpfile();  // removed by the system when closed
  if (!f || fwrite(doc.data(), 1, doc.size(), f) != doc.size()) {
    if (f) fclose(f);
    state.SkipWithError("cannot write a temporary file");
    return;
  }
  for (auto _ : state) {
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    benchmark::DoNotOptimize(parse_document(mf));
  }
  fclose(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_xml_parse_stdio);
