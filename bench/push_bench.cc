// Costs of the push endpoints: a Pushgateway push and a text import, body gzip-compressed on the way (plain text,
// or gzip in another spelling, which is inflated and compressed again), and an exact gzip body passed through. Bytes
// per second are of the text as sent; allocations are counted per request once the pools are warm.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "base/bytes/testing/deflate.h"
#include "core/config/dynamic_config_provider.h"
#include "core/http/router.h"
#include "endpoints/push/import_handler.h"
#include "endpoints/push/pushgateway.h"

namespace {

using namespace quorv;

class Discard final : public delivery::clients::Metrics {
 public:
  Error Ingest(const core::Context&, const delivery::clients::MetricsPayload& p) override {
    benchmark::DoNotOptimize(p.data.data());
    return {};
  }
  Error IngestWithDeadline(const core::Context&, std::chrono::system_clock::time_point, std::chrono::nanoseconds,
                           std::span<const delivery::clients::MetricsPayload>) override {
    return {};
  }
};

std::string Exposition(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += "# TYPE batch_job_metric_" + std::to_string(i % 50) + " gauge\n";
    text += "batch_job_metric_" + std::to_string(i % 50) + "{stage=\"s" + std::to_string(i) + "\",zone=\"eu-1\"} " +
            std::to_string(i * 1.25) + "\n";
  }
  return text;
}

http::Router& Routes() {
  static http::Router* router = [] {
    auto* r = new http::Router();
    auto client = std::make_shared<Discard>();
    config::Configuration cfg;
    auto provider = std::make_shared<config::DynamicConfigProvider>(cfg, labels::Labels());
    (void)endpoints::push::RegisterRoutesForPushgateway({
        .router = r,
        .instrument_opts = instrument::NewOptions(),
        .metrics_client = client,
        .config = provider,
    });
    auto handler = endpoints::push::NewImportPrometheusHandler({
        .metrics_client = client,
        .configuration_provider = provider,
        .instrument_options = instrument::NewOptions(),
    });
    (void)endpoints::push::RegisterImportRoutes("/import/prometheus", *handler, *r);
    return r;
  }();
  return *router;
}

// Arguments: the text's size; the body form (0 plain, 1 "GZIP" to inflate and compress again, 2 exact "gzip").
void Push(benchmark::State& state, const char* method, const char* target) {
  const std::string text = Exposition(static_cast<size_t>(state.range(0)));
  http::Request request;
  request.method = method;
  (void)request.SetTarget(target);
  switch (state.range(1)) {
    case 0: request.body = text; break;
    case 1:
      request.body = bytes::testing::Gzip(text);
      request.headers.Set("Content-Encoding", "GZIP");
      break;
    default:
      request.body = bytes::testing::Gzip(text);
      request.headers.Set("Content-Encoding", "gzip");
      break;
  }
  http::Router& router = Routes();
  for (int i = 0; i < 3; ++i) {
    http::Response response;
    router.ServeHTTP(request, response);
    if (response.status() >= 300) state.SkipWithError("push refused");
  }
  const uint64_t allocs = bench_alloc::t_allocs;
  for (auto _ : state) {
    http::Response response;
    router.ServeHTTP(request, response);
    benchmark::DoNotOptimize(response.status());
  }
  state.counters["allocs_per_push"] = bench_alloc::PerIteration(state, allocs);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_PushgatewayPush(benchmark::State& state) {
  Push(state, "PUT", "/pushgateway/metrics/job/batch/instance/host-1/zone/eu-1");
}
BENCHMARK(BM_PushgatewayPush)->ArgsProduct({{4 << 10, 256 << 10, 4 << 20}, {0, 1, 2}})->Threads(1)->Threads(4);

void BM_ImportPrometheus(benchmark::State& state) {
  Push(state, "POST", "/import/prometheus/metrics/job/batch?extra_label=env=prod&timestamp=1700000000000");
}
BENCHMARK(BM_ImportPrometheus)->ArgsProduct({{4 << 10, 256 << 10}, {0, 1, 2}});

}  // namespace
