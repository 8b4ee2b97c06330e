// The slim-span codec on a sender's path: a batch is sized, then encoded into a reused buffer (the codec's pooled
// scratch buffer does the same), with no allocation once the buffer is warm; and the batch request through the
// backend codec into gRPC bytes. Decoding copies every string out of its input.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "delivery/grpccodec/codec.h"
#include "wire/slimspan/slim_span.h"

namespace {

namespace ss = quorv::wire::slimspan;

// A resource's batch as the converter makes it: spans with ten attributes, an event and a link each.
std::shared_ptr<const ss::Batch> MakeBatch(int spans) {
  auto b = std::make_shared<ss::Batch>();
  b->tags = {ss::StringTag("service.name", "checkout"), ss::StringTag("host.name", "node-17"),
             ss::NumericTag("process.pid", 4242)};
  for (int i = 0; i < spans; ++i) {
    ss::SlimSpan s;
    s.trace_id = std::string(16, static_cast<char>(i));
    s.span_id = std::string(8, static_cast<char>(i + 1));
    s.parent_span_id = std::string(8, static_cast<char>(i + 2));
    s.svc = "checkout";
    s.op = "GET /api/cart/{id}";
    s.start_time_nanos = 1700000000000000000 + i;
    s.duration_nanos = 1234567;
    s.sampling_priority = -1;
    s.status = ss::STATUS_OK;
    s.span_kind = ss::SPAN_KIND_SERVER;
    for (int t = 0; t < 10; ++t)
      s.tags.push_back(ss::StringTag("attr." + std::to_string(t), "value-" + std::to_string(i)));
    s.events.push_back({.timestamp_nanos = 1700000000000000100, .name = "retry", .tags = {ss::NumericTag("n", 1)}});
    s.links.push_back({.linked_trace_id = std::string(16, 'l'), .linked_span_id = std::string(8, 'k')});
    b->spans.push_back(std::move(s));
  }
  return b;
}

void BM_SlimSpanBatchEncode(benchmark::State& state) {
  ss::IngestSpanBatchRequest request{MakeBatch(static_cast<int>(state.range(0)))};
  quorv::proto::Buffer out;
  out.Reserve(request.Size());
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    out.ResetEncode();
    const size_t size = request.Size();
    benchmark::DoNotOptimize(request.MarshalTo(out));
    benchmark::DoNotOptimize(size);
  }
  state.counters["allocs_per_batch"] = bench_alloc::PerIteration(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.Size()));
}
BENCHMARK(BM_SlimSpanBatchEncode)->Arg(10)->Arg(100);

void BM_SlimSpanBatchToGRPCBytes(benchmark::State& state) {
  ss::IngestSpanBatchRequest request{MakeBatch(static_cast<int>(state.range(0)))};
  for (auto _ : state) {
    auto bytes = quorv::delivery::grpccodec::Marshal(request);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.Size()));
}
BENCHMARK(BM_SlimSpanBatchToGRPCBytes)->Arg(100);

void BM_SlimSpanBatchDecode(benchmark::State& state) {
  const std::string wire = ss::IngestSpanBatchRequest{MakeBatch(static_cast<int>(state.range(0)))}.Marshal();
  for (auto _ : state) {
    ss::IngestSpanBatchRequest decoded;
    benchmark::DoNotOptimize(decoded.Unmarshal(wire));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_SlimSpanBatchDecode)->Arg(100);

}  // namespace
