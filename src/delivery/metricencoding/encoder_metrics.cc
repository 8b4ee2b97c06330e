#include "delivery/metricencoding/encoder_metrics.h"

#include <chrono>
#include <string>
#include <vector>

namespace quorv::delivery::metricencoding {

const instrument::scope::Buckets& EncoderLatencyBuckets() {
  static const instrument::scope::Buckets buckets = [] {
    std::vector<std::chrono::nanoseconds> bounds;
    int64_t ns = 100'000;
    for (int i = 0; i < 16; ++i) {
      bounds.emplace_back(ns);
      // Integer arithmetic keeps each step an exact truncation of the previous bound times 2.2.
      ns = ns * 22 / 10;
    }
    return instrument::scope::Buckets::Durations(std::move(bounds));
  }();
  return buckets;
}

EncoderMetrics EncoderMetrics::New(const instrument::scope::Scope& scope, std::string_view encoder) {
  auto s = scope.Tagged({{"encoder", std::string(encoder)}});
  EncoderMetrics m;
  m.raw_bytes = s.Counter("encoding_raw_bytes_total");
  m.compressed_bytes = s.Counter("encoding_compressed_bytes_total");
  m.total_latency = s.Histogram("encoding_total_latency", EncoderLatencyBuckets());
  // Only zstd calls wait for a slot.
  if (encoder == "zstd") m.blocked_latency = s.Histogram("encoding_blocked_latency", EncoderLatencyBuckets());
  return m;
}

}  // namespace quorv::delivery::metricencoding
