// Prometheus text exposition bodies, from memory and streamed.
#include "fuzz/exposition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quorv::fuzz::WalkBothWays(quorv::textparse::testing::Format::kPrometheus, data, size);
}
