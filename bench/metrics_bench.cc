// Self-instrumentation costs: recording on the hot path, and rendering a registry for a scrape.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/instrument/prom/handler.h"
#include "core/instrument/prom/metric_vec.h"
#include "core/instrument/prom/registry.h"
#include "core/instrument/prom/scope_reporter.h"
#include "core/instrument/scope/scope.h"

namespace {

using namespace quorv::instrument;

// 10,000 series: 100 families of 100 series each, a mix of counters, gauges, histograms and summaries with
// two labels.
std::shared_ptr<prom::Registry> RegistryWithSeries(int families, int series_per_family) {
  auto reg = std::make_shared<prom::Registry>();
  for (int f = 0; f < families; ++f) {
    std::string name = "collector_component_metric_" + std::to_string(f);
    std::vector<std::string> labels = {"instance", "job"};
    // The last digit of the family number picks its type: with 100 families that is 10 histograms,
    // 10 summaries, 30 gauges and 50 counters.
    switch (f % 10) {
      case 0: {
        // In the Prometheus text format each of these histogram series takes 10 lines: 7 bounds,
        // +Inf, sum and count.
        auto v = *prom::NewHistogramVec(name, name + " histogram", labels, {0.005, 0.01, 0.05, 0.1, 0.5, 1, 5});
        (void)reg->Register(v);
        // One observation per series, 0.01 apart, so the series fill different buckets: host-3
        // observes 0.03, which first counts under the 0.05 bound.
        for (int s = 0; s < series_per_family; ++s) {
          (*v->WithLabelValues(std::vector<std::string>{"host-" + std::to_string(s), "job"}))->Observe(s * 0.01);
        }
        break;
      }
      case 1: {
        auto v = *prom::NewSummaryVec(name, name + " summary", labels, {{0.5, 0.01}, {0.99, 0.001}});
        (void)reg->Register(v);
        for (int s = 0; s < series_per_family; ++s) {
          (*v->WithLabelValues(std::vector<std::string>{"host-" + std::to_string(s), "job"}))->Observe(s);
        }
        break;
      }
      case 2:
      case 3:
      case 4: {
        auto v = prom::NewGaugeVec(name, name + " gauge", labels);
        (void)reg->Register(v);
        for (int s = 0; s < series_per_family; ++s) {
          (*v->WithLabelValues(std::vector<std::string>{"host-" + std::to_string(s), "job"}))->Set(s * 1.5);
        }
        break;
      }
      default: {
        auto v = prom::NewCounterVec(name, name + " counter", labels);
        (void)reg->Register(v);
        // Values run from 0 to 99,000 for 100 series, so the numbers rendered differ in length.
        for (int s = 0; s < series_per_family; ++s) {
          (*v->WithLabelValues(std::vector<std::string>{"host-" + std::to_string(s), "job"}))->AddInt(s * 1000);
        }
      }
    }
  }
  return reg;
}

// Only counters and gauges: exactly one line per series.
std::shared_ptr<prom::Registry> PlainSeries(int n) {
  auto reg = std::make_shared<prom::Registry>();
  auto c = prom::NewCounterVec("requests_total", "requests_total counter", {"code", "path"});
  (void)reg->Register(c);
  // Only the path differs between series, so the n label pairs are distinct and each gets its own
  // counter.
  for (int s = 0; s < n; ++s) {
    (*c->WithLabelValues(std::vector<std::string>{"200", "/api/v1/" + std::to_string(s)}))->AddInt(s);
  }
  return reg;
}

void BM_RenderExposition10kSeriesMixed(benchmark::State& state) {
  // 100 families of 100 series give the 10,000 items set below; change both together. Items are
  // series, not lines, because histograms and summaries render several lines each.
  auto reg = RegistryWithSeries(100, 100);
  auto render = prom::NewExpositionRenderer(reg, nullptr);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = render();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RenderExposition10kSeriesMixed)->Unit(benchmark::kMillisecond);

void BM_RenderExposition10kCounterSeries(benchmark::State& state) {
  auto render = prom::NewExpositionRenderer(PlainSeries(10000), nullptr);
  for (auto _ : state) {
    std::string body = render();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RenderExposition10kCounterSeries)->Unit(benchmark::kMillisecond);

// Builds one live scope over its own registry for the recording benchmarks. Each of them holds its
// instance through a function-local static pointer, so it is created once, is shared by the
// threads and stays across repeated calls of the benchmark function.
struct HotPath {
  std::shared_ptr<prom::Registry> registry = std::make_shared<prom::Registry>();
  scope::Scope scope;
  scope::Closer closer;
  HotPath() {
    prom::ReporterOptions o;
    o.registry = registry;
    o.default_summary_objectives = {{0.5, 0.01}, {0.99, 0.001}};
    o.default_histogram_buckets = {0.001, 0.01, 0.1, 1};
    auto [s, c] = scope::NewRootScope({.reporter = prom::NewReporter(o)}, std::chrono::seconds(1));
    scope = s.Tagged({{"component", "bench"}});
    closer = c;
  }
  ~HotPath() { (void)closer(); }
};

void BM_CounterInc(benchmark::State& state) {
  static HotPath* hp = new HotPath();
  // Looked up once, so the loop times the increment alone; with four threads all of them hit the
  // same counter name.
  scope::Counter c = hp->scope.Counter("hot_counter");
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(4);

void BM_CounterLookupAndInc(benchmark::State& state) {
  static HotPath* hp = new HotPath();
  // Repeats the lookup by name on every iteration; the gap to BM_CounterInc is the cost of not
  // keeping the handle.
  for (auto _ : state) hp->scope.Counter("hot_counter").Inc();
}
BENCHMARK(BM_CounterLookupAndInc);

void BM_GaugeUpdate(benchmark::State& state) {
  static HotPath* hp = new HotPath();
  scope::Gauge g = hp->scope.Gauge("hot_gauge");
  double v = 0;
  for (auto _ : state) g.Update(v += 1);
}
BENCHMARK(BM_GaugeUpdate);

void BM_TimerRecordSummary(benchmark::State& state) {
  static HotPath* hp = new HotPath();
  scope::Timer t = hp->scope.Timer("hot_timer");
  int64_t i = 0;
  // Durations cycle through 1 to 4,999 microseconds and then 0, so the summary gets varied input.
  for (auto _ : state) t.Record(std::chrono::microseconds(++i % 5000));
}
BENCHMARK(BM_TimerRecordSummary)->Threads(1)->Threads(4);

void BM_HistogramRecord(benchmark::State& state) {
  static HotPath* hp = new HotPath();
  scope::Histogram h = hp->scope.Histogram("hot_histogram", {});
  int64_t i = 0;
  // Uses the same cycle of durations as the timer benchmark, so the two recording costs can be
  // compared.
  for (auto _ : state) h.RecordDuration(std::chrono::microseconds(++i % 5000));
}
BENCHMARK(BM_HistogramRecord);

}  // namespace
