// The hand path of scrape delivery: writing series into the appender's buffer, writing plus compressing (snappy,
// zstd) a full 768 KiB write request, one target's payload compressed scrape after scrape, and many appenders'
// payloads joined into requests, in time and allocations per series. Once warm, writing series allocates nothing;
// what remains per payload is the compressed result and the send task, as the payloads travel in their own buffers.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/labels/labels.h"
#include "core/compress/snappy.h"
#include "delivery/appender/appender.h"
#include "delivery/appender/send.h"
#include "delivery/appender/series_encoder.h"
#include "delivery/clients/metrics.h"
#include "delivery/metricencoding/encoder.h"
#include "delivery/testing/fakes.h"
#include "model/appender.h"

namespace quorv::delivery {
namespace {

// Label sets as a Kubernetes pod scrape gives them after relabelling, the scrape's own labels included.
std::vector<labels::Labels> SeriesSet() {
  std::vector<labels::Labels> out;
  for (int i = 0; i < 1000; ++i) {
    out.push_back(labels::Labels::FromStrings(
        "__address__", "10.1.2.3:8080", "__name__", "http_server_requests_seconds_bucket", "__scheme__", "http",
        "instance", "10.1.2.3:8080", "job", "kubernetes-pods", "le", std::to_string(i % 20), "namespace", "payments",
        "pod", "payments-api-7d9f8b6c5-" + std::to_string(i / 20)));
  }
  return out;
}

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void ReportPerSeries(benchmark::State& state, int64_t series, uint64_t allocs_before) {
  state.SetItemsProcessed(series);
  state.counters["ns_per_series"] =
      benchmark::Counter(static_cast<double>(series), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_series"] =
      benchmark::Counter(static_cast<double>(bench_alloc::t_allocs - allocs_before) / static_cast<double>(series));
}

// Writing series only, cutting at 768 KiB as the appender does.
void BM_EncodeSeries(benchmark::State& state) {
  auto set = SeriesSet();
  appender::ProtoV1Encoder enc;
  enc.SetStalenessMarkersEnabled(true);
  enc.SetScrapeInterval(wire::Duration{30, 0});
  size_t i = 0;
  // Warm the buffers to a full request once.
  while (enc.Size() < appender::kMaxPayloadBytes)
    (void)enc.Add(0, model::MetricType::kHistogram, set[i++ % set.size()], 1, 1.5);
  enc.Reset();
  int64_t series = 0;
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    (void)enc.Add(0, model::MetricType::kHistogram, set[i++ % set.size()], 1700000000000 + series,
                  static_cast<double>(series));
    ++series;
    if (enc.Size() >= appender::kMaxPayloadBytes) enc.Reset();
  }
  ReportPerSeries(state, series, before);
}
BENCHMARK(BM_EncodeSeries);

// The same series as the scrape loop's cache hands them over: label messages, each distinct pair kept once. The
// scrape's own labels (__address__, __scheme__) have been dropped, as they are before a series is appended.
struct CachedSeriesSet {
  std::vector<std::string> messages;
  std::vector<std::string_view> table;
  std::vector<std::vector<uint32_t>> ids;
  std::vector<model::EncodedLabels> cached;

