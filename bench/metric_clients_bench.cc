// What a producer pays to hand a payload to the batching metric client (one copy and a short critical section,
// never the network), from one and from several threads, and what the ingest request encoding costs per payload.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "delivery/clients/buffered_client.h"
#include "delivery/clients/metricsingester/client.h"

namespace {

using namespace quorv;
using namespace quorv::delivery;

// Takes the place of the network client and returns at once, so the time measured is the buffering
// in front of it.
class DiscardingClient final : public clients::Metrics {
 public:
  Error Ingest(const Context&, const clients::MetricsPayload&) override { return {}; }
  Error IngestWithDeadline(const Context&, std::chrono::system_clock::time_point, std::chrono::nanoseconds,
                           std::span<const clients::MetricsPayload>) override {
    return {};
  }
};

// Shared by all threads of one run. Thread 0 creates and starts it before the loop and stops it
// afterwards; benchmark threads wait for each other at the start and end of the loop, so the
// others may use it only inside.
std::shared_ptr<clients::BufferedMetricsClient> g_client;

void BM_BufferedIngest(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_client = clients::NewBufferedMetricsClient(std::make_shared<DiscardingClient>(), log::Nop(),
                                                 instrument::scope::Scope(), {});
    g_client->Start();
  }
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  // p refers to the bytes of data by pointer and length, so data must stay alive and unchanged for
  // the whole loop. The bytes are plain filler under a zstd label.
  clients::MetricsPayload p{.encoding = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING,
                            .data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()}};
  Context ctx;
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    Error err = g_client->Ingest(ctx, p);
    benchmark::DoNotOptimize(err);
  }
  state.counters["allocs_per_op"] = bench_alloc::PerIteration(state, before);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  if (state.thread_index() == 0) {
    g_client->Stop();
    g_client.reset();
  }
}
BENCHMARK(BM_BufferedIngest)->Arg(1024)->Arg(16 * 1024)->Threads(1)->Threads(4)->UseRealTime();

void BM_EncodeIngestRequest(benchmark::State& state) {
  std::string data(16 * 1024, 'x');
  std::vector<clients::MetricsPayload> list(static_cast<size_t>(state.range(0)));
  // Every entry points at the same 16 KiB buffer, so a longer list needs no more source data. With
  // an argument of 8, one iteration encodes 8 * 16,384 = 131,072 payload bytes, the figure used
  // for the throughput.
  for (auto& p : list) {
    p.encoding = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING;
    p.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
  }
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    ::grpc::ByteBuffer b = clients::metricsingester::EncodeIngestRequest(list);
    benchmark::DoNotOptimize(b);
  }
  state.counters["allocs_per_op"] = bench_alloc::PerIteration(state, before);
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_EncodeIngestRequest)->Arg(1)->Arg(8);

}  // namespace
