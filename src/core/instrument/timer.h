#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/instrument/options.h"
#include "core/instrument/scope/metrics.h"
#include "core/instrument/scope/scope.h"

namespace quorv::instrument {

// A timer named name in scope: over the scope's histogram of that name (with the options' buckets) for the
// histogram type, else the scope's timer, sampled when the standard sample rate lies strictly between 0 and 1.
scope::Timer NewTimer(const scope::Scope& scope, std::string_view name, const TimerOptions& options);

// Sampling keeps an event when the top 24 bits of a 32-bit random number are at least the threshold
// 2^24 - floor(rate * 2^24), so a fraction rate of the events is kept. No threshold: no sampling.
std::optional<uint32_t> SampledTimerThreshold(double rate);
inline bool SampledTimerKeeps(uint32_t threshold, uint32_t random) { return (random >> 8) >= threshold; }

// A sampled timer over timer that draws its random numbers from rng (tests choose them).
scope::Timer NewSampledTimer(scope::Timer timer, uint32_t threshold, uint32_t (*rng)());

}  // namespace quorv::instrument
