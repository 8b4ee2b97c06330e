/*
 * Times a CRC-32 over random bytes at 256 B, 16 KiB and 1 MiB, once with zlib's crc32_z and once
 * with quorv::checksum::Crc32, so that their throughputs can be compared size by size.
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "base/checksum/crc32.h"

namespace {

std::vector<uint8_t> Data(size_t n) {
  // The fixed seed gives both functions the same bytes in every run.
  std::mt19937 rng(1);
  std::vector<uint8_t> d(n);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}

void BM_Crc32Zlib(benchmark::State& state) {
  auto d = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, d.data(), d.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Zlib)->Arg(256)->Arg(16 << 10)->Arg(1 << 20);

void BM_Crc32Folding(benchmark::State& state) {
  auto d = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quorv::checksum::Crc32(0, d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Folding)->Arg(256)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
