#pragma once

#include <optional>

#include "base/sanitize/sanitize_types.h"

namespace quorv::sanitize {

// Drops every byte before the first ASCII letter, then keeps alphanumerics, '_' and, without
// prom_compatibility, '.'. nullopt when the name has no letter.
std::optional<Bytes> DogStatsDMetricNameInPlace(Bytes name, bool prom_compatibility);

// Alphanumerics and '_', and without prom_compatibility also ".-:/"; nullopt when nothing is left.
std::optional<Bytes> DogStatsDMetricLabelInPlace(Bytes label, bool prom_compatibility);

}  // namespace quorv::sanitize
