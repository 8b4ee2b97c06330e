/*
 * Enforces a job's limits by stacking wrappers around an appender, each holding the next one and
 * handing on the adds it accepts. WrapWithLimits builds the stack from the inside out, so a
 * histogram is first made coarser and then refused if it cannot be made small enough, while float
 * samples are counted and checked for time. The time and sample wrappers keep state from one flush
 * to the next without a lock, so a scrape has to end in a flush before the next one begins. The
 * functions after the wrappers do the bucket merging they rely on.
 */
#include "scrape/appender.h"

#include <bit>
#include <cmath>

#include "scrape/errors.h"
#include "scrape/scrape_config.h"

namespace quorv::scrape {
namespace {

constexpr auto kMaxTimeInFuture = std::chrono::minutes(10);
constexpr int32_t kCustomBucketsSchema = -53;

// Refuses float samples stamped more than kMaxTimeInFuture ahead of the clock. The clock is read
// at the first float add after a flush and the result kept, so a whole scrape is held to the same
// bound.
class TimeLimitAppender final : public OptimizedAppender {
 public:
  TimeLimitAppender(std::shared_ptr<OptimizedAppender> base, NowFn now)
      : base_(std::move(base)), now_(std::move(now)) {}

  Error Add(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t, double v) override {
    if (!max_time_) {
      max_time_ =
          std::chrono::duration_cast<std::chrono::milliseconds>((now_() + kMaxTimeInFuture).time_since_epoch()).count();
    }
    // In milliseconds, like t; a sample exactly at the bound still passes.
    if (t > *max_time_) return ErrOutOfBounds();
    return base_->Add(exp, md, lset, t, v);
  }
  Error AddEncoded(ExposureFormat exp, const Metadata& md, const EncodedLabels& lset, int64_t t, double v) override {
    if (!max_time_) {
      max_time_ =
          std::chrono::duration_cast<std::chrono::milliseconds>((now_() + kMaxTimeInFuture).time_since_epoch()).count();
    }
    if (t > *max_time_) return ErrOutOfBounds();
    return base_->AddEncoded(exp, md, lset, t, v);
  }
  Error AddHistogram(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t,
                     histogram::Histogram* h, histogram::FloatHistogram* fh) override {
    return base_->AddHistogram(exp, md, lset, t, h, fh);
  }
  Error FlushAndWait() override {
    max_time_.reset();
    return base_->FlushAndWait();
  }
  void FlushAsync(FlushDone done) override {
    max_time_.reset();
    base_->FlushAsync(std::move(done));
  }
  // Passed on so that a base that locks once per run can still do so behind the wrappers.
  void BeginBatch() override { base_->BeginBatch(); }
  void EndBatch() override { base_->EndBatch(); }

 private:
  std::shared_ptr<OptimizedAppender> base_;
  NowFn now_;
  std::optional<int64_t> max_time_;
};

// Counts float samples up to the limit. Refused samples are counted too, so after the first
// refusal further ones fail until a flush: with a limit of 3, the fourth and later adds return the
// error.
class LimitAppender final : public OptimizedAppender {
 public:
  LimitAppender(std::shared_ptr<OptimizedAppender> base, int64_t limit) : base_(std::move(base)), limit_(limit) {}

  Error Add(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t, double v) override {
    // Staleness markers are not counted, so series can still be marked as ended after the limit is
    // reached.
    if (!IsStaleNaN(v)) {
      ++i_;
      if (i_ > limit_) return ErrSampleLimit();
    }
    return base_->Add(exp, md, lset, t, v);
  }
  // Repeats the check because the call goes straight to the base's AddEncoded and does not pass
  // through Add above. Both share i_, so a scrape may mix the two.
  Error AddEncoded(ExposureFormat exp, const Metadata& md, const EncodedLabels& lset, int64_t t, double v) override {
    if (!IsStaleNaN(v)) {
      ++i_;
      if (i_ > limit_) return ErrSampleLimit();
    }
    return base_->AddEncoded(exp, md, lset, t, v);
  }
  Error AddHistogram(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t,
                     histogram::Histogram* h, histogram::FloatHistogram* fh) override {
    return base_->AddHistogram(exp, md, lset, t, h, fh);
  }
  Error FlushAndWait() override {
    i_ = 0;
    return base_->FlushAndWait();
  }
  void FlushAsync(FlushDone done) override {
    // Reset before the flush is passed on: done may run before FlushAsync returns, and adds made
    // from it must start at 0.
    i_ = 0;
    base_->FlushAsync(std::move(done));
  }
  void BeginBatch() override { base_->BeginBatch(); }
  void EndBatch() override { base_->EndBatch(); }

