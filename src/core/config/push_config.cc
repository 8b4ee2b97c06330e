/*
 * Collects the upper bounds of the configured Wavefront histogram buckets, one for each bucket,
 * neither sorted nor checked.
 */
#include "core/config/push_config.h"

namespace quorv::config {

std::vector<double> WavefrontConfiguration::HistogramBucketBounds() const {
  std::vector<double> bounds;
  bounds.reserve(default_histogram_buckets.size());
  for (const auto& b : default_histogram_buckets) bounds.push_back(b.upper);
  return bounds;
}

}  // namespace quorv::config
