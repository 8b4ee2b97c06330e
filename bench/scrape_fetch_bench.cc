// The fetch side of a scrape without the network: the cancellation registration every request makes on its job's
// context (which also holds one child per target), and the gzip inflate of a body into a pooled buffer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/bytes/testing/deflate.h"
#include "scrape/body_buffers.h"
#include "scrape/context.h"

namespace quorv::scrape {
namespace {

// A request's Register and Unregister on a context with range(0) children, as a job with that many targets has.
void BM_ContextRegisterUnregister(benchmark::State& state) {
  Context job;
  std::vector<Context> targets;
  for (int64_t i = 0; i < state.range(0); ++i) targets.push_back(job.Child());
  for (auto _ : state) {
    const uint64_t id = job.Register([] {});
    job.Unregister(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContextRegisterUnregister)->ArgName("children")->Arg(100)->Arg(5000);

std::string Exposition(int series) {
  std::string b;
  for (int i = 0; i < series; ++i) {
    b += "node_network_transmit_bytes_total{namespace=\"prod-commerce\",pod=\"checkout-6f9c7d-" + std::to_string(i) +
         "\",container=\"checkout\"} " + std::to_string(1234567 + i * 31) + "\n";
  }
  return b;
}

// One body of range(0) series inflated with a pooled reader into a pooled buffer, which has held larger bodies.
void BM_GzipDecompress(benchmark::State& state) {
  const std::string text = Exposition(static_cast<int>(state.range(0)));
  const std::string zipped = quorv::bytes::testing::Gzip(text);
  GzipReader reader;
  std::string out;
  out.reserve(4 << 20);
  for (auto _ : state) {
    bool too_large = false;
    Error err = reader.Decompress(zipped, out, size_t{512} << 20, &too_large);
    if (err || too_large || out.size() != text.size()) state.SkipWithError("decompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GzipDecompress)->ArgName("series")->Arg(50)->Arg(2000);

}  // namespace
}  // namespace quorv::scrape
