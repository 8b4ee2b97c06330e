#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/metric/payload.h"
#include "core/config/graphite_config.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "delivery/clients/metrics.h"
#include "delivery/executor.h"
#include "delivery/metricencoding/encoder.h"
#include "lines/line_parser.h"
#include "lines/parser_config.h"
#include "lines/wavefront.h"

// The line processor: the engine behind every StatsD-family, carbon and Wavefront front end. Payloads of raw lines
// are parsed by its one worker into labelled samples; samples without a timestamp of their own are aggregated per
// interval, the others are written at once; series are written by hand into one growing write request, which is
// cut at 786,432 bytes and pushed every push interval, compressed, to the processor's metric client.
namespace quorv::lines {

inline constexpr std::chrono::nanoseconds kDefaultPushInterval = std::chrono::seconds(1);
// How long one send may take, compression and hand-over to the metric client together.
inline constexpr std::chrono::nanoseconds kSendTimeout = std::chrono::seconds(30);
// Send tasks that may be running or queued at once; past it the worker waits for one to end, which holds back the
// intake rather than letting payload copies pile up while the backend is slow.
inline constexpr int64_t kMaxSendsInFlight = 64;

struct ProcessorOptions {
  std::shared_ptr<delivery::clients::Metrics> metrics_client;  // required
  // The dialect settings; required. The processor keeps its own copy.
  const ParserConfig* parser_config = nullptr;
  Clock now;                                           // required: the wall clock of the worker
  std::optional<std::chrono::nanoseconds> push_interval;  // 1 s when absent or not above zero
  std::string prefix;
  std::map<std::string, std::string> labels;  // added to every sample
  // "statsd", "dogstatsd", "tagged_statsd", "carbon" or "wavefront": the "__mx_source__" label and the series'
  // source number. Empty adds no label.
  std::string source;
  // Required; the handlers hand it over tagged with their component.
  std::optional<instrument::scope::Scope> scope;
  // Where the aggregation window metrics go; nowhere when absent.
  std::optional<instrument::scope::Scope> extended_scope;
  std::optional<log::Logger> logger;  // required
  std::vector<config::DropRuleConfiguration> drop_rules;
  std::shared_ptr<delivery::metricencoding::Encoder> encoder;  // required
  config::GraphiteAggregationConfiguration aggregation;
  // Wavefront distribution bucket bounds; the 57 defaults when empty.
  std::vector<double> histogram_buckets;
  // Kubernetes identity of the senders (container fields, pod labels); none resolves without it. It must outlive
  // the processor. When set, start_augmentation runs in Start and stop_augmentation in Close, after the loops.
  ContainerAugmenter* augmenter = nullptr;
  std::function<Error()> start_augmentation;
  std::function<void()> stop_augmentation;
  // Runs the send tasks; the processor's own two threads when absent. It must outlive the processor.
  delivery::Executor* send_executor = nullptr;
};

// The aggregate kinds, each with its own map and loop.
enum class AggKind : uint8_t { kCounter = 0, kGauge = 1, kTimerHistogram = 2, kTimerTDigest = 3 };

class Worker;

// Built, started once, closed once. SendBatch and Send may be called from any task at any time between
// construction and Close; payloads are parsed one at a time under the worker lock.
class Processor final : public metric::Processor {
 public:
  // Validates the options ("gateway client not set", "logger not provided", "metrics scope not provided", "time
  // source not set", "parser configuration is not set", "encoder is not set", the aggregation interval checks,
  // prefix, drop rule and t-digest option errors) and builds a processor that is not yet started.
  static Result<std::unique_ptr<Processor>> New(ProcessorOptions options);
  ~Processor() override;
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Parses every payload before it returns; the caller may reuse the bytes then.
  void SendBatch(std::span<const metric::Payload> batch) override;
  // One payload without a sender address, as SendBatch; never fails.
  Error Send(std::string_view data);

  // Starts the augmentation when configured and the loop task: the push loop and the active aggregation loops.
  Error Start();
  // Stops the loops after their last passes (aggregation first, then the push of what they wrote), waits for the
  // sends in flight (at most the send timeout), then stops the augmentation. Later calls do nothing.
  void Close();

  // The passes the loops run, for callers that drive time themselves (tests, benchmarks): an aggregation pass over
  // one kind's map, and a push of the write request when it holds any series.
  void AggregationPass(AggKind kind);
  void PushPass();
  // Waits until no send task is running or queued; false when some are still running after timeout.
  bool WaitForSends(std::chrono::nanoseconds timeout);

  // The kinds whose loops run, in the order counter, gauge, timer, each with its interval.
  struct Loop {
    AggKind kind;
    std::chrono::nanoseconds interval;
  };
  std::span<const Loop> AggregationLoops() const;
  std::chrono::nanoseconds PushInterval() const;

  // Aggregates held now (taking the worker lock).
  size_t AggregateCount(AggKind kind) const;

 private:
  explicit Processor(std::unique_ptr<Worker> worker);
  void RunLoops();

  std::unique_ptr<Worker> worker_;
};

// The constructor's name in the other subsystems' words.
inline Result<std::unique_ptr<Processor>> NewMetricsProcessor(ProcessorOptions options) {
  return Processor::New(std::move(options));
}

}  // namespace quorv::lines
