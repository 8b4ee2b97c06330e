/*
 * Decides per entry whether a repeated message is still written. Check picks a counter by level
 * and message hash, IncCheckReset numbers the entry within the counter's window, and survivors go
 * on to the wrapped core's own Check. Time is taken from the entry, so a logger's clock also
 * drives the windows.
 */
#include "core/log/sampler.h"

#include <string_view>

namespace quorv::log {
namespace {

uint32_t Fnv32a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

Result<void> SamplerOptions::Validate() const {
  if (tick <= std::chrono::nanoseconds::zero()) return Fail(errors::Plain("sampling tick must be positive"));
  return {};
}

Result<std::shared_ptr<SamplerCore>> SamplerCore::New(std::shared_ptr<Core> core, SamplerOptions options) {
  if (!core) return Fail(errors::Plain("core is required"));
  if (auto r = options.Validate(); !r) return Fail(r.error());
  return std::shared_ptr<SamplerCore>(new SamplerCore(std::move(core), options));
}

SamplerCore::SamplerCore(std::shared_ptr<Core> core, SamplerOptions options)
    : core_(std::move(core)),
      options_(options),
      counters_(std::make_unique<Counter[]>(static_cast<size_t>(kLevels) * kCountersPerLevel)) {}

uint64_t SamplerCore::IncCheckReset(Counter& c, int64_t now) {
  int64_t reset_after = c.reset_at.load(std::memory_order_acquire);
  // reset_at starts at 0, so the first entry with a time after 1970 opens a window.
  if (reset_after > now) return c.count.fetch_add(1, std::memory_order_relaxed) + 1;
  c.count.store(1, std::memory_order_relaxed);
  if (!c.reset_at.compare_exchange_strong(reset_after, now + options_.tick.count(), std::memory_order_acq_rel)) {
    // Another thread started the new window at the same time and also set the count to 1: count this one.
    return c.count.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return 1;
}

bool SamplerCore::Check(const Entry& entry) {
  // Tested before counting, so entries below the level use up nothing.
  if (!core_->Enabled(entry.level)) return false;
  int li = static_cast<int>(entry.level) - static_cast<int>(Level::kDebug);
  if (li < 0) li = 0;
  if (li >= kLevels) li = kLevels - 1;
  Counter& c = counters_[static_cast<size_t>(li) * kCountersPerLevel + Fnv32a(entry.message) % kCountersPerLevel];
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(entry.time.time_since_epoch()).count();
  uint64_t n = IncCheckReset(c, now);
  // With first and thereafter at 100, n = 101 leaves 1 and is dropped, n = 200 leaves 0 and
  // passes. Zero is tested before the modulo, which would divide by it.
  if (n > options_.first && (options_.thereafter == 0 || (n - options_.first) % options_.thereafter != 0)) {
    return false;
  }
  return core_->Check(entry);
}

Logger WithLowSampling(const Logger& logger) {
  if (!logger.core()) return logger;
  SamplerOptions options;
  options.tick = std::chrono::seconds(10);
  options.first = 1;
  options.thereafter = 100;
  auto core = SamplerCore::New(logger.core(), options);
  // New fails only on a null core or a tick that is not positive; neither can occur here.
  return logger.WithCore(std::move(*core));
}

}  // namespace quorv::log
