// Throughput of md5_block over buffers of several sizes.
#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "support/md5.h"

static void BM_md5_block(benchmark::State& state) {
  // Made before the timed loop, so generating the bytes is not measured.
  const std::vector<unsigned char>& data = bench_bytes(static_cast<size_t>(state.range(0)));
  // 32 hex digits and the terminating zero.
  char out[33];
  for (auto _ : state) {
    md5_block(data.data(), static_cast<int>(data.size()), out);
    // Keeps the compiler from dropping a digest that nothing else reads.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_md5_block) GK_MD5_BENCH_SIZES;
