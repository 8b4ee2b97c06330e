/*
 * Declares the worker that sits between the line parser and the delivery of metrics. SendBatch
 * passes payloads to the parser, which hands samples back through MaybeAggregateAndAppendSeries,
 * to be merged into the aggregation maps or appended to the current write request. Three locks
 * split the state: the parser's for the maps and the request, one for the count of running sends
 * and one for the loop's stop flag.
 */
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/proto/payload_pool.h"
#include "lines/aggregation.h"
#include "lines/line_parser.h"
#include "lines/processor.h"
#include "lines/series_encoder.h"

namespace quorv::lines {

// The one worker of a line processor: the parser, the aggregation maps, the series encoder and the write request,
// all under the parser's lock; and the loop task and the send tasks.
class Worker final : public SampleSink {
 public:
  // The options have been validated.
  Worker(ProcessorOptions options, ParserConfig cfg, AggregationSettings agg, std::vector<DropRule> rules,
         std::optional<PrefixTable> prefix);
  ~Worker() override;

  void MaybeAggregateAndAppendSeries(LabelEncoder& labels, const LineSample& sample) override;

  void SendBatch(std::span<const metric::Payload> batch) { parser_->Process(batch); }
  Error Start();
  void Close();
  // The caller must not hold mu_: absl::Mutex is not reentrant, so taking it again would deadlock.
  // The same goes for PushPass and AggregateCount.
  void AggregationPass(AggKind kind) ABSL_LOCKS_EXCLUDED(mu_);
  void PushPass() ABSL_LOCKS_EXCLUDED(mu_);
  bool WaitForSends(std::chrono::nanoseconds timeout) ABSL_LOCKS_EXCLUDED(send_mu_);
  std::span<const Processor::Loop> loops() const { return loops_; }
  std::chrono::nanoseconds push_interval() const { return push_interval_; }
  size_t AggregateCount(AggKind kind) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Metrics {
    instrument::scope::Counter sample_success, sample_values_processed, series_processed, sample_dropped,
        write_success, write_error;
  };

  bool MaybeAggregate(std::string_view key, int64_t now_ms, const LineSample& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The flush rule: a series that would take the request past the bound sends what is there first.
  void AppendSeries() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void SendAsync() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Does not require mu_: the bytes and their sample count come as arguments, so the parser can go
  // on filling the next request during a send.
  void SendTask(proto::PayloadBytes copy, int64_t num_samples);
  Error SendMetrics(std::span<const uint8_t> data, int64_t num_samples);
  void RunLoops() ABSL_LOCKS_EXCLUDED(loop_mu_);
  void FinalPasses();
  const AggWindowMetrics* WindowMetrics(AggKind kind) const;

  template <class T, class Send, class Expire>
  void Pass(AggMap<T>& map, std::chrono::nanoseconds interval, const AggWindowMetrics* metrics, Send send,
            Expire expire) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  ProcessorOptions opts_;
  ParserConfig cfg_;
  AggregationSettings agg_;
  std::chrono::nanoseconds push_interval_;
  std::string source_;
  log::Logger logger_;
  log::Logger sampled_logger_;
  instrument::scope::Scope scope_;
  Metrics metrics_;
  std::vector<Processor::Loop> loops_;
  std::array<AggWindowMetrics, 3> window_metrics_;  // counter, gauge and timer loops
  proto::Pool pool_;
  // Members declared below are destroyed before this pool, so no send task may still be running
  // once the body of ~Worker ends.
  std::unique_ptr<delivery::ThreadPoolExecutor> own_executor_;
  delivery::Executor* executor_;

  std::unique_ptr<LineParser> parser_;
  // Bound to a lock that belongs to the parser, so parser_ has to be declared above it and must
  // not be replaced.
  absl::Mutex& mu_;  // the parser's lock: the worker lock
  SeriesEncoder encoder_ ABSL_GUARDED_BY(mu_);
  AggMap<AggCounter> counters_ ABSL_GUARDED_BY(mu_);
  AggMap<AggGauge> gauges_ ABSL_GUARDED_BY(mu_);
  AggMap<AggTimerHistogram> histograms_ ABSL_GUARDED_BY(mu_);
  AggMap<AggTimerTDigest> tdigests_ ABSL_GUARDED_BY(mu_);
  std::string key_ ABSL_GUARDED_BY(mu_);
  std::vector<double> scaled_ ABSL_GUARDED_BY(mu_);
  model::histogram::Histogram hist_buffer_ ABSL_GUARDED_BY(mu_);
  std::vector<Centroid> centroid_buffer_ ABSL_GUARDED_BY(mu_);
  int64_t num_samples_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t num_series_ ABSL_GUARDED_BY(mu_) = 0;

  absl::Mutex send_mu_;
  // Kept under a lock of its own, so waiting for sends does not hold up parsing.
  int64_t sends_in_flight_ ABSL_GUARDED_BY(send_mu_) = 0;

  absl::Mutex loop_mu_;
  bool done_ ABSL_GUARDED_BY(loop_mu_) = false;
  // Neither flag has a guard, so Start and Close must not overlap; WavefrontHandler::Close lets a
  // single caller through to its processor.
  bool started_ = false;
  bool closed_ = false;
  // Has to be joined before destruction, since destroying a joinable std::thread ends the process.
  std::thread loop_thread_;
};

}  // namespace quorv::lines