 private:
  std::shared_ptr<OptimizedAppender> base_;
  int64_t limit_;
  int64_t i_ = 0;
};

template <class H>
size_t BucketCount(const H& h) {
  return h.positive_buckets.size() + h.negative_buckets.size();
}

// Bounds the stored buckets of a histogram by making it coarser, one schema at a time. Float
// samples pass through untouched.
class BucketLimitAppender final : public OptimizedAppender {
 public:
  BucketLimitAppender(std::shared_ptr<OptimizedAppender> base, int64_t limit) : base_(std::move(base)), limit_(limit) {}

  Error Add(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t, double v) override {
    return base_->Add(exp, md, lset, t, v);
  }
  Error AddEncoded(ExposureFormat exp, const Metadata& md, const EncodedLabels& lset, int64_t t, double v) override {
    return base_->AddEncoded(exp, md, lset, t, v);
  }
  Error AddHistogram(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t,
                     histogram::Histogram* h, histogram::FloatHistogram* fh) override {
    if (h != nullptr) {
      if (Error err = Limit(*h)) return err;
    }
    if (fh != nullptr) {
      if (Error err = Limit(*fh)) return err;
    }
    return errors::Propagate(base_->AddHistogram(exp, md, lset, t, h, fh));
  }
  Error FlushAndWait() override { return base_->FlushAndWait(); }
  void FlushAsync(FlushDone done) override { base_->FlushAsync(std::move(done)); }
  void BeginBatch() override { base_->BeginBatch(); }
  void EndBatch() override { base_->EndBatch(); }

 private:
  template <class H>
  Error Limit(H& h) {
    // With a limit of 2 and schema 1, buckets at indexes 1 to 4 become indexes 1 and 2 at schema
    // 0, and the loop ends.
    while (static_cast<int64_t>(BucketCount(h)) > limit_) {
      // The coarsest schema, so there is nothing left to merge. The caller's histogram keeps the
      // reductions already made.
      if (h.schema == -4) return ErrBucketLimit();
      if (!ReduceResolution(h, h.schema - 1)) break;
    }
    return {};
  }

  std::shared_ptr<OptimizedAppender> base_;
  int64_t limit_;
};

class MaxSchemaAppender final : public OptimizedAppender {
 public:
  MaxSchemaAppender(std::shared_ptr<OptimizedAppender> base, int32_t max_schema)
      : base_(std::move(base)), max_schema_(max_schema) {}

  Error Add(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t, double v) override {
    return base_->Add(exp, md, lset, t, v);
  }
  Error AddEncoded(ExposureFormat exp, const Metadata& md, const EncodedLabels& lset, int64_t t, double v) override {
    return base_->AddEncoded(exp, md, lset, t, v);
  }
  Error AddHistogram(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t,
                     histogram::Histogram* h, histogram::FloatHistogram* fh) override {
    // Custom-bucket histograms are left alone here: their schema, -53, is below the -4 that
    // MaxSchemaFromBucketFactor returns at the least.
    if (h != nullptr && h->schema > max_schema_) ReduceResolution(*h, max_schema_);
    if (fh != nullptr && fh->schema > max_schema_) ReduceResolution(*fh, max_schema_);
    return errors::Propagate(base_->AddHistogram(exp, md, lset, t, h, fh));
  }
  Error FlushAndWait() override { return base_->FlushAndWait(); }
  void FlushAsync(FlushDone done) override { base_->FlushAsync(std::move(done)); }
  void BeginBatch() override { base_->BeginBatch(); }
  void EndBatch() override { base_->EndBatch(); }

