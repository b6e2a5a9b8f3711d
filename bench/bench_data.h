// Inputs shared by the benchmarks.
#ifndef GK_BENCH_BENCH_DATA_H
#define GK_BENCH_BENCH_DATA_H

#include <string>
#include <vector>

// The buffer sizes the digests are measured on (bytes).
#define GK_MD5_BENCH_SIZES ->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)

// `len` bytes of fixed pseudo-random data (the same on every call).
const std::vector<unsigned char>& bench_bytes(size_t len);

// An init-data-like XML document of about `approx_len` bytes: the root
// "app_init_data" with string, number and flag fields, nested host and
// preference records, comments, entities and elements no reader knows.
std::string init_data_document(size_t approx_len);

#endif  // GK_BENCH_BENCH_DATA_H
