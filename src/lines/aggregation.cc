/*
 * Turns a worker's aggregation configuration into settings and reports how evenly aggregates were
 * updated within a minute. ResolveAggregation decides which kinds aggregate and at which interval.
 * UpdateWindow maps a sample's time to one of twelve windows, which the update flags keep as bits,
 * and AggWindowMetrics turns such a bitmap into metrics when the aggregate is sent.
 */
#include "lines/aggregation.h"

#include <algorithm>
#include <bit>

#include "base/timeunit/duration_text.h"

namespace quorv::lines {
namespace {

using std::chrono::nanoseconds;

bool StatsDFamily(ParserType t) {
  return t == ParserType::kStatsD || t == ParserType::kDogStatsD || t == ParserType::kTaggedStatsD;
}

Error IntervalMismatch(std::string_view kind, nanoseconds own, nanoseconds global) {
  return errors::Errorf("{} aggregation interval value is different from global aggregation interval: {}, expected to "
                        "match {}",
                        kind, timeunit::DurationText(own), timeunit::DurationText(global));
}

}  // namespace

int UpdateWindow(int64_t unix_ms) {
  int64_t in_minute = unix_ms % 60000;
  // The remainder of a negative time is negative in C++; the shift keeps the window in 0 to 11. So
  // -1 ms becomes 59,999 and window 11, while 62,500 ms leaves 2,500 and window 0.
  if (in_minute < 0) in_minute += 60000;
  return static_cast<int>(in_minute / 5000);
}

Result<AggregationSettings> ResolveAggregation(ParserType dialect, const config::GraphiteAggregationConfiguration& c) {
  const nanoseconds zero{0};
  // A kind's own interval may only repeat the common one. Zero means unset and passes, and without
  // a common interval the kinds may differ.
  if (c.interval > zero) {
    if (c.gauges.interval > zero && c.gauges.interval != c.interval) {
      return Fail(IntervalMismatch("gauge", c.gauges.interval, c.interval));
    }
    if (c.counters.interval > zero && c.counters.interval != c.interval) {
      return Fail(IntervalMismatch("counter", c.counters.interval, c.interval));
    }
    if (c.timers.interval > zero && c.timers.interval != c.interval) {
      return Fail(IntervalMismatch("timer", c.timers.interval, c.interval));
    }
  }
  AggregationSettings s;
  s.timer_type = c.timers.aggregation_type;
  using T = config::GraphiteTimerAggType;
  // Tagged StatsD overrides even an explicit type, so its t-digest options are not checked below.
  if (dialect == ParserType::kTaggedStatsD ||
      (s.timer_type.value == T::kNotSet && (dialect == ParserType::kStatsD || dialect == ParserType::kDogStatsD))) {
    s.timer_type.value = T::kHistogram;
  }
  if (s.timer_type.value == T::kTDigest) {
    auto params = c.timers.TDigestOptions();
    if (!params) return Fail(errors::Propagate(params.error()));
    s.tdigest =
        TDigestOptions().SetCompression(params->compression).SetPrecision(static_cast<int>(params->precision));
    if (Error err = s.tdigest.Validate()) return Fail(errors::Propagate(err));
  }
  const bool family = StatsDFamily(dialect);
  const bool global = c.interval > zero;
  // The StatsD dialects aggregate without a configured interval; other dialects need the common
  // one or the kind's own. Type kNone turns off timers alone.
  s.counters = family || global || c.counters.interval > zero;
  s.gauges = family || global || c.gauges.interval > zero;
  s.timers = s.timer_type.value != T::kNone && (family || global || c.timers.interval > zero);
  s.counter_interval = c.IntervalOrDefault(c.counters.interval);
  s.gauge_interval = c.IntervalOrDefault(c.gauges.interval);
  s.timer_interval = c.IntervalOrDefault(c.timers.interval);
  s.inactive_expire_after = c.InactiveExpireAfterOrDefault();
  return s;
}

AggWindowMetrics::AggWindowMetrics(const instrument::scope::Scope& extended, std::string_view datapoint_type,
                                   nanoseconds interval) {
  // One window per 5 s of the interval, from 1 to 12: 10 s gives 2, and 2 minutes is capped at 12.
  const int n = static_cast<int>(std::clamp<int64_t>(interval / kUpdateWindow, 1, kUpdateWindows));
  instrument::scope::Scope s = extended.Tagged(
      {{"datapoint_type", std::string(datapoint_type)}, {"aggregation_interval", timeunit::DurationText(interval)}});
  std::vector<instrument::scope::Duration> bounds;
  for (int i = 0; i < n; ++i) {
    windows_.push_back(s.Tagged({{"window_start", timeunit::DurationText(i * kUpdateWindow)},
                                 {"window_end", timeunit::DurationText((i + 1) * kUpdateWindow)}})
                           .Counter("graphite_processor_agg_updates_by_window"));
    bounds.push_back((i + 1) * kUpdateWindow);
  }
  resolution_ = s.Histogram("graphite_processor_aggs_by_update_resolution",
                            instrument::scope::Buckets::Durations(std::move(bounds)));
}

// An empty bitmap records nothing, which also avoids dividing by zero. With twelve windows, bits 0
// and 3 record a resolution of 30 s and count windows 0 and 3.
void AggWindowMetrics::RecordSent(uint64_t bitmap) const {
  const int k = std::popcount(bitmap);
  if (k == 0) return;
  resolution_.RecordDuration(nanoseconds(std::chrono::seconds(60)) / k);
  // b & (b - 1) clears the lowest set bit, so the windows are visited in ascending order.
  for (uint64_t b = bitmap; b != 0; b &= b - 1) {
    const auto i = static_cast<size_t>(std::countr_zero(b));
    if (i >= windows_.size()) break;
    windows_[i].Inc();
  }
}

}  // namespace quorv::lines
