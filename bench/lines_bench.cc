/*
 * Measures the line-metrics pipeline in parts and as a whole, reporting time and heap allocations
 * per iteration. The parser, filter, digest and histogram are each driven alone, and
 * BenchProcessor wires a complete Processor to no-op delivery so that Send, AggregationPass and
 * PushPass can be timed. Payload supplies text for the parser and processor line benchmarks,
 * Latencies the values for the digest and histogram. Each benchmark reads bench_alloc::t_allocs
 * after its setup, just before its loop, so allocations made while preparing are not charged to
 * the iterations.
 */
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/metrics/scope.h"
#include "delivery/clients/metrics.h"
#include "delivery/executor.h"
#include "delivery/metricencoding/encoder.h"
#include "lines/exp_histogram.h"
#include "lines/filter.h"
#include "lines/line_parser.h"
#include "lines/processor.h"
#include "lines/tdigest.h"

namespace {

using namespace quorv::lines;

// Counts samples and touches their labels, as a sink must.
class CountingSink final : public SampleSink {
 public:
  // The label length goes to DoNotOptimize so the compiler can't drop the label work from the
  // timed parse. One LineSample can hold several values, so the total grows by values.size().
  void MaybeAggregateAndAppendSeries(LabelEncoder& labels, const LineSample& s) override {
    benchmark::DoNotOptimize(labels.labels().AsPromLabels().Len());
    samples += s.values.size();
  }
  size_t samples = 0;
};

// The number i % 50 goes into the value and, except in the tagged StatsD form, into the name or a
// tag, so 200 lines hold 50 distinct series of four lines each. For example, i = 7 and i = 57 both
// give service.web7.requests.count:7|c|@0.5 in StatsD form.
std::string Payload(ParserType t, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    std::string n = std::to_string(i % 50);
    switch (t) {
      case ParserType::kStatsD: out += "service.web" + n + ".requests.count:" + n + "|c|@0.5\n"; break;
      case ParserType::kDogStatsD:
        out += "service.requests:" + n + ".5|d|@0.5|#env:prod,host:web" + n + ",region:eu-west-1\n";
        break;
      case ParserType::kTaggedStatsD: out += "service.requests:" + n + "|c\n"; break;
      case ParserType::kCarbon: out += "servers.web" + n + ".cpu.user " + n + ".25 1700000000\n"; break;
      case ParserType::kWavefront:
        out += "cpu.usage " + n + ".5 1700000000 source=web" + n + " env=prod region=\"eu west\"\n";
        break;
    }
  }
  return out;
}

void BM_ParseLines(benchmark::State& state) {
  auto type = static_cast<ParserType>(state.range(0));
  ParserConfig cfg;
  switch (type) {
    case ParserType::kStatsD: cfg = StatsDParserConfig(false); break;
    case ParserType::kDogStatsD: cfg = DogStatsDParserConfig(); break;
    case ParserType::kTaggedStatsD: cfg = TaggedStatsDParserConfig(); break;
    case ParserType::kCarbon: cfg = CarbonParserConfig(false); break;
    case ParserType::kWavefront: cfg = WavefrontParserConfig(""); break;
  }
  CountingSink sink;
  LineParserOptions o;
  o.config = &cfg;
  o.sink = &sink;
  o.scope = quorv::metrics::NoopScope();
  o.sampled_logger = quorv::log::Nop();
  o.now = [] { return std::chrono::system_clock::now(); };
  LineParser parser(std::move(o));
  constexpr int kLines = 200;
  const std::string data = Payload(type, kLines);
  quorv::metric::Payload p{data, {}};
  parser.Process(std::span<const quorv::metric::Payload>(&p, 1));  // warm the buffers
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) parser.Process(std::span<const quorv::metric::Payload>(&p, 1));
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.SetLabel(std::string(ParserTypeString(type)));
}
BENCHMARK(BM_ParseLines)->DenseRange(0, 4);

void BM_FilterMatch(benchmark::State& state) {
  auto f = NewFilter("{prod,staging}.web[0-9]?.*");
  const std::vector<std::string> values = {"prod.web01.requests", "staging.web7x.cpu", "dev.web01.requests",
                                           "prod.db01.requests"};
  const uint64_t before = bench_alloc::t_allocs;
  size_t i = 0;
  // The mask 3 cycles through exactly four values, so the two must change together. The dev value
  // departs from the pattern at its prefix and prod.db01 only after the first dot.
  for (auto _ : state) benchmark::DoNotOptimize(f->Matches(values[i++ & 3]));
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
}
BENCHMARK(BM_FilterMatch);

std::vector<double> Latencies() {
  // The fixed seed gives the digest and histogram benchmarks the same 4096 values. The size must
  // match the callers' index mask, i++ & 4095; a shorter vector would be read past its end.
  std::mt19937_64 rng(5);
  std::lognormal_distribution<double> d(3, 1.2);
  std::vector<double> v(4096);
  for (double& x : v) x = d(rng);
  return v;
}

void BM_TDigestAdd(benchmark::State& state) {
  const auto values = Latencies();
  TDigest digest;
  // All values are added once before timing, so the loop measures Add on a populated digest rather
  // than an empty one.
  for (double v : values) (void)digest.Add(v);
  const uint64_t before = bench_alloc::t_allocs;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(digest.Add(values[i++ & 4095]));
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TDigestAdd);

