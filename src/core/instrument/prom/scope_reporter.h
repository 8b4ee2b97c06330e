#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/errors/error.h"
#include "core/instrument/prom/quantile_stream.h"
#include "core/instrument/prom/registry.h"
#include "core/instrument/scope/reporter.h"

// Reports scope metrics into a Prometheus registry: a counter, gauge, summary or histogram vector per name and
// set of tag keys, with the tags as labels. Durations are exported in seconds.
namespace quorv::instrument::prom {

enum class TimerType { kSummary, kHistogram };

struct ReporterOptions {
  std::shared_ptr<Registry> registry;  // required
  TimerType timer_type = TimerType::kSummary;
  std::vector<double> default_histogram_buckets;  // timers of histogram type, and histograms without buckets
  std::vector<Objective> default_summary_objectives;
  // Told about every metric the registry refuses (a bad name, the same name with other tag keys); the metric
  // then records into nothing.
  std::function<void(const Error&)> on_register_error;
};

std::shared_ptr<scope::CachedStatsReporter> NewReporter(ReporterOptions options);

}  // namespace quorv::instrument::prom
