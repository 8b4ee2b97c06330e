#pragma once

#include <string_view>

#include "core/instrument/scope/scope.h"

namespace quorv::delivery::metricencoding {

// The measurements of one compressor, tagged "encoder" with its name.
struct EncoderMetrics {
  instrument::scope::Counter raw_bytes;          // bytes given to EncodeUsingPool
  instrument::scope::Counter compressed_bytes;   // bytes produced
  instrument::scope::Histogram total_latency;    // each call, waiting for a slot included
  instrument::scope::Histogram blocked_latency;  // waits for a free slot (zstd), only when a call had to wait

  static EncoderMetrics New(const instrument::scope::Scope& scope, std::string_view encoder);
};

// 16 duration bounds: 100 µs, each next one the previous times 2.2, cut to whole nanoseconds.
const instrument::scope::Buckets& EncoderLatencyBuckets();

}  // namespace quorv::delivery::metricencoding
