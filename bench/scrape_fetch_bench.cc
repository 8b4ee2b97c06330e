// The fetch side of a scrape without the network: the cancellation registration every request makes on its job's
// context (which also holds one child per target), and the gzip inflate of a body as it streams.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/bytes/testing/deflate.h"
#include "base/pool/typed_pool.h"
#include "core/compress/gzip.h"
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

// One body of range(0) series inflated as a scrape does it: by a pooled inflater, 32 KiB of the body at a time as the
// read-ahead reader hands it over, into the parser's 24 KiB read buffer.
template <compress::GzipInflater::Engine kEngine>
void BM_GzipDecompress(benchmark::State& state) {
  const std::string text = Exposition(static_cast<int>(state.range(0)));
  const std::string zipped = quorv::bytes::testing::Gzip(text);
  pool::TypedPool<std::unique_ptr<compress::GzipInflater>> pool(
      [] { return std::make_unique<compress::GzipInflater>(kEngine); });
  std::vector<char> scratch(24576);
  for (auto _ : state) {
    auto g = pool.Get();
    g->Reset();
    size_t total = 0;
    bool failed = false;
    for (size_t at = 0; at < zipped.size() && !failed; at += ReadAhead::kBufferSize) {
      std::string_view in = std::string_view(zipped).substr(at, ReadAhead::kBufferSize);
      while (!in.empty()) {
        auto n = g->Inflate(&in, scratch);
        if (!n) {
          failed = true;
          break;
        }
        total += *n;
      }
    }
    if (failed || g->Finish() || total != text.size()) state.SkipWithError("decompress failed");
    benchmark::DoNotOptimize(scratch.data());
    pool.Put(std::move(g));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GzipDecompress<compress::GzipInflater::Engine::kIsal>)->ArgName("series")->Arg(50)->Arg(2000);
// zlib, which ISA-L replaced: the reference for the speed-up.
BENCHMARK(BM_GzipDecompress<compress::GzipInflater::Engine::kZlib>)->ArgName("series")->Arg(50)->Arg(2000);

}  // namespace
}  // namespace quorv::scrape
