#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/errors/error.h"
#include "base/proto/buffer.h"
#include "prompb/types.pb.h"

// Native histograms and t-digests of the remote-write series, with hand-written codecs.
namespace quorv::wire::prompb {

// One run of consecutive buckets.
struct BucketSpan {
  int32_t offset = 0;  // zig-zag on the wire
  uint32_t length = 0;

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const BucketSpan&) const = default;
};

// One point of a native histogram. Integer histograms use the delta sequences, float histograms the counts.
// A chosen alternative of count or zero_count is written even when its value is zero.
struct Histogram {
  struct CountInt {
    uint64_t count_int = 0;
    bool operator==(const CountInt&) const = default;
  };
  struct CountFloat {
    double count_float = 0;
    bool operator==(const CountFloat&) const = default;
  };
  struct ZeroCountInt {
    uint64_t zero_count_int = 0;
    bool operator==(const ZeroCountInt&) const = default;
  };
  struct ZeroCountFloat {
    double zero_count_float = 0;
    bool operator==(const ZeroCountFloat&) const = default;
  };

  std::variant<std::monostate, CountInt, CountFloat> count;
  double sum = 0;
  int32_t schema = 0;
  double zero_threshold = 0;
  std::variant<std::monostate, ZeroCountInt, ZeroCountFloat> zero_count;
  std::vector<BucketSpan> negative_spans;
  std::vector<int64_t> negative_deltas;
  std::vector<double> negative_counts;
  std::vector<BucketSpan> positive_spans;
  std::vector<int64_t> positive_deltas;
  std::vector<double> positive_counts;
  quorvprometheus::Histogram_ResetHint reset_hint{};
  int64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::vector<double> custom_values;

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  // Appends to the sequences; of several count fields the last wins, whichever alternative it is.
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Histogram&) const = default;
};

struct TDigest {
  struct Centroid {
    double mean = 0;
    double weight = 0;

    size_t Size() const;
    size_t MarshalTo(proto::Buffer& out) const;
    Error Unmarshal(std::span<const uint8_t> data);
    bool operator==(const Centroid&) const = default;
  };

  std::vector<Centroid> centroids;
  int64_t timestamp = 0;  // milliseconds since the Unix epoch

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const TDigest&) const = default;
};

}  // namespace quorv::wire::prompb
