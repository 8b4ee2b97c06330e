// OTLP/JSON trace request bodies. A body that decodes gives a request whose protobuf encoding decodes back to it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/otlp/json.h"
#include "wire/otlp/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorv::wire::otlp::ExportTraceServiceRequest req;
  if (quorv::wire::otlp::UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data), size), req)) return 0;
  const std::string bytes = req.Marshal();
  quorv::wire::otlp::ExportTraceServiceRequest again;
  if (again.Unmarshal(std::string_view(bytes)) || !(again == req)) {
    std::fprintf(stderr, "otlp json: the decoded request does not survive its protobuf encoding\n");
    std::abort();
  }
  return 0;
}
