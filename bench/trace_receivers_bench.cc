// Decoding of trace request bodies as the receivers take them: OTLP protobuf and JSON, Jaeger thrift compact and
// Zipkin JSON, each mapped to the OTLP request the pipeline consumes. Bodies of 100 spans with 10 attributes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "traces/receivers/jaeger_thrift.h"
#include "traces/receivers/jaeger_translate.h"
#include "traces/receivers/zipkin_model.h"
#include "wire/otlp/json.h"
#include "wire/otlp/trace.h"

namespace {

namespace otlp = quorv::wire::otlp;
namespace jaeger = quorv::traces::receivers::jaeger;
namespace zipkin = quorv::traces::receivers::zipkin;

// Shared by the body builders and the item counts, so the rates stay per span. Request fills its
// ids with the single byte i + 1, which is distinct and non-zero only up to 255 spans.
constexpr int kSpans = 100;
constexpr int kAttrs = 10;

otlp::ExportTraceServiceRequest Request() {
  otlp::ExportTraceServiceRequest td;
  auto& rs = td.resource_spans.emplace_back();
  rs.resource.attributes.push_back({"service.name", otlp::AnyValue::String("checkout")});
  auto& ss = rs.scope_spans.emplace_back();
  for (int i = 0; i < kSpans; ++i) {
    auto& s = ss.spans.emplace_back();
    // The offset of one avoids an all-zero id for the first span, which OTLP treats as invalid.
    s.trace_id.fill(static_cast<uint8_t>(i + 1));
    s.span_id.fill(static_cast<uint8_t>(i + 1));
    s.name = fmt::format("GET /api/{}", i);
    s.kind = otlp::SpanKind::kServer;
    s.start_time_unix_nano = 1'700'000'000'000'000'000 + i;
    s.end_time_unix_nano = s.start_time_unix_nano + 1000;
    for (int a = 0; a < kAttrs; ++a) {
      // Odd attributes are integers and even ones strings, so both value kinds get decoded: attr.3
      // holds 3 and attr.4 holds "value-4".
      s.attributes.push_back({fmt::format("attr.{}", a),
                              a % 2 ? otlp::AnyValue::Int(a) : otlp::AnyValue::String(fmt::format("value-{}", a))});
    }
  }
  return td;
}

// Written by hand in the OTLP JSON form: ids are hex text and 64-bit times are quoted decimal
// strings. All attributes are strings here, while half of those in Request are integers, so the
// two bodies are alike in shape but not equal in content.
std::string JSONBody() {
  std::string spans;
  for (int i = 0; i < kSpans; ++i) {
    std::string attrs;
    for (int a = 0; a < kAttrs; ++a) {
      // Doubled braces are fmt's escape for a literal one. The first placeholder puts a comma
      // before each element but the first, as JSON allows no trailing comma.
      attrs += fmt::format(R"({}{{"key":"attr.{}","value":{{"stringValue":"value-{}"}}}})", a ? "," : "", a, a);
    }
    // Padding gives the ids their fixed widths, 32 hex digits for a trace and 16 for a span. The
    // end time is the start plus 1000 ns, as in Request.
    spans += fmt::format(
        R"({}{{"traceId":"{:032x}","spanId":"{:016x}","name":"GET /api/{}","kind":2,"startTimeUnixNano":"{}",)"
        R"("endTimeUnixNano":"{}","attributes":[{}]}})",
        i ? "," : "", i + 1, i + 1, i, 1'700'000'000'000'000'000 + i, 1'700'000'000'000'001'000 + i, attrs);
  }
  // These pieces do not pass through fmt, so their braces are single.
  return R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"checkout"}}]},)"
         R"("scopeSpans":[{"spans":[)" +
         spans + "]}]}]}";
}

void BM_OTLPProtobufDecode(benchmark::State& state) {
  const std::string body = Request().Marshal();
  for (auto _ : state) {
    // A new request per iteration makes each decode start empty, as for an arriving body. Its
    // destruction is part of the measured time.
    otlp::ExportTraceServiceRequest td;
    // The result converts to true on failure here, the opposite of the Jaeger and Zipkin decoders
    // below, whose result is false on failure.
    if (td.Unmarshal(std::string_view(body))) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(td);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * kSpans);
}
BENCHMARK(BM_OTLPProtobufDecode);

void BM_OTLPJSONDecode(benchmark::State& state) {
  const std::string body = JSONBody();
  for (auto _ : state) {
    otlp::ExportTraceServiceRequest td;
    // As with Unmarshal, a true result means the decode failed.
    if (otlp::UnmarshalJSON(body, td)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(td);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * kSpans);
}
BENCHMARK(BM_OTLPJSONDecode);

void BM_JaegerCompactDecodeAndMap(benchmark::State& state) {
  jaeger::Batch batch;
  batch.process = jaeger::Process{"checkout", {}};
  for (int i = 0; i < kSpans; ++i) {
    jaeger::Span s;
    s.trace_id_low = i + 1;
    s.span_id = i + 1;
    s.operation_name = fmt::format("GET /api/{}", i);
    // Jaeger times are in microseconds, so this is the same instant as the OTLP start time with
    // three digits fewer.
    s.start_time = 1'700'000'000'000'000 + i;
    s.duration = 1;
    for (int a = 0; a < kAttrs; ++a) {
      // Only the string value is filled; the empty braces leave the tag's remaining members at
      // their defaults.
      s.tags.push_back(
          jaeger::Tag{fmt::format("attr.{}", a), jaeger::TagType::kString, fmt::format("value-{}", a), {}, {}, {}, {}});
    }
    batch.spans.push_back(std::move(s));
  }
  // Encoded once, before the loop, so only decoding and mapping are timed.
  const std::string body = jaeger::EncodeEmitBatch(batch);
  for (auto _ : state) {
    auto b =
        jaeger::DecodeEmitBatch(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!b) state.SkipWithError("decode failed");
    otlp::ExportTraceServiceRequest td;
    // The decoded batch is moved in because nothing reads it afterwards; the loop decodes a new
    // one each time.
    jaeger::AppendBatch(std::move(*b), td);
    benchmark::DoNotOptimize(td);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * kSpans);
}
BENCHMARK(BM_JaegerCompactDecodeAndMap);

void BM_ZipkinJSONDecodeAndMap(benchmark::State& state) {
  // Unlike OTLP JSON, times are bare numbers in microseconds and tags form one object of names to
  // strings. In the span's format the closing run of five braces is one placeholder end and two
  // literal braces, which close the tags and then the span.
  std::string body = "[";
  for (int i = 0; i < kSpans; ++i) {
    std::string tags;
    for (int a = 0; a < kAttrs; ++a) tags += fmt::format(R"({}"attr.{}":"value-{}")", a ? "," : "", a, a);
    body += fmt::format(R"({}{{"traceId":"{:016x}","id":"{:016x}","name":"get","kind":"SERVER",)"
                        R"("timestamp":{},"duration":10,"localEndpoint":{{"serviceName":"checkout"}},"tags":{{{}}}}})",
                        i ? "," : "", i + 1, i + 1, 1'700'000'000'000'000 + i, tags);
  }
  body += "]";
  for (auto _ : state) {
    auto spans = zipkin::DecodeJSON(body);
    if (!spans) state.SkipWithError("decode failed");
    auto td = zipkin::ToTraces(std::move(*spans), false);
    benchmark::DoNotOptimize(td);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * kSpans);
}
BENCHMARK(BM_ZipkinJSONDecodeAndMap);

}  // namespace
