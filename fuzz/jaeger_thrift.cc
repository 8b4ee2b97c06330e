// Jaeger agent datagrams (thrift compact emitBatch). A batch that decodes is mapped to OTLP, and its own encoding
// must decode again to as many spans.
#include "traces/receivers/jaeger_thrift.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "traces/receivers/jaeger_translate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace jaeger = quorv::traces::receivers::jaeger;
  auto batch = jaeger::DecodeEmitBatch(std::span<const uint8_t>(data, size));
  if (!batch) return 0;
  const std::string bytes = jaeger::EncodeEmitBatch(*batch);
  auto again =
      jaeger::DecodeEmitBatch(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!again || again->spans.size() != batch->spans.size()) {
    std::fprintf(stderr, "jaeger thrift: a decoded batch does not survive its own encoding\n");
    std::abort();
  }
  quorv::wire::otlp::ExportTraceServiceRequest td;
  jaeger::AppendBatch(std::move(*batch), td);
  return 0;
}
