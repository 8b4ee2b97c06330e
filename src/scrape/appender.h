#pragma once

#include <absl/functional/any_invocable.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/errors/error.h"
#include "base/labels/labels.h"
#include "scrape/textparse/histogram/histogram.h"
#include "scrape/textparse/parser.h"

// Where every scraped sample, report sample and staleness marker goes, and the wrappers that enforce a job's
// limits in front of it.
namespace quorv::scrape {

class Target;
struct ScrapeConfig;

using textparse::ExposureFormat;

// What is known of a sample's metric family. The texts are valid for the call they are passed to.
struct Metadata {
  std::string_view Unit;
  std::string_view Help;
  std::string_view Type = "unknown";
  bool IsNativeHistogram = false;
};

using FlushDone = absl::AnyInvocable<void(Error) &&>;

class OptimizedAppender {
 public:
  virtual ~OptimizedAppender() = default;
  // The appender copies what it keeps: lset and md may be reused as soon as the call returns.
  virtual Error Add(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t unix_millis,
                    double v) = 0;
  // Exactly one of h and fh is set. The wrappers may lower the histogram's resolution in place.
  virtual Error AddHistogram(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t unix_millis,
                             histogram::Histogram* h, histogram::FloatHistogram* fh) = 0;
  // Sends what is held, waits for every send of this appender and returns their combined error.
  virtual Error FlushAndWait() = 0;
  // FlushAndWait without the wait: done gets the same result once the sends have finished, on whatever thread
  // ends the last of them, or before the call returns.
  virtual void FlushAsync(FlushDone done) { std::move(done)(FlushAndWait()); }
};

// A new appender for a target of the job; called once per loop.
using AppenderFactoryFn =
    std::function<std::shared_ptr<OptimizedAppender>(const Target& target, const ScrapeConfig& cfg)>;

struct LimitOptions {
  int64_t SampleLimit = 0;                 // non-stale float samples per scrape; 0: no limit
  int64_t NativeHistogramBucketLimit = 0;  // positive plus negative buckets; 0: no limit
  int32_t NativeHistogramMaxSchema = 8;    // finest schema passed on; 8: no limit
};

// The schema that native_histogram_min_bucket_factor allows: floor(-log2(log2(f))) within [-4, 8], with
// f = 1.00271 when it is at most 1.
int32_t MaxSchemaFromBucketFactor(double factor);

// The limits of a job's scrape configuration.
LimitOptions LimitOptionsFromConfig(const ScrapeConfig& cfg);

using NowFn = std::function<std::chrono::system_clock::time_point()>;

// Wraps base in the chain the options ask for; calls go through max schema, bucket limit, sample limit, time
// limit and then base, each wrapper left out when its limit is off (the time limit is always there).
std::shared_ptr<OptimizedAppender> WrapWithLimits(std::shared_ptr<OptimizedAppender> base, const LimitOptions& opts,
                                                  NowFn now);

// A factory whose appenders are base's wrapped as WrapWithLimits does.
AppenderFactoryFn NewLimitedAppenderFactory(AppenderFactoryFn base, LimitOptions opts, NowFn now);

// The staleness marker value: a NaN told apart from every other NaN by its bits.
inline constexpr uint64_t kStaleNaNBits = 0x7ff0000000000002ULL;
double StaleNaN();
bool IsStaleNaN(double v);

// Lowers a histogram's resolution to schema in place; false (nothing changed) for custom-bucket histograms and
// for a schema that is not lower.
bool ReduceResolution(histogram::Histogram& h, int32_t schema);
bool ReduceResolution(histogram::FloatHistogram& h, int32_t schema);

}  // namespace quorv::scrape
