// OpenSSL's MD5 on the same buffers as BM_md5_block, for comparison; the
// digest is turned into the same 32-digit text so both do the same work.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench_data.h"

static void BM_openssl_md5(benchmark::State& state) {
  const std::vector<unsigned char>& data = bench_bytes(static_cast<size_t>(state.range(0)));
  static const char hex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  char out[33];
  const EVP_MD* md5 = EVP_md5();
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, md5, nullptr);
    for (int i = 0; i < 16; i++) {
      out[2 * i] = hex[digest[i] >> 4];
      out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    out[32] = '\0';
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_openssl_md5) GK_MD5_BENCH_SIZES;
