#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/errors/error.h"

// The process's runtime statistics as the debug pages show them.
namespace quorv::endpoints::debug {

// Counts per bucket; the boundaries are one more than the counts.
struct StatHistogram {
  std::vector<uint64_t> counts;
  std::vector<double> buckets;
};

// A statistic whose value is of no known kind.
struct BadStatKind {};

struct RuntimeStat {
  std::string name;  // a path with a unit: "/process/cpu/user:seconds"
  std::variant<uint64_t, double, StatHistogram, BadStatKind> value;
};

// What the process offers now: CPU time, threads, memory, descriptors and the allocator's heap.
std::vector<RuntimeStat> ReadRuntimeStats();

// {"runtime_stats":[{"name":...,"value":...},...]} without blanks: integers as they are, floats in their shortest
// exact form or, when not finite, as the strings "NaN", "+Inf" and "-Inf"; a histogram as a list of
// {"lower","upper","count"}; a histogram of the wrong shape or a value of no known kind as "value":null,
// "invalid":true.
std::string RuntimeStatsJSON(const std::vector<RuntimeStat>& stats);

}  // namespace quorv::endpoints::debug
