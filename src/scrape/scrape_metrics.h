#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "core/instrument/scope/scope.h"
#include "scrape/outcome.h"

// The scrape engine's own metrics, one set per manager, shared by its pools and loops.
namespace quorv::scrape {

class ScrapeMetrics {
 public:
  virtual ~ScrapeMetrics() = default;
  virtual void IncrOpenMetricsPayloadsParsed() = 0;
  virtual void IncrProtobufPayloadsParsed() = 0;
  virtual void IncrScrapeScheduled(bool success) = 0;
  virtual void IncrTargetAdded() = 0;
  virtual void IncrTargetRemoved() = 0;
  virtual void IncrTextPayloadsParsed() = 0;
  virtual void IncrUnknownPayloadsParsed() = 0;
  virtual void RecordScrapeAttempt(std::chrono::nanoseconds d) = 0;
  virtual void RecordScrapeCompleted(const FlushedScrapeOutcome& outcome, const Error& err) = 0;
};

std::shared_ptr<ScrapeMetrics> NewScrapeMetrics(const instrument::scope::Scope& scope);

// The failure reason a scrape error is counted under ("deadline_exceeded", "http_status_503", ...).
std::string ExtractReasonFromErr(const Error& err);

}  // namespace quorv::scrape
