#pragma once

#include <absl/functional/any_invocable.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// One label as the series writers put it on the wire: the Label message of a remote-write series, as series field
// 1 (0A len, then 0A len name 12 len value), with views of its name and value inside it.
struct EncodedLabel {
  std::string_view name;
  std::string_view value;
  std::string_view message;
};

// Appends the Label message of the pair to out, as EncodedLabel describes it.
void AppendLabelMessage(std::string& out, std::string_view name, std::string_view value);
// The name and value views of a message that AppendLabelMessage wrote.
EncodedLabel DecodeLabelMessage(std::string_view message);

// The labels of a series kept by the scrape loop's series cache: indexes into a table of Label messages, in label
// order. Walking it yields EncodedLabel values; the table and the indexes belong to the cache.
class EncodedLabels {
 public:
  class iterator {
   public:
    using value_type = EncodedLabel;
    iterator(const uint32_t* at, const std::string_view* table) : at_(at), table_(table) {}
    EncodedLabel operator*() const { return DecodeLabelMessage(table_[*at_]); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    const uint32_t* at_;
    const std::string_view* table_;
  };

  EncodedLabels() = default;
  EncodedLabels(std::span<const uint32_t> ids, const std::string_view* table, bool plain)
      : ids_(ids), table_(table), plain_(plain) {}

  // Every name and value is below 128 bytes and no name but __name__ begins with two underscores: the messages
  // can be written one after the other, without looking into them.
  bool Plain() const { return plain_; }
  template <class F>
  void ForEachMessage(F&& f) const {
    for (uint32_t id : ids_) f(table_[id]);
  }

  iterator begin() const { return {ids_.data(), table_}; }
  iterator end() const { return {ids_.data() + ids_.size(), table_}; }
  size_t Len() const { return ids_.size(); }
  // The value of the label with that name, or the empty text.
  std::string_view Get(std::string_view name) const;
  // Replaces out's pairs with views of these labels (out borrows the table's texts).
  void ToLabels(labels::Labels& out) const;

 private:
  std::span<const uint32_t> ids_;
  const std::string_view* table_ = nullptr;
  bool plain_ = false;
};

class OptimizedAppender {
 public:
  virtual ~OptimizedAppender() = default;
  // The appender copies what it keeps: lset and md may be reused as soon as the call returns.
  virtual Error Add(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t unix_millis,
                    double v) = 0;
  // Add for a series whose labels come from the series cache, already in wire form. An appender that writes
  // series may copy the messages as they are; this default passes the labels on to Add.
  virtual Error AddEncoded(ExposureFormat exp, const Metadata& md, const EncodedLabels& lset, int64_t unix_millis,
                           double v);
  // Exactly one of h and fh is set. The wrappers may lower the histogram's resolution in place.
  virtual Error AddHistogram(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t unix_millis,
                             histogram::Histogram* h, histogram::FloatHistogram* fh) = 0;
  // Sends what is held, waits for every send of this appender and returns their combined error.
  virtual Error FlushAndWait() = 0;
  // FlushAndWait without the wait: done gets the same result once the sends have finished, on whatever thread
  // ends the last of them, or before the call returns.
  virtual void FlushAsync(FlushDone done) { std::move(done)(FlushAndWait()); }
  // Bracket a run of adds that one caller makes on one thread, awaiting nothing in between, so that an appender
  // that locks for every add may lock once for the run. Nothing but adds may be called inside the run.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
  // Ends the sends this appender has running at once, for a stop that must not wait on a receiver that does not
  // answer: their flushes get the cancel error, and so do later ones. A request shared with other appenders ends
  // for all of them.
  virtual void CancelSends() {}
};

// BeginBatch and EndBatch around a scope.
class AppendBatch {
 public:
  explicit AppendBatch(OptimizedAppender& a) : a_(a) { a_.BeginBatch(); }
  ~AppendBatch() { a_.EndBatch(); }
  AppendBatch(const AppendBatch&) = delete;
  AppendBatch& operator=(const AppendBatch&) = delete;

 private:
  OptimizedAppender& a_;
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
