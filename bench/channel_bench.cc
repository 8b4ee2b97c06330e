#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "alloc_counter.h"
#include "base/labels/labels.h"
#include "core/os/channel.h"
#include "delivery/executor.h"

namespace {

// One value handed from a producer thread to the benchmark thread per iteration.
void BM_ChannelHandOver(benchmark::State& state) {
  quorv::os::Channel<int> ch(static_cast<size_t>(state.range(0)));
  std::thread producer([&] {
    for (int i = 0; ch.Send(i); ++i) {
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(ch.Receive());
  ch.Close();
  while (ch.TryReceive()) {
  }
  producer.join();
}
BENCHMARK(BM_ChannelHandOver)->Arg(0)->Arg(1)->Arg(64)->UseRealTime();

// One task handed to the send pool per iteration, as the coalescer hands over each request: the time and the
// allocations of the poster, then the wait until the pool has run every task.
void BM_SendPoolHandOver(benchmark::State& state) {
  quorv::delivery::ThreadPoolExecutor pool({.threads = static_cast<size_t>(state.range(0))});
  std::atomic<int64_t> ran{0};
  int64_t posted = 0;
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    pool.Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    ++posted;
  }
  state.counters["allocs_per_iter"] = bench_alloc::PerIteration(state, before);
  pool.Stop();
  if (ran.load() != posted) state.SkipWithError("a posted task did not run");
}
BENCHMARK(BM_SendPoolHandOver)->Arg(1)->Arg(8)->UseRealTime();

void BM_LabelsGet(benchmark::State& state) {
  const auto ls =
      quorv::labels::Labels::FromStrings("__name__", "http_requests_total", "code", "200", "handler", "/api/v1/write",
                                         "instance", "10.0.0.1:9100", "job", "api", "method", "post");
  for (auto _ : state) benchmark::DoNotOptimize(ls.Get("job"));
}
BENCHMARK(BM_LabelsGet);

void BM_LabelsString(benchmark::State& state) {
  const auto ls =
      quorv::labels::Labels::FromStrings("__name__", "http_requests_total", "code", "200", "handler", "/api/v1/write",
                                         "instance", "10.0.0.1:9100", "job", "api", "method", "post");
  for (auto _ : state) benchmark::DoNotOptimize(ls.String());
}
BENCHMARK(BM_LabelsString);

}  // namespace
