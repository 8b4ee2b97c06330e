#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/metrics/scope.h"
#include "lines/exp_histogram.h"
#include "lines/filter.h"
#include "lines/line_parser.h"
#include "lines/tdigest.h"

namespace {

using namespace quorv::lines;

// Counts samples and touches their labels, as a sink must.
class CountingSink final : public SampleSink {
 public:
  void MaybeAggregateAndAppendSeries(LabelEncoder& labels, const LineSample& s) override {
    benchmark::DoNotOptimize(labels.labels().AsPromLabels().Len());
    samples += s.values.size();
  }
  size_t samples = 0;
};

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
  for (auto _ : state) benchmark::DoNotOptimize(f->Matches(values[i++ & 3]));
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
}
BENCHMARK(BM_FilterMatch);

std::vector<double> Latencies() {
  std::mt19937_64 rng(5);
  std::lognormal_distribution<double> d(3, 1.2);
  std::vector<double> v(4096);
  for (double& x : v) x = d(rng);
  return v;
}

void BM_TDigestAdd(benchmark::State& state) {
  const auto values = Latencies();
  TDigest digest;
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

}  // namespace
