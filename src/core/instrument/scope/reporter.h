#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/instrument/scope/buckets.h"

// What a root scope reports into. A reporter allocates one cached metric per name and tag set when a scope first
// asks for it; counters and gauges are then reported at the scope's interval, timers and histograms at once.
namespace quorv::instrument::scope {

using Tags = std::map<std::string, std::string>;

// A quantile a summary reports, within an allowed error of its rank (0.9 within 0.01).
struct Objective {
  double quantile = 0;  // in [0, 1]
  double error = 0;
};

class CachedCounter {
 public:
  virtual ~CachedCounter() = default;
  // The growth since the previous report.
  virtual void ReportCount(int64_t delta) = 0;
};

class CachedGauge {
 public:
  virtual ~CachedGauge() = default;
  virtual void ReportGauge(double value) = 0;
};

class CachedTimer {
 public:
  virtual ~CachedTimer() = default;
  virtual void ReportTimer(Duration interval) = 0;
};

class CachedHistogram {
 public:
  virtual ~CachedHistogram() = default;
  virtual void RecordValue(double value) = 0;
  virtual void RecordDuration(Duration value) = 0;
};

// Allocation may return nullptr when the reporter refuses the metric (it says why through its own error
// handler); the scope then records into nothing.
class CachedStatsReporter {
 public:
  virtual ~CachedStatsReporter() = default;
  virtual std::shared_ptr<CachedCounter> AllocateCounter(const std::string& name, const Tags& tags) = 0;
  virtual std::shared_ptr<CachedGauge> AllocateGauge(const std::string& name, const Tags& tags) = 0;
  virtual std::shared_ptr<CachedTimer> AllocateTimer(const std::string& name, const Tags& tags) = 0;
  virtual std::shared_ptr<CachedHistogram> AllocateHistogram(const std::string& name, const Tags& tags,
                                                             const Buckets& buckets) = 0;
  // A timer that a reporter with summaries keeps as a summary of these quantiles whatever its own timer kind; the
  // others record it as any timer.
  virtual std::shared_ptr<CachedTimer> AllocateSummary(const std::string& name, const Tags& tags,
                                                       const std::vector<Objective>& objectives) {
    (void)objectives;
    return AllocateTimer(name, tags);
  }
  // Called after every report of a root scope.
  virtual void Flush() = 0;
};

}  // namespace quorv::instrument::scope
