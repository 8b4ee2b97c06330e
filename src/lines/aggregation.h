#pragma once

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/graphite_config.h"
#include "core/instrument/scope/scope.h"
#include "lines/exp_histogram.h"
#include "lines/parser_config.h"
#include "lines/tdigest.h"

// Interval aggregation of line samples: per series key one aggregate of each kind (counter sum, last gauge, timer
// histogram or t-digest), each with the minute windows in which it received samples.
namespace quorv::lines {

// The schema timer histograms start at, and the bucket count above which they lose resolution.
inline constexpr int32_t kTimerHistogramSchema = 5;
inline constexpr int kTimerHistogramMaxBuckets = 160;
// The update windows: twelve of 5 s in each wall-clock minute.
inline constexpr std::chrono::nanoseconds kUpdateWindow = std::chrono::seconds(5);
inline constexpr int kUpdateWindows = 12;

// The window of a time in Unix milliseconds: (ms mod 60,000) div 5,000.
int UpdateWindow(int64_t unix_ms);

// When an aggregate last changed and in which windows of the minute it received samples since its last send.
struct AggUpdateFlags {
  int64_t last_updated_at = 0;  // Unix ms of the last sample, then of the last send
  uint64_t update_bitmap = 0;

  void MarkAsUpdated(int64_t unix_ms) {
    last_updated_at = unix_ms;
    update_bitmap |= uint64_t{1} << UpdateWindow(unix_ms);
  }
  void Reset(int64_t unix_ms) {
    last_updated_at = unix_ms;
    update_bitmap = 0;
  }
  bool UpdatedSinceLastReset() const { return update_bitmap != 0; }
};

struct AggCounter {
  AggUpdateFlags flags;
  double sum = 0;
};

struct AggGauge {
  AggUpdateFlags flags;
  double last = 0;
};

struct AggTimerHistogram {
  AggUpdateFlags flags;
  ExpHistogram histogram{kTimerHistogramSchema};
};

struct AggTimerTDigest {
  explicit AggTimerTDigest(const TDigestOptions& options) : tdigest(options) {}
  AggUpdateFlags flags;
  TDigest tdigest;
};

// One kind's aggregates by packed series key. The map is rebuilt now and then so that the room of expired
// entries is given back.
template <class T>
struct AggMap {
  absl::flat_hash_map<std::string, T> values;
  int64_t last_reset_nanos = 0;

  // Moves every entry into a map sized for what is left.
  void Rebuild(int64_t now_nanos) {
    absl::flat_hash_map<std::string, T> fresh;
    fresh.reserve(values.size());
    for (auto it = values.begin(); it != values.end();) fresh.insert(values.extract(it++));
    values.swap(fresh);
    last_reset_nanos = now_nanos;
  }
};

// The settings of a worker's aggregation, resolved from its section and dialect.
struct AggregationSettings {
  bool counters = false;
  bool gauges = false;
  bool timers = false;
  config::GraphiteTimerAggType timer_type;
  TDigestOptions tdigest;
  std::chrono::nanoseconds counter_interval{0};
  std::chrono::nanoseconds gauge_interval{0};
  std::chrono::nanoseconds timer_interval{0};
  std::chrono::nanoseconds inactive_expire_after{0};
};

// Checks the kinds' intervals against the common one and resolves the rest: which kinds aggregate, the timer
// type (histogram for StatsD and DogStatsD when unset, always for tagged StatsD), the t-digest options (their
// errors when the type is "tdigest"), the intervals and the expiry.
Result<AggregationSettings> ResolveAggregation(ParserType dialect, const config::GraphiteAggregationConfiguration& c);

// How often the aggregates of one loop were updated within an interval: per window a counter of the aggregates
// updated in it, and a histogram of the update resolution (60 s / windows updated) of every aggregate sent.
class AggWindowMetrics {
 public:
  AggWindowMetrics() = default;
  // datapoint_type: "float" or "histogram".
  AggWindowMetrics(const instrument::scope::Scope& extended, std::string_view datapoint_type,
                   std::chrono::nanoseconds interval);

  // One aggregate sent with the windows of its bitmap.
  void RecordSent(uint64_t bitmap) const;

 private:
  std::vector<instrument::scope::Counter> windows_;
  instrument::scope::Histogram resolution_;
};

}  // namespace quorv::lines
