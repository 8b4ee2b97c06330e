#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/proto/buffer.h"

// A tiny writer of io.prometheus.client messages for tests: fields go out in the order they are added, so tests
// can also build odd and malformed messages.
namespace quorv::textparse::testing {

// Field numbers of the exposition schema.
namespace field {
inline constexpr int kFamilyName = 1, kFamilyHelp = 2, kFamilyType = 3, kFamilyMetric = 4, kFamilyUnit = 5;
inline constexpr int kMetricLabel = 1, kMetricGauge = 2, kMetricCounter = 3, kMetricSummary = 4, kMetricUntyped = 5,
                     kMetricTimestampMs = 6, kMetricHistogram = 7;
inline constexpr int kLabelName = 1, kLabelValue = 2;
inline constexpr int kValue = 1;  // Gauge, Counter, Untyped
inline constexpr int kCounterExemplar = 2, kCounterCreated = 3;
inline constexpr int kSummaryCount = 1, kSummarySum = 2, kSummaryQuantile = 3, kSummaryCreated = 4;
inline constexpr int kQuantileQuantile = 1, kQuantileValue = 2;
inline constexpr int kHistCount = 1, kHistSum = 2, kHistBucket = 3, kHistCountFloat = 4, kHistSchema = 5,
                     kHistZeroThreshold = 6, kHistZeroCount = 7, kHistZeroCountFloat = 8, kHistNegSpan = 9,
                     kHistNegDelta = 10, kHistNegCount = 11, kHistPosSpan = 12, kHistPosDelta = 13, kHistPosCount = 14,
                     kHistCreated = 15, kHistExemplars = 16;
inline constexpr int kBucketCount = 1, kBucketUpperBound = 2, kBucketExemplar = 3, kBucketCountFloat = 4;
inline constexpr int kSpanOffset = 1, kSpanLength = 2;
inline constexpr int kExemplarLabel = 1, kExemplarValue = 2, kExemplarTimestamp = 3;
}  // namespace field

class Msg {
 public:
  Msg& Varint(int f, uint64_t v);
  Msg& Zigzag(int f, int64_t v);  // sint32 and sint64
  Msg& Double(int f, double v);
  Msg& Bytes(int f, std::string_view b);
  Msg& Sub(int f, const Msg& m) { return Bytes(f, m.str()); }
  Msg& PackedZigzag(int f, std::initializer_list<int64_t> vs);
  Msg& PackedDouble(int f, std::initializer_list<double> vs);
  // A key with any wire type, and raw bytes: for malformed input.
  Msg& Key(int f, int wire);
  Msg& Raw(std::string_view b);

  std::string str() const { return std::string(buf_.View()); }

 private:
  proto::Buffer buf_;
};

// The message prefixed with its length, as a delimited body holds it.
std::string Delimited(const Msg& m);

// Shorthands.
Msg Label(std::string_view name, std::string_view value);
Msg Family(std::string_view name, std::string_view help, int type, std::initializer_list<Msg> metrics);
Msg Span(int32_t offset, uint32_t length);
Msg ClassicBucket(uint64_t cumulative, double upper_bound);
Msg Quantile(double q, double v);

}  // namespace quorv::textparse::testing