void BM_ExpHistogramObserve(benchmark::State& state) {
  const auto values = Latencies();
  ExpHistogram h(5);
  for (double v : values) h.Observe(v);
  const uint64_t before = bench_alloc::t_allocs;
  size_t i = 0;
  for (auto _ : state) h.Observe(values[i++ & 4095]);
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  state.counters["buckets"] = h.BucketCount();
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ExpHistogramObserve);

ParserConfig ConfigFor(ParserType type) {
  switch (type) {
    case ParserType::kStatsD: return StatsDParserConfig(false);
    case ParserType::kDogStatsD: return DogStatsDParserConfig();
    case ParserType::kTaggedStatsD: return TaggedStatsDParserConfig();
    case ParserType::kCarbon: return CarbonParserConfig(false);
    case ParserType::kWavefront: return WavefrontParserConfig("");
  }
  // Reached only if type equals none of the listed enumerators, which a cast from a benchmark
  // argument can produce.
  return StatsDParserConfig(false);
}

// A processor that sends to nowhere, compresses nothing and sends inline: what is measured is the processor.
struct BenchProcessor {
  explicit BenchProcessor(ParserType type, const std::function<void(ProcessorOptions&)>& edit = nullptr)
      : cfg(ConfigFor(type)) {
    ProcessorOptions o;
    o.metrics_client = quorv::delivery::clients::NewNoopClient();
    o.parser_config = &cfg;
    o.now = [] { return std::chrono::system_clock::now(); };
    o.source = std::string(ParserTypeString(type));
    o.scope = quorv::instrument::scope::Scope();
    o.logger = quorv::log::Nop();
    o.encoder = quorv::delivery::metricencoding::NewNoopEncoder();
    o.send_executor = &executor;
    // Runs after the defaults are set, so a caller can override them, and before New takes the
    // options. An empty std::function is skipped because calling one throws.
    if (edit) edit(o);
    processor = std::move(*Processor::New(std::move(o)));
  }
  // Members are destroyed in reverse order, so processor goes first, while the cfg and executor
  // its options point to still exist. Moving a BenchProcessor would leave those pointers aimed at
  // the old object.
  ParserConfig cfg;
  quorv::delivery::InlineExecutor executor;
  std::unique_ptr<Processor> processor;
};

// Lines through the whole processor: parse, key, aggregate (StatsD family) or write raw series (carbon,
// Wavefront), with a push after every payload.
void BM_ProcessorLines(benchmark::State& state) {
  auto type = static_cast<ParserType>(state.range(0));
  BenchProcessor b(type);
  constexpr int kLines = 200;
  const std::string data = Payload(type, kLines);
  for (int i = 0; i < 3; ++i) {  // warm the buffers, maps and pools
    (void)b.processor->Send(data);
    b.processor->PushPass();
  }
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    (void)b.processor->Send(data);
    b.processor->PushPass();
  }
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.SetLabel(std::string(ParserTypeString(type)));
}
BENCHMARK(BM_ProcessorLines)->DenseRange(0, 4);

// One aggregation pass and push over 10,000 aggregates of one kind, each updated since the last pass; and the
// heap each aggregate holds (its key and state, and its share of the map).
void BM_AggregationFlush(benchmark::State& state) {
  const auto kind = static_cast<AggKind>(state.range(0));
  BenchProcessor b(ParserType::kStatsD, [&](ProcessorOptions& o) {
    // Both timer kinds arrive as ms lines, so the text can't select the digest; the configuration
    // has to.
    if (kind == AggKind::kTimerTDigest) o.aggregation.timers.aggregation_type.value = quorv::config::GraphiteTimerAggType::kTDigest;
  });
  constexpr int kSeries = 10000;
  std::string data;
  const char* type = kind == AggKind::kCounter ? "c" : kind == AggKind::kGauge ? "g" : "ms";
  // Timers get 400 values per series, 4,000,000 lines in all, so bytes_per_aggregate reflects a
  // filled timer; counters and gauges get one each.
  const int values = kind == AggKind::kTimerHistogram || kind == AggKind::kTimerTDigest ? 400 : 1;
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> latency(3, 2);
  for (int v = 0; v < values; ++v) {
    for (int i = 0; i < kSeries; ++i) {
      data += "svc.web.requests" + std::to_string(i) + ":" + std::to_string(latency(rng)) + "|" + type + "\n";
    }
  }
  // Read after data is built, so the payload text isn't in the difference, which is what Send
  // leaves allocated. Growth of 5,000,000 bytes over 10,000 series would report 500 per aggregate.
  const size_t heap_before = mallinfo2().uordblks;
  (void)b.processor->Send(data);
  const size_t heap_after = mallinfo2().uordblks;
  state.counters["bytes_per_aggregate"] = double(heap_after - heap_before) / kSeries;
  b.processor->AggregationPass(kind);
  b.processor->PushPass();
  // Each iteration marks every aggregate updated with one cheap line, then flushes.
  std::string touch;
  for (int i = 0; i < kSeries; ++i) touch += "svc.web.requests" + std::to_string(i) + ":3|" + type + "\n";
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    // Refilling the aggregates is kept off the clock, so the time covers only the pass and the
    // push.
    state.PauseTiming();
    (void)b.processor->Send(touch);
    state.ResumeTiming();
    b.processor->AggregationPass(kind);
    b.processor->PushPass();
  }
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  state.SetItemsProcessed(int64_t(state.iterations()) * kSeries);
}
BENCHMARK(BM_AggregationFlush)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
