#pragma once

#include <absl/functional/any_invocable.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "base/labels/labels.h"
#include "model/encoded_labels.h"
#include "model/histogram/histogram.h"
#include "model/metric_type.h"

// The interface every producer of series (scrape loops, report series, staleness markers) writes to, and what
// travels with each sample.
namespace quorv::model {

// The text format a sample came from, handed to the appender with each sample. Consumers tell only OpenMetrics
// apart.
enum class ExposureFormat : int8_t { kPrometheusText = 0, kOpenMetrics = 1 };

// What is known of a sample's metric family. The texts are valid for the call they are passed to.
struct Metadata {
  std::string_view Unit;
  std::string_view Help;
  MetricType Type = MetricType::kUnknown;
  bool IsNativeHistogram = false;
};

using FlushDone = absl::AnyInvocable<void(Error) &&>;

// Where samples go. Implemented by the delivery appenders and by wrappers that sit in front of them.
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

// The staleness marker value: a NaN told apart from every other NaN by its bits.
inline constexpr uint64_t kStaleNaNBits = 0x7ff0000000000002ULL;
double StaleNaN();
bool IsStaleNaN(double v);

}  // namespace quorv::model
