/*
 * Builds timers that either record into a histogram or pass a random share of events to a scope's
 * timer. NewTimer picks the kind from the options; the sample rate is turned into an integer
 * threshold once, so each event costs one random number and one comparison.
 */
#include "core/instrument/timer.h"

#include <cmath>
#include <random>

namespace quorv::instrument {
namespace {

// Must match the 24 bits that SampledTimerKeeps leaves after its shift by 8.
constexpr uint32_t kSampleRange = 1u << 24;

// A fast generator per thread, seeded once from the system.
uint32_t FastRandom() {
  // Setting the lowest bit keeps the state from being zero, from which the shifts and xors would
  // never get away.
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32 | rd()) | 1;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
}

class HistogramTimer final : public scope::TimerImpl {
 public:
  explicit HistogramTimer(scope::Histogram h) : h_(std::move(h)) {}
  void Record(scope::Duration d) const override { h_.RecordDuration(d); }

 private:
  scope::Histogram h_;
};

class SampledTimer final : public scope::TimerImpl {
 public:
  SampledTimer(scope::Timer timer, uint32_t threshold, uint32_t (*rng)())
      : timer_(std::move(timer)), threshold_(threshold), rng_(rng) {}

  void Record(scope::Duration d) const override {
    if (SampledTimerKeeps(threshold_, rng_())) timer_.Record(d);
  }
  // The choice is made at the start, so a dropped event does not even read the clock. A kept
  // stopwatch reports to the inner timer directly; going through Record would sample it a second
  // time.
  scope::Stopwatch Start() const override {
    if (!SampledTimerKeeps(threshold_, rng_())) return scope::Stopwatch();
    return scope::Stopwatch(scope::Clock::now(), timer_.impl());
  }

 private:
  scope::Timer timer_;
  uint32_t threshold_;
  uint32_t (*rng_)();
};

}  // namespace

std::optional<uint32_t> SampledTimerThreshold(double rate) {
  // Written as a negation so that NaN, which fails both comparisons, also gives no threshold.
  if (!(rate > 0 && rate < 1)) return std::nullopt;
  // A rate of 0.25 keeps 4194304 of 16777216 values, giving the threshold 12582912. A rate below
  // 2^-24 rounds down to 0 kept, and the threshold 2^24 is then out of reach of any 24-bit number.
  double r = std::floor(rate * kSampleRange);
  uint32_t kept = r >= kSampleRange ? kSampleRange : static_cast<uint32_t>(r);
  return kSampleRange - kept;
}

scope::Timer NewSampledTimer(scope::Timer timer, uint32_t threshold, uint32_t (*rng)()) {
  return scope::Timer(std::make_shared<SampledTimer>(std::move(timer), threshold, rng));
}

scope::Timer NewTimer(const scope::Scope& scope, std::string_view name, const TimerOptions& options) {
  if (options.type == TimerOptions::TimerType::kHistogram) {
    return scope::Timer(std::make_shared<HistogramTimer>(scope.Histogram(name, options.histogram_buckets)));
  }
  scope::Timer timer = scope.Timer(name);
  if (auto threshold = SampledTimerThreshold(options.standard_sample_rate)) {
    return NewSampledTimer(std::move(timer), *threshold, FastRandom);
  }
  return timer;
}

}  // namespace quorv::instrument