  CachedSeriesSet() {
    auto set = SeriesSet();
    ids.resize(set.size());
    messages.reserve(set.size() * 8);
    for (size_t s = 0; s < set.size(); ++s) {
      for (const auto& l : set[s]) {
        if (l.name.starts_with("__") && l.name != labels::MetricName) continue;
        std::string m;
        model::AppendLabelMessage(m, l.name, l.value);
        messages.push_back(std::move(m));
        ids[s].push_back(static_cast<uint32_t>(messages.size() - 1));
      }
    }
    for (const auto& m : messages) table.push_back(m);
    for (const auto& run : ids) cached.emplace_back(run, table.data(), true);
  }
};

void BM_EncodeCachedSeries(benchmark::State& state) {
  CachedSeriesSet set;
  const auto& cached = set.cached;
  appender::ProtoV1Encoder enc;
  enc.SetStalenessMarkersEnabled(true);
  enc.SetScrapeInterval(wire::Duration{30, 0});
  size_t i = 0;
  while (enc.Size() < appender::kMaxPayloadBytes)
    (void)enc.Add(0, model::MetricType::kHistogram, cached[i++ % cached.size()], 1, 1.5);
  enc.Reset();
  int64_t series = 0;
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    (void)enc.Add(0, model::MetricType::kHistogram, cached[i++ % cached.size()], 1700000000000 + series,
                  static_cast<double>(series));
    ++series;
    if (enc.Size() >= appender::kMaxPayloadBytes) enc.Reset();
  }
  ReportPerSeries(state, series, before);
}
BENCHMARK(BM_EncodeCachedSeries);

// One full request per iteration: written series by series, then compressed into the payload pool. One untimed
// round first grows every buffer and fills the pool; the timed rounds, and every series in them, all count.
void EncodeAndCompress(benchmark::State& state, metricencoding::CompressionFormat format) {
  auto set = SeriesSet();
  auto compressor = *metricencoding::SimpleEncoder(format);
  auto pool = proto::NewPool();
  appender::ProtoV1Encoder enc;
  enc.SetScrapeInterval(wire::Duration{30, 0});
  int64_t series = 0;
  size_t i = 0;
  size_t compressed = 0, raw = 0;
  auto round = [&](bool counted) {
    enc.Reset();
    while (enc.Size() < appender::kMaxPayloadBytes) {
      (void)enc.Add(0, model::MetricType::kHistogram, set[i++ % set.size()], 1700000000000 + series,
                    static_cast<double>(series));
      if (counted) ++series;
    }
    auto out = compressor->EncodeUsingPool(enc.SeriesBuffer().RawBytes(), *pool);
    raw = enc.Size();
    compressed = out->Encoded().size();
    out->Close();
  };
  round(false);
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) round(true);
  ReportPerSeries(state, series, before);
  state.counters["ratio"] = static_cast<double>(raw) / static_cast<double>(compressed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw));
}
void BM_EncodeAndSnappy(benchmark::State& state) { EncodeAndCompress(state, metricencoding::kCompressionSnappy); }
void BM_EncodeAndZstd(benchmark::State& state) { EncodeAndCompress(state, metricencoding::kCompressionZSTD); }
BENCHMARK(BM_EncodeAndSnappy);
BENCHMARK(BM_EncodeAndZstd);

// One target's payload, scrape after scrape: 4000 series whose counters grow and whose time moves on, compressed
// each round by snappy itself (range(0) 0) or by the recompressor, which reuses the elements of the scrape before
// (1). Per series and per source byte; "ratio" is the last round's.
void BM_SnappyRepeatedPayload(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  auto set = SeriesSet();
  appender::ProtoV1Encoder enc;
  enc.SetScrapeInterval(wire::Duration{30, 0});
  compress::SnappyRecompressor recompressor;
  std::vector<uint8_t> dst;
  int64_t series = 0, scrape = 0, reused = 0;
  size_t raw = 0, compressed = 0;
  auto round = [&](bool counted) {
    enc.Reset();
    const int64_t time = 1700000000000 + scrape * 30000;
    for (size_t i = 0; i < 4000; ++i) {
      const double v = static_cast<double>(i * 1000003 % 1000000007) + static_cast<double>(scrape) * (1.0 + i % 500);
      (void)enc.Add(0, model::MetricType::kCounter, set[i % set.size()], time, v);
    }
    if (counted) series += 4000;
    ++scrape;
    const auto src = enc.SeriesBuffer().RawBytes();
    dst.resize(compress::SnappyMaxCompressedLength(src.size()));
    if (counted && recompressor.Reuses(src.size())) ++reused;
    compressed = reuse ? recompressor.Compress(src, dst) : compress::SnappyCompress(src, dst);
    raw = src.size();
  };
  round(false);
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) round(true);
  ReportPerSeries(state, series, before);
  state.counters["ratio"] = static_cast<double>(raw) / static_cast<double>(compressed);
  state.counters["reused"] = static_cast<double>(reused) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw));
}
BENCHMARK(BM_SnappyRepeatedPayload)->Arg(0)->Arg(1);

