// links: gk_runtime
// The host's process listing as the process-table scan reads it: any text,
// parsed into a snapshot whose parent links may form loops or point at
// themselves, then walked the way the job's accounting walks it. The first
// input byte picks the process whose tree is summed and the brand.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "runtime/procinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  PROC_MAP pm;
  if (procinfo_parse_listing(text.c_str(), pm, data[0] % 16, data[0] >> 6) != 0) return 0;

  PROCINFO job;
  job.clear();
  job.pid = data[0] % 16;
  std::vector<int> extra;
  for (const auto& entry : pm) {
    extra.push_back(entry.first);
    if (extra.size() == 3) break;
  }
  char graphics[] = "graphics_app";
  procinfo_app(job, &extra, pm, graphics);
  PROCINFO others;
  others.clear();
  procinfo_non_quarn(others, pm);
  return 0;
}
