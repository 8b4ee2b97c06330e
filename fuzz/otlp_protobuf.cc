// OTLP trace requests in protobuf, as the OTLP receivers take them over gRPC and HTTP. A request that decodes must
// encode to bytes that decode back to the same request, and its Size must be the length of its encoding.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "wire/otlp/trace.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "otlp protobuf codec: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorv::wire::otlp::ExportTraceServiceRequest req;
  if (req.Unmarshal(std::span<const uint8_t>(data, size))) return 0;
  const std::string once = req.Marshal();
  Require(once.size() == req.Size(), "Marshal and Size disagree");
  quorv::wire::otlp::ExportTraceServiceRequest again;
  Require(!again.Unmarshal(std::string_view(once)), "its own encoding does not decode");
  Require(again == req, "the request changed on a round trip");
  return 0;
}
