#pragma once

#include <chrono>
#include <memory>

#include "core/instrument/metrics_config.h"
#include "core/instrument/reporter.h"
#include "core/instrument/scope/scope.h"

namespace quorv::instrument {

// Runtime figures on the sub-scope "runtime" of scope: the gauges "num-threads" (threads of the process) and
// "usable-cpus" (processors it may run on); at the levels "detailed" and "runtime" also the heap figures of the
// allocator under "runtime" "memory" ("allocated", "heap", "heapidle", "heapinuse", and "stack" from the
// kernel). The levels "moderate" and "detailed" add a process reporter on scope. Figures the platform does not
// have (garbage-collection statistics, cumulative allocation counts) are not exported.
std::unique_ptr<Reporter> NewExtendedMetricsReporter(const scope::Scope& scope, std::chrono::nanoseconds interval,
                                                     ExtendedMetricsType level);

// NewExtendedMetricsReporter, started.
Result<std::unique_ptr<Reporter>> StartReportingExtendedMetrics(const scope::Scope& scope,
                                                                std::chrono::nanoseconds interval,
                                                                ExtendedMetricsType level);

// On the sub-scope "process" of scope: the gauge "num-fds" (open descriptors), or one more "num-fd-errors" when
// they cannot be counted.
std::unique_ptr<Reporter> NewProcessReporter(const scope::Scope& scope, std::chrono::nanoseconds interval);

}  // namespace quorv::instrument
