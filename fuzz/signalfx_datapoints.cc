// SignalFx upload bodies: any bytes decode or fail without a crash, also into a message reused from the previous
// input; what decodes encodes to a body that decodes to the same message.
#include <cstdlib>
#include <span>
#include <vector>

#include "endpoints/signalfx/datapoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorv::endpoints::signalfx::DataPointUploadMessage reused;
  std::span<const uint8_t> in(data, size);
  reused.ResetForReuse();
  (void)reused.Unmarshal(in);

  quorv::endpoints::signalfx::DataPointUploadMessage fresh;
  if (!fresh.Unmarshal(in)) return 0;
  std::vector<uint8_t> wire = fresh.Marshal();
  if (wire.size() != fresh.Size()) std::abort();
  quorv::endpoints::signalfx::DataPointUploadMessage again;
  if (!again.Unmarshal(wire) || again.Marshal() != wire) std::abort();
  return 0;
}
