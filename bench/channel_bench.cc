#include <benchmark/benchmark.h>

#include <thread>

#include "base/labels/labels.h"
#include "core/os/channel.h"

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