// Appender options as the server gives them, snappy, with a metric client that discards what it is sent.
appender::Options DiscardingSnappyOptions(std::shared_ptr<Executor> executor) {
  appender::Options o;
  o.instrument_opts = instrument::NewOptions().SetLogger(log::Nop());
  o.metrics_client = clients::NewNoopClient();
  o.config_provider = testing::Provider();
  o.encoder = *metricencoding::SimpleEncoder(metricencoding::kCompressionSnappy);
  o.pool = proto::NewPool();
  o.executor = std::move(executor);
  o.scrape_interval = std::chrono::seconds(30);
  return o;
}

// Many scrapes delivered together: range(0) appenders, sharing one coalescer, each write a payload of cached series
// (together about one full request) and flush it; the coalescer joins them, compresses (snappy) and hands the
// request to a metric client that discards. Everything runs on this thread, so the time is all the CPU of
// delivery: writing the series, coalescing the payloads, compressing and sending.
void BM_CoalesceAndSnappy(benchmark::State& state) {
  const int payloads = static_cast<int>(state.range(0));
  CachedSeriesSet set;
  appender::Options o = DiscardingSnappyOptions(std::make_shared<InlineExecutor>());
  // Batches close by size only: the linger thread never takes part in the timed rounds.
  auto coalescer = *appender::NewSendCoalescer(o, std::chrono::hours(1));
  std::vector<std::shared_ptr<model::OptimizedAppender>> apps;
  for (int a = 0; a < payloads; ++a) {
    apps.push_back(*appender::NewAppender(appender::ScrapeAppenderOptions{o, nullptr, coalescer}));
  }
  // About 100 bytes a series: together the payloads of one round fill one request.
  const int per_payload = static_cast<int>(appender::kMaxPayloadBytes / 100) / payloads;
  model::Metadata md;
  md.Type = model::MetricType::kHistogram;
  int64_t series = 0;
  auto round = [&](bool counted) {
    for (auto& app : apps) {
      for (int k = 0; k < per_payload; ++k) {
        (void)app->AddEncoded(model::ExposureFormat::kPrometheusText, md, set.cached[k % set.cached.size()],
                              1700000000000 + series, static_cast<double>(k));
        if (counted) ++series;
      }
      app->FlushAsync([](Error) {});
    }
  };
  for (int w = 0; w < 4; ++w) round(false);
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) round(true);
  coalescer->Close();
  ReportPerSeries(state, series, before);
}
BENCHMARK(BM_CoalesceAndSnappy)->Arg(1)->Arg(8)->Arg(64);

// The scrape appender as the server builds it: Add per sample and, at each 768 KiB cut, the hand-over to the
// coalescer that every appender shares, which compresses (snappy) and sends on the send pool to a metric client
// that discards. Time and allocations are the scrape worker's; compression runs on the send threads, so the CPU
// time of the whole process, every send included, is counted apart ("process_cpu_ns_per_series").
void BM_AppenderAdd(benchmark::State& state) {
  auto set = SeriesSet();
  appender::Options o =
      DiscardingSnappyOptions(std::make_shared<ThreadPoolExecutor>(ThreadPoolExecutor::Options{.threads = 8}));
  auto coalescer = *appender::NewSendCoalescer(o, std::chrono::milliseconds(100));
  auto app = *appender::NewAppender(appender::ScrapeAppenderOptions{o, nullptr, coalescer});
  model::Metadata md;
  md.Type = model::MetricType::kHistogram;
  for (int w = 0; w < 20000; ++w) (void)app->Add(model::ExposureFormat::kPrometheusText, md, set[w % 1000], 1, 1);
  (void)app->FlushAndWait();
  int64_t series = 0;
  const uint64_t before = bench_alloc::t_allocs;
  const double process_cpu_before = ProcessCPUSeconds();
  for (auto _ : state) {
    (void)app->Add(model::ExposureFormat::kPrometheusText, md, set[series % 1000], 1700000000000 + series, 1.5);
    ++series;
  }
  // Outside the timed loop, so not in the worker's time.
  if (Error err = app->FlushAndWait()) state.SkipWithError(err.Message().c_str());
  const double process_cpu = ProcessCPUSeconds() - process_cpu_before;
  ReportPerSeries(state, series, before);
  state.counters["process_cpu_ns_per_series"] = benchmark::Counter(process_cpu * 1e9 / static_cast<double>(series));
}
BENCHMARK(BM_AppenderAdd);

}  // namespace
}  // namespace quorv::delivery
