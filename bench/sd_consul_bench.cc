// A refresh of a Consul catalog of 10,000 services: the catalog answer read, then every service's health answer
// turned into its target group (parse and group building, no network).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "discovery/prometheus/sd/consul.h"

namespace {

using quorv::discovery::prometheus::sd::consul::ParseCatalog;
using quorv::discovery::prometheus::sd::consul::ServiceGroup;

// Sizes the catalog, the health answers and the per-service divisor alike, so the counters stay
// per service when it changes. The node addresses stay valid up to 64,000 services, where i / 250
// would reach 256.
constexpr int kServices = 10000;

// Builds one JSON object from service name to tag list. The second tag cycles through 17 values,
// so service 20 becomes "svc-20":["prod","team-3"].
std::string Catalog() {
  std::string body = "{";
  for (int i = 0; i < kServices; ++i) {
    // The comma goes before every entry but the first, since JSON allows none after the last.
    if (i > 0) body += ',';
    body += "\"svc-" + std::to_string(i) + "\":[\"prod\",\"team-" + std::to_string(i % 17) + "\"]";
  }
  return body + "}";
}

// One instance per service, shaped as a real agent answers (node, service, two checks).
std::vector<std::string> HealthAnswers() {
  std::vector<std::string> out;
  out.reserve(kServices);
  for (int i = 0; i < kServices; ++i) {
    const std::string n = std::to_string(i);
    out.push_back(
        R"([{"Node":{"ID":"0f3d","Node":"node-)" + n + R"(","Address":"10.0.)" + std::to_string(i / 250) + "." +
        std::to_string(i % 250) +
        R"(","Datacenter":"dc1","TaggedAddresses":{"lan":"10.0.0.1","wan":"10.0.0.1"},"Meta":{"rack":"r)" +
        std::to_string(i % 8) + R"(","consul-network-segment":""}},"Service":{"ID":"svc-)" + n +
        R"(-1","Service":"svc-)" + n +
        R"(","Tags":["prod","v2"],"Address":"","Meta":{"version":"1.2.3"},"Port":9100,"Weights":{"Passing":1,"Warning":1},"EnableTagOverride":false,"Namespace":"","Partition":""},"Checks":[{"Node":"node-)" +
        n + R"(","CheckID":"serfHealth","Name":"Serf Health Status","Status":"passing"},{"Node":"node-)" + n +
        R"(","CheckID":"service:svc-)" + n + R"(-1","Name":"http","Status":"passing"}]}])");
  }
  return out;
}

void BM_ConsulCatalog10k(benchmark::State& state) {
  const std::string body = Catalog();
  // Read after the body is built, so building the input is not counted.
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    auto c = ParseCatalog(body);
    benchmark::DoNotOptimize(c);
  }
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ConsulCatalog10k)->Unit(benchmark::kMillisecond);

void BM_ConsulServiceGroups10k(benchmark::State& state) {
  const std::vector<std::string> answers = HealthAnswers();
  size_t bytes = 0;
  for (const auto& a : answers) bytes += a.size();
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    // One iteration is the whole refresh, a call for each service.
    for (int i = 0; i < kServices; ++i) {
      auto g = ServiceGroup(answers[size_t(i)], "svc", "dc1", ",");
      benchmark::DoNotOptimize(g);
    }
  }
  // Divided by the iterations and then by the services: 200,000 allocations over 2 iterations give
  // 10 per service.
  state.counters["allocs_per_service"] = benchmark::Counter(
      double(bench_alloc::t_allocs - before) / double(state.iterations()) / kServices, benchmark::Counter::kAvgThreads);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_ConsulServiceGroups10k)->Unit(benchmark::kMillisecond);

}  // namespace
