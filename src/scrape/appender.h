#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "model/appender.h"

// The wrappers that enforce a job's limits in front of the appender that every scraped sample, report sample
// and staleness marker goes to.
namespace quorv::scrape {

class Target;
struct ScrapeConfig;

// The appender interface and its vocabulary live in model; the engine uses them by their short names.
using model::AppendBatch;
using model::AppendLabelMessage;
using model::DecodeLabelMessage;
using model::EncodedLabel;
using model::EncodedLabels;
using model::ExposureFormat;
using model::FlushDone;
using model::IsStaleNaN;
using model::kStaleNaNBits;
using model::Metadata;
using model::MetricType;
using model::OptimizedAppender;
using model::StaleNaN;
namespace histogram = model::histogram;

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

// Lowers a histogram's resolution to schema in place; false (nothing changed) for custom-bucket histograms and
// for a schema that is not lower.
bool ReduceResolution(histogram::Histogram& h, int32_t schema);
bool ReduceResolution(histogram::FloatHistogram& h, int32_t schema);

}  // namespace quorv::scrape
