// Slim-span messages as the span handler and its peers send them: the first byte picks the message, the rest is
// decoded. Any bytes decode or fail without a crash; what decodes prints, and encodes to exactly Size bytes that
// decode and encode again to the same bytes.
#include <cstdlib>
#include <span>
#include <string>

#include "wire/slimspan/slim_span.h"

namespace {

namespace ss = quorv::wire::slimspan;

template <class M>
void RoundTrip(std::span<const uint8_t> in) {
  M first;
  if (first.Unmarshal(in)) return;
  (void)first.String();
  const std::string wire = first.Marshal();
  if (wire.size() != first.Size()) std::abort();
  M again;
  if (again.Unmarshal(wire) || again.Marshal() != wire) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: RoundTrip<ss::SyncCollectorResponse>(in); break;
    case 1: RoundTrip<ss::IngestSpanBatchRequest>(in); break;
    case 2: RoundTrip<ss::IngestSpanBinaryBatchRequest>(in); break;
    case 3: RoundTrip<ss::SyncCollectorRequest>(in); break;
    case 4: RoundTrip<ss::SlimTraceGroup>(in); break;
    case 5: RoundTrip<ss::IndexFragment>(in); break;
    default:
      RoundTrip<ss::TraceIngestConfig>(in);
      RoundTrip<ss::TagValue>(in);
      break;
  }
  return 0;
}
