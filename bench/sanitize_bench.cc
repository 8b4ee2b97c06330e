// Name sanitisers on typical metric names and tags: ns per name, including the copy of the name into the
// scratch buffer that every in-place call needs (BM_CopyOnly gives that share alone).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/datadog/normalize.h"
#include "base/sanitize/open_metrics.h"
#include "base/sanitize/sanitize_prometheus.h"
#include "base/sanitize/sanitize_types.h"

namespace {

using quorv::sanitize::Bytes;

const std::vector<std::string> kMetricNames = {
    "http_server_requests_seconds_count", "app.requests.latency.p99",    "jvm.memory.used",
    "node_network_receive_bytes_total",   "checkout-service.cart.items", "kafka.consumer:fetch-rate",
};

const std::vector<std::string> kTags = {
    "env:prod",      "service:checkout-api", "host:ip-10-0-0-1.ec2.internal",
    "Version:1.2.3", "Team:Payments_Core",   "region:us-east-1",
};

// Goes round the names, copying each into buf before fn edits it, so a call sees the raw name and
// not the result of an earlier call. A name must fit the 256 bytes of buf, as memcpy takes its
// length as it stands; fn gets exactly that length, with no closing NUL.
template <class F>
void RunOver(benchmark::State& state, const std::vector<std::string>& names, F fn) {
  char buf[256];
  size_t i = 0;
  for (auto _ : state) {
    const std::string& n = names[i++ % names.size()];
    std::memcpy(buf, n.data(), n.size());
    auto out = fn(Bytes(buf, n.size()));
    benchmark::DoNotOptimize(out);
    // Makes the compiler treat buf as read, so the in-place edits cannot be dropped as unused
    // writes.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CopyOnly(benchmark::State& state) {
  // Leaves the bytes alone. It copies kMetricNames, so this is the share to take off the metric
  // name figures rather than the tag ones.
  RunOver(state, kMetricNames, [](Bytes b) { return b.size(); });
}
BENCHMARK(BM_CopyOnly);

void BM_PrometheusMetricNameInPlace(benchmark::State& state) {
  RunOver(state, kMetricNames, [](Bytes b) { return quorv::sanitize::PrometheusMetricNameInPlace(b, false); });
}
BENCHMARK(BM_PrometheusMetricNameInPlace);

void BM_PrometheusSanitizerMetricName(benchmark::State& state) {
  quorv::sanitize::PrometheusSanitizer s;
  RunOver(state, kMetricNames, [&](Bytes b) { return s.SanitizeMetricNameInPlace(b).has_value(); });
}
BENCHMARK(BM_PrometheusSanitizerMetricName);

void BM_DogStatsDMetricName(benchmark::State& state) {
  auto s = quorv::sanitize::NewDogStatsDSanitizer();
  RunOver(state, kMetricNames, [&](Bytes b) { return s->SanitizeMetricNameInPlace(b).has_value(); });
}
BENCHMARK(BM_DogStatsDMetricName);

void BM_LegacyDogStatsDMetricName(benchmark::State& state) {
  quorv::sanitize::LegacyDogStatsDSanitizer s;
  RunOver(state, kMetricNames, [&](Bytes b) { return s.SanitizeMetricNameInPlace(b).has_value(); });
}
BENCHMARK(BM_LegacyDogStatsDMetricName);

void BM_SanitizeOpenMetricsInPlace(benchmark::State& state) {
  // The size is returned because RunOver stores the result of fn in a variable, which a void
  // lambda would not allow.
  RunOver(state, kMetricNames, [](Bytes b) {
    quorv::sanitize::SanitizeOpenMetricsInPlace(b);
    return b.size();
  });
}
BENCHMARK(BM_SanitizeOpenMetricsInPlace);

void BM_DogStatsDTag(benchmark::State& state) {
  auto s = quorv::sanitize::NewDogStatsDSanitizer();
  // Each tag goes in whole, with key, colon and value together.
  RunOver(state, kTags, [&](Bytes b) { return s->SanitizeLabelNameInPlace(b).has_value(); });
}
BENCHMARK(BM_DogStatsDTag);

void BM_DogStatsDPrometheusTag(benchmark::State& state) {
  auto s = quorv::sanitize::NewDogStatsDPrometheusSanitizer();
  RunOver(state, kTags, [&](Bytes b) { return s->SanitizeLabelNameInPlace(b).has_value(); });
}
BENCHMARK(BM_DogStatsDPrometheusTag);

// The normaliser alone: already normalised tags (one scan), and tags that need the full walk.
void BM_NormalizeTagNormalised(benchmark::State& state) {
  std::vector<std::pair<int, int>> cuts;
  // Room for 200 pairs is set aside before timing, so up to that many need no growth. The
  // normaliser takes a pointer to cuts, which is declared first and so outlives it.
  cuts.reserve(200);
  auto n = quorv::datadog::NewNormalizerWithBuffer(&cuts);
  RunOver(state, {"env:prod", "service:checkout-api", "region:us-east-1"},
          [&](Bytes b) { return n.NormalizeTag(b).size(); });
}
BENCHMARK(BM_NormalizeTagNormalised);

void BM_NormalizeTagSlowPath(benchmark::State& state) {
  std::vector<std::pair<int, int>> cuts;
  cuts.reserve(200);
  auto n = quorv::datadog::NewNormalizerWithBuffer(&cuts);
  // The inputs bring capitals, a two-byte UTF-8 letter, a space, doubled marks, a leading digit
  // and a trailing underscore. The space after \xA9 also ends the hex escape, which would swallow
  // a hex digit placed there.
  RunOver(state, {"Version:1.2.3", "Team:Payments_Core", "host:Caf\xC3\xA9 Ber!!n", "1bad__tag_"},
          [&](Bytes b) { return n.NormalizeTag(b).size(); });
}
BENCHMARK(BM_NormalizeTagSlowPath);

}  // namespace
