#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/errors/error.h"

// What one pass of a scrape fetched, took and passed on, and why it failed.
namespace quorv::scrape {

struct ScrapeOutcome {
  int64_t Scraped = 0;
  int64_t RelabelDropped = 0;
  int64_t DuplicateDropped = 0;
  // For the last outcome of a scrape these also count the staleness markers attempted and taken.
  int64_t AppendAttempt = 0;
  int64_t AppendSuccess = 0;
  std::chrono::system_clock::time_point Timestamp{};
  std::chrono::nanoseconds Duration{0};
  std::string Health;    // "up" or "down"
  std::string Protocol;  // "text" or "proto"
  std::string ContentType;
  std::string ContentEncoding;
  int64_t BodySize = 0;  // after decompression
  int HTTPStatusCode = 0;
  std::string BodySample;  // the first 1,024 bytes after decompression
  quorv::Error Error;
};

inline constexpr size_t kBodySampleSize = 1024;

// An outcome once the scrape's flush has ended: FlushedSeries is 0 when the flush failed, else AppendSuccess.
// It refers to the outcome, which outlives it: a scrape reports each of its outcomes without copying one.
struct FlushedScrapeOutcome {
  const ScrapeOutcome& outcome;
  int64_t FlushedSeries = 0;
};

}  // namespace quorv::scrape