 private:
  std::shared_ptr<OptimizedAppender> base_;
  int32_t max_schema_;
};

// Merges the buckets of one side into the coarser schema. Integer histograms carry deltas, which are summed as
// absolute counts and turned back into deltas.
template <class T>
void ReduceSide(std::vector<histogram::Span>& spans, std::vector<T>& buckets, int32_t from, int32_t to, bool deltas) {
  std::vector<histogram::Span> out_spans;
  std::vector<T> out_buckets;
  out_spans.reserve(spans.size());
  out_buckets.reserve(buckets.size());
  int32_t idx = 0;
  int32_t last_target = 0;
  T prev = 0;
  size_t k = 0;
  for (const auto& span : spans) {
    // A span's offset is the gap after the previous span, or the start index for the first one.
    // idx already stands one past the last bucket, so adding the offset gives the next bucket's
    // index.
    idx += span.offset;
    // The check on k stops spans that claim more buckets than the vector holds from reading past
    // its end.
    for (uint32_t j = 0; j < span.length && k < buckets.size(); ++j, ++k, ++idx) {
      const T abs = deltas ? prev + buckets[k] : buckets[k];
      prev = abs;
      // A bucket's index names its upper bound, hence the shift by one on both sides. One schema
      // down, indexes 3 and 4 both become 2, and -1 and 0 both become 0, as the right shift rounds
      // down for negative numbers.
      const int32_t target = ((idx - 1) >> (from - to)) + 1;
      // Comes first because last_target means nothing yet: its initial 0 could equal the target
      // while there is no bucket to add to. The first offset is the index itself.
      if (out_buckets.empty()) {
        out_spans.push_back({target, 1});
        out_buckets.push_back(abs);
      } else if (target == last_target) {
        out_buckets.back() += abs;
      } else if (target == last_target + 1) {
        // Input spans whose gap vanishes in the coarser schema are joined into one here.
        ++out_spans.back().length;
        out_buckets.push_back(abs);
      } else {
        // From target 2 to target 5 the offset is 2, for the empty buckets 3 and 4.
        out_spans.push_back({target - last_target - 1, 1});
        out_buckets.push_back(abs);
      }
      last_target = target;
    }
  }
  // Deltas 1, 1, 1, 1 at indexes 1 to 4 are the counts 1, 2, 3, 4; one schema down they merge to 3
  // and 7, written back as 3 and 4.
  if (deltas) {
    T before = 0;
    for (auto& b : out_buckets) {
      const T abs = b;
      b = abs - before;
      before = abs;
    }
  }
  spans = std::move(out_spans);
  buckets = std::move(out_buckets);
}

template <class H>
bool Reduce(H& h, int32_t schema, bool deltas) {
  // Custom bounds do not follow the index rule the merge relies on, and a finer schema would make
  // the shift count negative.
  if (h.schema == kCustomBucketsSchema || schema >= h.schema) return false;
  ReduceSide(h.positive_spans, h.positive_buckets, h.schema, schema, deltas);
  ReduceSide(h.negative_spans, h.negative_buckets, h.schema, schema, deltas);
  // Set only after both sides are merged, since each call reads the old schema from h.
  h.schema = schema;
  return true;
}

}  // namespace

bool ReduceResolution(histogram::Histogram& h, int32_t schema) { return Reduce(h, schema, true); }
bool ReduceResolution(histogram::FloatHistogram& h, int32_t schema) { return Reduce(h, schema, false); }

int32_t MaxSchemaFromBucketFactor(double factor) {
  // At 1 the inner logarithm is 0 and the outer one infinite, and below 1 the result is not a
  // number. The replacement yields 8, so a factor of 0 means no limit.
  if (factor <= 1) factor = 1.00271;
  // A factor of 1.1 gives floor(2.86) = 2: buckets grow by about 1.19 at schema 2, but only by
  // 1.09 at schema 3, which is less than the factor asks for.
  const double s = std::floor(-std::log2(std::log2(factor)));
  if (s < -4) return -4;
  if (s > 8) return 8;
  return static_cast<int32_t>(s);
}

LimitOptions LimitOptionsFromConfig(const ScrapeConfig& cfg) {
  return LimitOptions{.SampleLimit = cfg.sample_limit,
                      .NativeHistogramBucketLimit = cfg.native_histogram_bucket_limit,
                      .NativeHistogramMaxSchema = MaxSchemaFromBucketFactor(cfg.native_histogram_min_bucket_factor)};
}

std::shared_ptr<OptimizedAppender> WrapWithLimits(std::shared_ptr<OptimizedAppender> base, const LimitOptions& opts,
                                                  NowFn now) {
  // The wrapper made last is called first. As the time check sits innermost, a sample refused for
  // its time has already been counted against the sample limit.
  std::shared_ptr<OptimizedAppender> app = std::make_shared<TimeLimitAppender>(std::move(base), std::move(now));
  if (opts.SampleLimit > 0) app = std::make_shared<LimitAppender>(std::move(app), opts.SampleLimit);
  if (opts.NativeHistogramBucketLimit > 0) {
    app = std::make_shared<BucketLimitAppender>(std::move(app), opts.NativeHistogramBucketLimit);
  }
  if (opts.NativeHistogramMaxSchema < 8) {
    app = std::make_shared<MaxSchemaAppender>(std::move(app), opts.NativeHistogramMaxSchema);
  }
  return app;
}

AppenderFactoryFn NewLimitedAppenderFactory(AppenderFactoryFn base, LimitOptions opts, NowFn now) {
  // Each call builds new wrappers, so loops do not share a sample count or a time bound.
  return [base = std::move(base), opts, now = std::move(now)](const Target& t, const ScrapeConfig& cfg) {
    return WrapWithLimits(base(t, cfg), opts, now);
  };
}

}  // namespace quorv::scrape
