// Kubernetes access: the watch-event decoder's throughput, and a kubelet pod-list refresh of an unchanged node (the
// cost a lookup miss pays), with the allocations of the refreshing thread.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "alloc_counter.h"
#include "core/env/testing/recording_core.h"
#include "core/kube/kubelet_pod_meta_provider.h"
#include "core/kube/testing/fake_api_server.h"
#include "core/kube/watch_decoder.h"

namespace {

using nlohmann::json;

json Pod(int i) {
  return {{"metadata",
           {{"name", "pod-" + std::to_string(i)},
            {"namespace", "ns"},
            {"labels", {{"app", "web"}, {"pod-template-hash", "5d8f9c7b6"}, {"tier", "frontend"}}},
            {"annotations", {{"prometheus.io/scrape", "true"}, {"prometheus.io/port", "8080"}}}}},
          {"status",
           {{"podIP", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
            {"containerStatuses",
             json::array({{{"name", "app"},
                           {"containerID", "containerd://" + std::string(56, 'a') + std::to_string(100000 + i)}},
                          {{"name", "sidecar"},
                           {"containerID", "containerd://" + std::string(56, 'b') + std::to_string(100000 + i)}}})}}}};
}

void BM_WatchDecode(benchmark::State& state) {
  std::string stream;
  // One JSON object per line, each ended by a newline. The 1000 here is repeated in
  // SetItemsProcessed below, so the two must change together.
  for (int i = 0; i < 1000; ++i) stream += json{{"type", "MODIFIED"}, {"object", Pod(i)}}.dump() + "\n";
  // Pieces of 16 KiB are cut without regard to line ends, so an event can straddle two Feed calls
  // and the decoder has to carry its beginning over. substr shortens the last piece to what
  // remains.
  const size_t piece = 16 << 10;
  size_t events = 0;
  for (auto _ : state) {
    // A new decoder per iteration keeps one run's state out of the next.
    quorv::kube::WatchDecoder d;
    for (size_t off = 0; off < stream.size(); off += piece) {
      (void)d.Feed(std::string_view(stream).substr(off, piece), [&](quorv::kube::WatchEvent) { ++events; });
    }
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_WatchDecode);

void BM_KubeletRefreshUnchanged(benchmark::State& state) {
  const int pods = static_cast<int>(state.range(0));
  // Starting from an explicit array makes an empty list serialise as [] and not as null.
  json items = json::array();
  for (int i = 0; i < pods; ++i) items.push_back(Pod(i));
  // Serialised once, outside the timed loop. The handler captures this string by reference, so it
  // is declared before the server and outlives it.
  const std::string body = json{{"kind", "PodList"}, {"items", items}}.dump();
  quorv::kube::testing::FakeAPIServer kubelet({.tls = false, .token = ""});
  kubelet.SetHandler(
      [&](const quorv::kube::testing::FakeRequest&) -> std::optional<quorv::kube::testing::FakeResponse> {
        return quorv::kube::testing::FakeResponse{200, "application/json", body, {}};
      });
  auto http = quorv::kube::HTTPClient::New({});
  auto p = quorv::kube::KubeletPodMetaProvider::New(
      *http, kubelet.URL() + "/pods", quorv::log::Logger(std::make_shared<quorv::env::testing::RecordingCore>()), {},
      {});
  auto& provider = **p;
  (void)provider.Lookup({.container_id = "warm-up"});
  int i = 0;
  // Read after the warm-up lookup, so that the first load of the document stays out of the
  // per-refresh count.
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    // Each unknown identifier misses and reloads the document; every pod is unchanged.
    std::string id = "missing-" + std::to_string(i++);
    benchmark::DoNotOptimize(provider.Lookup({.container_id = id}));
  }
  state.counters["allocs_per_refresh"] = bench_alloc::PerIteration(state, before);
  state.counters["body_bytes"] = double(body.size());
  // Items are pods, not lookups: an iteration with 110 pods counts as 110.
  state.SetItemsProcessed(int64_t(state.iterations()) * pods);
}
BENCHMARK(BM_KubeletRefreshUnchanged)->Arg(110)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
