// Zipkin ListOfSpans bodies. A list that decodes is mapped to OTLP, and its own encoding decodes to as many spans.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "traces/receivers/zipkin_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace zipkin = quorv::traces::receivers::zipkin;
  auto spans = zipkin::DecodeProto(std::span<const uint8_t>(data, size));
  if (!spans) return 0;
  const std::string bytes = zipkin::EncodeProto(*spans);
  auto again =
      zipkin::DecodeProto(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!again || again->size() != spans->size()) {
    std::fprintf(stderr, "zipkin protobuf: a decoded list does not survive its own encoding\n");
    std::abort();
  }
  (void)zipkin::ToTraces(std::move(*spans), true);
  return 0;
}
