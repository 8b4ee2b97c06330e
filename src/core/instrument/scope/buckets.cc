/*
 * Builds bucket bounds from explicit lists or from linear and exponential series, and converts
 * them between plain values and durations. Both kinds end up in one vector of doubles, with a flag
 * telling whether the numbers are nanoseconds; the series builders check their arguments, then go
 * through Values or Durations, which set that flag.
 */
#include "core/instrument/scope/buckets.h"

namespace quorv::instrument::scope {

Buckets Buckets::Values(std::vector<double> values) {
  Buckets b;
  b.values_ = std::move(values);
  return b;
}

Buckets Buckets::Durations(std::vector<Duration> durations) {
  Buckets b;
  b.durations_ = true;
  b.values_.reserve(durations.size());
  for (Duration d : durations) b.values_.push_back(static_cast<double>(d.count()));
  return b;
}

Result<Buckets> Buckets::LinearValues(double start, double width, int count) {
  if (count <= 0) return Fail(errors::New("n needs to be > 0"));
  if (width <= 0) return Fail(errors::New("width needs to be > 0"));
  std::vector<double> v;
  v.reserve(count);
  // Multiplying by i instead of adding up keeps rounding errors from accumulating: start 10, width
  // 5 and count 3 give 10, 15, 20.
  for (int i = 0; i < count; ++i) v.push_back(start + width * i);
  return Values(std::move(v));
}

Result<Buckets> Buckets::ExponentialValues(double start, double factor, int count) {
  if (count <= 0) return Fail(errors::New("n needs to be > 0"));
  if (start <= 0) return Fail(errors::New("start needs to be > 0"));
  // A factor of 1 or less would give bounds that do not grow.
  if (factor <= 1) return Fail(errors::New("factor needs to be > 1"));
  std::vector<double> v;
  v.reserve(count);
  double cur = start;
  for (int i = 0; i < count; ++i, cur *= factor) v.push_back(cur);
  return Values(std::move(v));
}

Result<Buckets> Buckets::LinearDurations(Duration start, Duration width, int count) {
  if (count <= 0) return Fail(errors::New("n needs to be > 0"));
  if (width <= Duration::zero()) return Fail(errors::New("width needs to be > 0"));
  std::vector<Duration> v;
  v.reserve(count);
  for (int i = 0; i < count; ++i) v.push_back(start + width * i);
  return Durations(std::move(v));
}

Result<Buckets> Buckets::ExponentialDurations(Duration start, double factor, int count) {
  if (count <= 0) return Fail(errors::New("n needs to be > 0"));
  if (start <= Duration::zero()) return Fail(errors::New("start needs to be > 0"));
  if (factor <= 1) return Fail(errors::New("factor needs to be > 1"));
  std::vector<Duration> v;
  v.reserve(count);
  // The running bound stays a double and only the stored copy is cut to whole nanoseconds, so
  // fractions carry over: start 3 and factor 1.5 give 3, 4, 6, 10, from 3, 4.5, 6.75, 10.125.
  double cur = static_cast<double>(start.count());
  for (int i = 0; i < count; ++i, cur *= factor) v.push_back(Duration(static_cast<int64_t>(cur)));
  return Durations(std::move(v));
}

std::vector<double> Buckets::AsValues() const {
  if (!durations_) return values_;
  std::vector<double> out;
  out.reserve(values_.size());
  for (double ns : values_) out.push_back(ns / 1e9);
  return out;
}

std::vector<Duration> Buckets::AsDurations() const {
  std::vector<Duration> out;
  out.reserve(values_.size());
  // Plain values are read as seconds, the reverse of AsValues: 0.25 becomes 250000000 ns.
  // Fractions of a nanosecond are cut off.
  for (double v : values_) out.push_back(Duration(static_cast<int64_t>(durations_ ? v : v * 1e9)));
  return out;
}

}  // namespace quorv::instrument::scope
