// Kubernetes job generation: one pass over the pods, services, endpoint slices and ServiceMonitors of a node, and
// the meta labels a pod costs. Counters: "peak_bytes" is the heap a pass holds at its highest above what it started
// with (its result included), "allocs" the allocations per pass, "bytes_per_pod" the heap one pod's wrapper with its
// meta labels takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "discovery/kubernetes/jobgenerator/generator.h"
#include "discovery/kubernetes/testing/objects.h"

namespace {

// Bytes in blocks now allocated through operator new, measured as malloc's usable size, which can
// exceed the size asked for.
std::atomic<int64_t> g_live{0};
// Highest value of g_live since the last reset; BM_GeneratePass sets it back to the current level
// before each pass.
std::atomic<int64_t> g_peak{0};
std::atomic<uint64_t> g_allocs{0};

// Adds the block to the live total and raises the peak if needed. fetch_add returns the old total,
// so the block's size is added again to get the new one: 1000 live bytes and a block of 24 give
// 1024.
void Track(void* p) {
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends either when this thread has stored its value
  // or when another thread has stored one at least as high. The peak is never lowered here.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  g_allocs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Replaces the global operator for the whole program, so library code that uses new is counted
// too, while direct calls to malloc are not. A request for zero bytes becomes one byte because
// malloc(0) may return null, which would look like a failure here.
[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Track(p);
  return p;
}
// Goes through the single-object form, so an array is counted exactly once.
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (!p) return;
  // The size must be read before free, after which the block may no longer be examined. It is the
  // same measure Track added, so the live total balances.
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept { operator delete(p); }
// The size passed in is ignored: it is the requested size, whereas the totals are kept in usable
// sizes.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace quorv;
using namespace quorv::discovery::kubernetes;

constexpr int kApps = 20;
constexpr int kServiceMonitors = 20;

// All variation comes from the index. Pod 14 is in ns-4 with app-14 and team-0, and being even it
// carries the scrape annotations; pod 15 does not.
resources::Pod BenchPod(int i) {
  const std::string app = "app-" + std::to_string(i % kApps);
  std::map<std::string, std::string> labels = {{"app", app},
                                               {"app.kubernetes.io/name", app},
                                               {"app.kubernetes.io/instance", app + "-prod"},
                                               {"pod-template-hash", "5d8f7c9b6"},
                                               {"team", "team-" + std::to_string(i % 7)}};
  std::map<std::string, std::string> annotations = {{"kubectl.kubernetes.io/restartedAt", "2024-01-01T00:00:00Z"}};
  if (i % 2 == 0) {
    annotations["prometheus.io/scrape"] = "true";
    annotations["prometheus.io/port"] = "9100";
  }
  const std::string ip =
      "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  auto p = testing::MakePod("ns-" + std::to_string(i % 10), "pod-" + std::to_string(i), ip, labels, annotations,
                            {{"app", {{"http", 8080}, {"metrics", 9100}}}, {"sidecar", {{"admin", 15000}}}});
  p.metadata.owner_references = {{"ReplicaSet", app + "-5d8f7c9b6", true}};
  p.conditions = {{"Ready", "True"}};
  return p;
}

// The generator and the store are given raw pointers to the regex cache, and the snapshots point
// to the store. Members are destroyed in reverse order, so the generator goes first, then the
// store, and the cache after both.
struct Cluster {
  jobgenerator::GeneratorSnapshots snaps;
  std::unique_ptr<relabel::RegexCache> cache = relabel::NewRegexCache();
  std::unique_ptr<servicemonitor::DeployedServiceMonitors> store;
  std::unique_ptr<jobgenerator::JobGenerator> generator;
};

// Builds the pods first, derives one service and one endpoint slice from each namespace/app group,
// then adds the monitors and the generator. The result is on the heap and is handed around by
// pointer, so its members keep their addresses.
std::unique_ptr<Cluster> Build(int pods, int service_monitors = kServiceMonitors) {
  auto c = std::make_unique<Cluster>();
  std::map<std::string, std::vector<testing::AddressSpec>> members;  // "ns/app" to addresses
  for (int i = 0; i < pods; ++i) {
    auto p = BenchPod(i);
    // This entry and the key below are taken from the pod before it is moved into its wrapper;
    // afterwards its fields could no longer be relied on.
    members[p.metadata.namespace_name + "/" + p.metadata.labels["app"]].push_back({p.pod_ip, p.metadata.name});
    std::string key = p.metadata.NamespacedName();
    c->snaps.pods_snapshot[key] = pods::NewDeployedPod(std::move(p), "prometheus.io/", nullptr);
  }
  for (auto& [key, addrs] : members) {
    const std::string ns = key.substr(0, key.find('/'));
    const std::string app = key.substr(key.find('/') + 1);
    auto svc = testing::MakeService(ns, app, {{"app", app}});
    c->snaps.services_snapshot[svc.metadata.NamespacedName()] = service::NewDeployedService(svc);
    auto slice = testing::MakeSlice(ns, app + "-x1", app, addrs, {{"http", 8080}, {"metrics", 9100}});
    c->snaps.endpoint_slices_snapshot[slice.metadata.NamespacedName()] = *endpoints::NewDeployedSlice(slice);
  }
  servicemonitor::Options o;
  o.regex_cache = c->cache.get();
  o.instrument_options = instrument::Options();
  o.secrets_reader = std::make_shared<testing::FakeSecretsReader>();
  c->store = std::move(*servicemonitor::DeployedServiceMonitors::New(o));
  for (int i = 0; i < service_monitors; ++i) {
    resources::ServiceMonitor sm;
    sm.metadata.namespace_name = "monitoring";
    sm.metadata.name = "sm-" + std::to_string(i);
    sm.namespace_selector.any = true;
    // The index is not reduced modulo kApps. With 200 monitors, sm-0 to sm-19 find services, and
    // the other 180 ask for apps from app-20 upwards, which do not exist here.
    sm.selector.match_labels = {{"app", "app-" + std::to_string(i)}};
    resources::ServiceMonitorEndpoint ep;
    ep.port = "http";
    ep.interval = "30s";
    sm.endpoints.push_back(ep);
    (void)c->store->UpsertServiceMonitor(sm);
  }
  c->snaps.service_monitors = c->store.get();
  jobgenerator::GeneratorOptions go;
  go.relabel_regex_cache = c->cache.get();
  go.annotations_prefix = "prometheus.io/";
  go.kubernetes_config = config::KubernetesDiscoveryConfiguration{};
  go.logger = log::Nop();
  // One static job that selects by the pod's team label. Every seventh pod has team-0: 16 of 110
  // pods, or 715 of 5,000.
  go.static_job_configurations.push_back(
      config::JobConfiguration{
          .name = "team-0",
          .selector = {.continue_matching = false,
                       .kubernetes =
                           labels::KubernetesSelectorConfiguration{
                               .match_labels =
                                   std::map<std::string, std::string>{{"__meta_kubernetes_pod_label_team", "team-0"}}}},
          .options = {}});
  c->generator = std::move(*jobgenerator::JobGenerator::New(std::move(go)));
  return c;
}

void BM_GeneratePass(benchmark::State& state) {
  auto c = Build(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  (void)c->generator->GenerateJobs(c->snaps);  // warm the regex cache and scratch storage
  // Three different summaries: the peak is the largest over all iterations, the allocations are a
  // sum divided later, and the targets are those of the last pass.
  int64_t peak = 0;
  uint64_t allocs = 0;
  size_t targets = 0;
  for (auto _ : state) {
    const int64_t base = g_live.load();
    // Resetting the peak to the current level makes the later difference belong to this pass
    // alone, without the cluster itself or the earlier passes.
    g_peak.store(base);
    const uint64_t a0 = g_allocs.load();
    {
      // The result lives only in this block, so it is freed before the next pass takes its base.
      // The peak has recorded it by then, and its destruction is part of the measured time.
      auto r = c->generator->GenerateJobs(c->snaps);
      targets = 0;
      for (const auto& j : r.scrape_jobs) targets += j.targets.size();
      benchmark::DoNotOptimize(r);
    }
    peak = std::max(peak, g_peak.load() - base);
    allocs += g_allocs.load() - a0;
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  // Divided by hand here; a plain Counter is reported as it stands and not divided by the
  // iterations again.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["targets"] = static_cast<double>(targets);
}
// Arguments: pods, ServiceMonitors (the later ones select apps that no pod has, as in a cluster whose other
// teams' monitors select elsewhere).
BENCHMARK(BM_GeneratePass)->Args({110, 20})->Args({5000, 20})->Args({5000, 200})->Unit(benchmark::kMillisecond);

void BM_MetaLabelBytesPerPod(benchmark::State& state) {
  const int n = 1000;
  // The source pods are made once, outside the timed loop and before the base is read, so they do
  // not enter the result.
  std::vector<resources::Pod> src;
  for (int i = 0; i < n; ++i) src.push_back(BenchPod(i));
  double per_pod = 0;
  for (auto _ : state) {
    std::vector<pods::DeployedPodPtr> kept;
    kept.reserve(n);
    // Taken after reserve, so that the vector's own storage is left out. What remains at the end
    // of the loop is what the 1,000 wrappers hold.
    const int64_t base = g_live.load();
    for (int i = 0; i < n; ++i) {
      auto p = src[static_cast<size_t>(i)];  // the copy the wrapper keeps is part of its cost
      kept.push_back(pods::NewDeployedPod(std::move(p), "prometheus.io/", nullptr));
    }
    // Usable block sizes without malloc's own headers, averaged over the pods. Each iteration
    // overwrites the value, so the last one is reported.
    per_pod = static_cast<double>(g_live.load() - base) / n;
    benchmark::DoNotOptimize(kept);
  }
  state.counters["bytes_per_pod"] = per_pod;
}
BENCHMARK(BM_MetaLabelBytesPerPod)->Unit(benchmark::kMillisecond);

}  // namespace
