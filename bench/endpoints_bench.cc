// The Datadog name filter's automaton and walk, and the SignalFx endpoint's decode and conversion.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/proto/message_builder.h"
#include "delivery/clients/metrics.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/scope.h"
#include "endpoints/datadog/filter.h"
#include "endpoints/datadog/intake.h"
#include "endpoints/datadog/testing/body.h"
#include "endpoints/dfa/regexp.h"
#include "endpoints/signalfx/datapoint.h"
#include "endpoints/signalfx/handler.h"

namespace {

using quorv::endpoints::testing::Field;

// Each doubled backslash is one in the pattern, so "system\\..*" matches a literal dot after
// "system" and then anything.
const std::vector<std::string> kInclude = {"system\\..*", "kubernetes\\.(cpu|memory)\\..*", "app_[a-z]+_total",
                                           "datadog\\.agent\\.[a-z_.]+"};

// ns per byte of a name through one automaton.
void BM_DfaMatch(benchmark::State& state) {
  auto re = quorv::endpoints::dfa::New(quorv::endpoints::datadog::ChainRegex(kInclude));
  // The first four names each fit one of the include patterns and the last two fit none, so both
  // matches and misses are timed.
  const std::vector<std::string> names = {"system.cpu.user",         "kubernetes.memory.usage_bytes",
                                          "app_requests_total",      "datadog.agent.running",
                                          "nginx.net.request_per_s", "jvm.gc.pause.time"};
  size_t bytes = 0;
  for (const auto& n : names) bytes += n.size();
  for (auto _ : state) {
    for (const auto& n : names) benchmark::DoNotOptimize(re->MatchString(n));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DfaMatch);

// Entries per second through the walk and the filter, with the one copy of each accepted entry.
void BM_DatadogWalkAndFilter(benchmark::State& state) {
  // Of the four names below, system.disk.free fits an include pattern and also the pattern in the
  // second list, while nginx.requests fits neither list. The other two fit only an include
  // pattern.
  auto rules = *quorv::endpoints::datadog::CompiledRules::FromStrings(kInclude, {"system\\.disk\\..*"});
  std::string body;
  const char* names[] = {"system.cpu.user", "system.disk.free", "nginx.requests", "app_http_total"};
  for (int i = 0; i < 1000; ++i) {
    std::string entry =
        Field(2, names[i % 4]) + Field(3, "host:web-" + std::to_string(i)) + Field(4, std::string(40, 'p'));
    // Every entry is wrapped as another occurrence of field 1, which makes the body one repeated
    // field of 1000 messages.
    body += Field(1, entry);
  }
  quorv::proto::RepeatedMessageBuilder out(1);
  // A view of body, which must not change from here on.
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // No warm pass comes before this, so whatever the first iteration allocates is averaged over all
  // of them.
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    // Without the reset, the accepted entries of every iteration would pile up in the builder.
    out.Reset();
    quorv::endpoints::datadog::WalkEntries(payload, 2, [&](std::span<const uint8_t> e, std::string_view name) {
      if (rules->Match(name)) (void)out.AddMessage(e);
    });
    benchmark::DoNotOptimize(out.Size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
  state.counters["allocs_per_request"] = bench_alloc::PerIteration(state, before);
}
BENCHMARK(BM_DatadogWalkAndFilter);

// Datapoints per second through the SignalFx handler (decode, sanitise, sort, encode into the appender).
void BM_SignalFXRequest(benchmark::State& state) {
  using namespace quorv;
  delivery::testing::TestScope ts;
  delivery::appender::Options o;
  o.instrument_opts = ts.Options();
  o.metrics_client = delivery::clients::NewNoopClient();
  o.config_provider = delivery::testing::Provider();
  o.encoder = *delivery::metricencoding::SimpleEncoder(delivery::metricencoding::kCompressionSnappy);
  o.pool = proto::NewPool();
  o.executor = std::make_shared<delivery::ThreadPoolExecutor>(delivery::ThreadPoolExecutor::Options{2});
  auto appender = *delivery::appender::BufferedAppender::New(o);
  appender->Start();
  auto handler = *endpoints::signalfx::NewSignalFXHandler({appender, delivery::testing::Provider(), ts.Options()});
  endpoints::signalfx::DataPointUploadMessage m;
  for (int i = 0; i < 100; ++i) {
    auto& dp = m.datapoints.Append();
    // Ten names share the 100 datapoints. As i and i % 10 are both odd or both even, a name keeps
    // one type: those ending in an odd digit are counters, the others gauges.
    std::string name = "service.requests.count" + std::to_string(i % 10);
    dp.metric.Assign(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    dp.value.int_value = i;
    dp.metric_type = i % 2 ? endpoints::signalfx::COUNTER : endpoints::signalfx::GAUGE;
    // The keys are deliberately not in alphabetical order, which leaves the sort something to do.
    for (const char* k : {"host", "service-name", "region", "az"}) {
      auto& d = dp.dimensions.Append();
      d.key.Assign(std::span(reinterpret_cast<const uint8_t*>(k), strlen(k)));
      d.value.Assign(std::span(reinterpret_cast<const uint8_t*>("value-1"), 7));
    }
  }
  // Marshalled once, before the loop, so that encoding the request is not timed.
  auto wire = m.Marshal();
  http::Request req;
  req.method = "POST";
  req.body.assign(wire.begin(), wire.end());
  http::Response resp;
  uint64_t before = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // True only at the start of the second iteration, when n goes from 1 to 2. The counter is per
    // thread, so allocations on the executor's own threads are not in it.
    if (n++ == 1) before = bench_alloc::t_allocs;  // the first request warms the pools
    resp.Reset();
    handler(req, resp);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
  // The first request is left out of the divisor as well: 11 iterations divide by 10. The lower
  // bound of 1 avoids dividing by zero after a single iteration.
  state.counters["allocs_per_request"] =
      benchmark::Counter(double(bench_alloc::t_allocs - before) / double(std::max<int64_t>(1, n - 1)));
  // Stopped after the figures are taken, so that shutting down affects neither the loop nor the
  // allocation count.
  appender->Stop();
}
BENCHMARK(BM_SignalFXRequest);

}  // namespace
