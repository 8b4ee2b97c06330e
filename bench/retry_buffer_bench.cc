// Cost of the retry buffer's write path: building a record (no allocation for the known series) and Write through
// the commit log under write-wait, where callers wait for the flush that follows their record, so throughput
// grows with the writers waiting together. The argument 1 gives each record the metadata of a pushed body, stored
// ahead of its data in the same single copy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "alloc_counter.h"
#include "base/metrics/scope.h"
#include "base/proto/buffer.h"
#include "retry/buffer.h"
#include "retry/commitlog/testing/fixtures.h"

namespace {

namespace retry = quorv::retry;

const std::string kPayload(2048, 'p');

std::span<const uint8_t> Payload() { return {reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size()}; }

// The wire bytes of a push's metadata: a job, two grouping labels and the push time.
const std::string& PushMetadata() {
  static const std::string bytes = [] {
    quorv::wire::metricsingesterpb::MetricsPayload_Metadata md;
    md.common_labels = {{"job", "nightly-batch"}, {"instance", "host-17"}, {"zone", "eu-west-1"}};
    md.unset_timestamp_default = quorv::wire::Timestamp{.seconds = 1704067200, .nanos = 5000000};
    md.default_unix_timestamp_millis = 1704067200005;
    quorv::proto::Buffer out;
    md.MarshalTo(out);
    return std::string(out.View());
  }();
  return bytes;
}

void BM_NewBufferRecord(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    auto r = retry::NewBufferRecord(now, std::chrono::seconds(90),
                                    ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING, Payload(),
                                    false);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
}
BENCHMARK(BM_NewBufferRecord);

struct Shared {
  std::unique_ptr<quorv::retry::commitlog::testing::TempDir> dir;
  std::unique_ptr<retry::MetricsRetryBuffer> buffer;
  std::shared_ptr<retry::MetricsBufferWriter> writer;
};
Shared g_shared;

void BM_RetryBufferWrite(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_shared.dir = std::make_unique<quorv::retry::commitlog::testing::TempDir>();
    auto b = retry::NewMetricsRetryBuffer({.clock = [] { return std::chrono::system_clock::now(); },
                                           .directory = g_shared.dir->path(),
                                           .logger = quorv::log::Nop(),
                                           .max_size_in_bytes = int64_t{1} << 40,
                                           .scope = quorv::metrics::NoopScope(),
                                           .default_ttl = std::chrono::seconds(90),
                                           .error_callback = [](const quorv::Error&) { return true; },
                                           .disable_reader = true,
                                           .flush_interval = std::chrono::milliseconds(1)});
    if (!b) {
      state.SkipWithError(b.error().Message().c_str());
      return;
    }
    g_shared.buffer = std::move(*b);
    g_shared.writer = *g_shared.buffer->GetWriter();
    (void)g_shared.buffer->Open(nullptr, nullptr);
  }
  std::optional<std::span<const uint8_t>> metadata;
  if (state.range(0) == 1) {
    metadata = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(PushMetadata().data()), PushMetadata().size());
  }
  const auto record = retry::NewBufferRecord(std::chrono::system_clock::now(), std::chrono::seconds(90),
                                             ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING,
                                             Payload(), false, metadata);
  for (auto _ : state) {
    if (g_shared.writer->Write(record)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
  if (state.thread_index() == 0) {
    (void)g_shared.buffer->Close();
    g_shared = {};
  }
}
BENCHMARK(BM_RetryBufferWrite)->ArgName("metadata")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace
