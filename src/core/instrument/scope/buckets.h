#pragma once

#include <chrono>
#include <vector>

#include "base/errors/error.h"

// Histogram bucket bounds: plain values or durations. A bound is the inclusive upper edge of its bucket; values
// above the last bound fall into the implicit +Inf bucket.
namespace quorv::instrument::scope {

using Duration = std::chrono::nanoseconds;

class Buckets {
 public:
  Buckets() = default;
  static Buckets Values(std::vector<double> values);
  static Buckets Durations(std::vector<Duration> durations);

  // count bounds: start, start + width, ...
  static Result<Buckets> LinearValues(double start, double width, int count);
  // count bounds: start, start * factor, ...
  static Result<Buckets> ExponentialValues(double start, double factor, int count);
  static Result<Buckets> LinearDurations(Duration start, Duration width, int count);
  static Result<Buckets> ExponentialDurations(Duration start, double factor, int count);

  bool IsDurations() const { return durations_; }
  bool Empty() const { return values_.empty(); }
  size_t Size() const { return values_.size(); }
  // The bounds as values; duration bounds in seconds.
  std::vector<double> AsValues() const;
  std::vector<Duration> AsDurations() const;

 private:
  bool durations_ = false;
  std::vector<double> values_;  // durations are held in nanoseconds
};

}  // namespace quorv::instrument::scope
