// The span path of one request: converting a resource of OTLP spans into a slim-span batch (allocations per span
// counted: lists are made once at their final size), and queuing batches with a best-effort sender whose queue is
// full, so each offer also drops the oldest batch.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "alloc_counter.h"
#include "traces/convert/converter.h"
#include "traces/sender/best_effort_sender.h"

namespace quorv::traces {
namespace {

using wire::otlp::AnyValue;

// Each span carries six attributes, a mix of strings and integers, and one event with an attribute
// of its own, so the nested lists of a span are all exercised.
wire::otlp::ExportTraceServiceRequest Request(int spans) {
  wire::otlp::ExportTraceServiceRequest td;
  auto& rs = td.resource_spans.emplace_back();
  rs.resource.attributes = {{"service.name", AnyValue::String("checkout")},
                            {"host.name", AnyValue::String("node-17")},
                            {"k8s.pod.name", AnyValue::String("checkout-7d9f8c-abcde")},
                            {"telemetry.sdk.language", AnyValue::String("go")}};
  auto& ss = rs.scope_spans.emplace_back();
  for (int i = 0; i < spans; ++i) {
    wire::otlp::Span& s = ss.spans.emplace_back();
    // The cast keeps the low eight bits, so in the 1000-span run ids repeat after 256 spans: span
    // 256 has the same trace id as span 0.
    s.trace_id.fill(uint8_t(i + 1));
    s.span_id.fill(uint8_t(i + 2));
    s.parent_span_id.fill(uint8_t(i + 3));
    s.name = "GET /api/cart";
    s.kind = wire::otlp::SpanKind::kServer;
    s.start_time_unix_nano = 1'700'000'000'000'000'000ULL;
    s.end_time_unix_nano = s.start_time_unix_nano + 1'500'000;
    s.attributes = {{"http.method", AnyValue::String("GET")},      {"http.status_code", AnyValue::Int(200)},
                    {"http.route", AnyValue::String("/api/cart")}, {"peer.service", AnyValue::String("redis")},
                    {"net.peer.port", AnyValue::Int(6379)},        {"sampling.priority", AnyValue::Int(1)}};
    auto& e = s.events.emplace_back();
    e.name = "cache miss";
    e.attributes = {{"key", AnyValue::String("cart:42")}};
  }
  return td;
}

void BM_ConvertResource(benchmark::State& state) {
  auto converter =
      convert::DefaultConverter::New(log::Logger{},
                                     std::make_shared<convert::DefaultLabelsDecorator>(
                                         log::Logger{}, std::map<std::string, std::string>{{"cluster", "prod-eu"}}),
                                     instrument::scope::Scope{});
  // Built once and passed to each Convert, so the cost of making the request is in neither the
  // time nor the allocation count.
  auto td = Request(int(state.range(0)));
  // Taken after the converter and the request exist, so that only allocations made in the loop are
  // counted.
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    auto batch = (*converter)->Convert({}, td, 0, nullptr);
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // The total is spread over all spans converted: 3000 allocations in 10 iterations of 100 spans
  // give 3.
  state.counters["allocs_per_span"] =
      benchmark::Counter(double(bench_alloc::t_allocs - before) / double(state.iterations() * state.range(0)));
}
// The sizes separate fixed from per-span cost: 20 allocations made once per batch would add 2 per
// span at 10 spans, but only 0.02 at 1000.
BENCHMARK(BM_ConvertResource)->Arg(10)->Arg(100)->Arg(1000);

void BM_EnqueueFullQueue(benchmark::State& state) {
  boost::asio::io_context io;  // never run: no send starts, so the queue stays full
  sender::BestEffortSpanBatchSender s({0, 1000, 1, false, 0, 0}, nullptr, {}, instrument::scope::Scope{}, log::Logger{},
                                      {io.get_executor()});
  // The same empty batch is offered each time through a shared pointer, so the figure reflects the
  // queue's bookkeeping and not the copying or freeing of spans.
  auto batch = std::make_shared<const wire::slimspan::Batch>();
  // Fills the queue before timing starts. The count must keep up with the 1000 in the sender's
  // options, or the first measured offers would find room and drop nothing.
  for (int i = 0; i < 1000; ++i) s.EnqueueBatch({}, batch);
  core::Context ctx;
  for (auto _ : state) s.EnqueueBatch(ctx, batch);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueFullQueue);

}  // namespace
}  // namespace quorv::traces
