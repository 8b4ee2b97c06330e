// Zipkin v2 JSON span lists, decoded and mapped to OTLP with and without typed string tags.
#include <string_view>

#include "traces/receivers/zipkin_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace zipkin = quorv::traces::receivers::zipkin;
  auto spans = zipkin::DecodeJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!spans) return 0;
  (void)zipkin::ToTraces(*spans, true);
  (void)zipkin::ToTraces(std::move(*spans), false);
  return 0;
}
