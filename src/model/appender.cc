/*
 * Gives the wire-form add a fallback that unpacks labels into borrowed views for Add, and tests
 * the staleness marker by bits, since a NaN never equals itself.
 */
#include "model/appender.h"

#include <bit>

namespace quorv::model {

Error OptimizedAppender::AddEncoded(ExposureFormat exp, const Metadata& md, const EncodedLabels& lset,
                                    int64_t unix_millis, double v) {
  labels::Labels ls;
  lset.ToLabels(ls);
  return Add(exp, md, ls, unix_millis, v);
}

double StaleNaN() { return std::bit_cast<double>(kStaleNaNBits); }
bool IsStaleNaN(double v) { return std::bit_cast<uint64_t>(v) == kStaleNaNBits; }

}  // namespace quorv::model
