/*
 * Turns parsed line samples into write requests and sends them to the gateway. Processor is a thin
 * front for Worker, which is also the sink its LineParser delivers samples to and which shares the
 * parser's mutex as mu_; that mutex covers the aggregation maps, the encoder and the running
 * counts. A sample without a timestamp may be folded into a map, while others are encoded straight
 * into the current request. One loop thread turns the maps into series and pushes partly filled
 * requests, and an executor compresses and sends them. Close writes out what is left, then waits
 * for the sends.
 */
#include "lines/processor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/labels/compact.h"
#include "base/metric/source.h"
#include "core/instrument/base_scope.h"
#include "core/log/sampler.h"
#include "core/os/thread_name.h"
#include "delivery/appender/forwarder.h"
#include "delivery/appender/send.h"
#include "lines/worker.h"

namespace quorv::lines {
namespace {

using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

// Used just when the options bring no executor.
constexpr size_t kSendThreads = 2;
// Room for the framing of a series (its tag and length) when the flush rule measures it.
constexpr size_t kFramingRoom = 8;

// The maps hash with absl's own string view, which is not std::string_view in this build.
absl::string_view Key(std::string_view k) { return absl::string_view(k.data(), k.size()); }

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Rounds down where a cast would round toward zero; the two differ before 1970, where -1.5 ms
// becomes -2.
int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Has to pass before anything else in New: the code after it dereferences parser_config, logger
// and scope and calls now without looking again.
Error ValidateOptions(const ProcessorOptions& o) {
  if (!o.metrics_client) return errors::New("gateway client not set");
  if (!o.logger) return errors::New("logger not provided");
  if (!o.scope) return errors::New("metrics scope not provided");
  if (!o.now) return errors::New("time source not set");
  if (o.parser_config == nullptr) return errors::New("parser configuration is not set");
  if (!o.encoder) return errors::New("encoder is not set");
  return {};
}

std::optional<uint8_t> DogStatsDModeField(const ParserConfig& cfg) {
  if (cfg.type != ParserType::kDogStatsD) return std::nullopt;
  // ON for the two sanitising modes, OFF for the legacy one.
  return cfg.dogstatsd_sanitize_mode.value == config::DogStatsDSanitizeMode::kLegacy ? 2 : 1;
}

}  // namespace

// ---- Processor ----

Result<std::unique_ptr<Processor>> Processor::New(ProcessorOptions options) {
  if (Error err = ValidateOptions(options)) return Fail(errors::Propagate(err));
  // A private copy, which later moves into the worker, so the caller's configuration object need
  // not outlive this call.
  ParserConfig cfg = *options.parser_config;
  auto agg = ResolveAggregation(cfg.type, options.aggregation);
  if (!agg) return Fail(errors::Propagate(agg.error()));
  std::optional<PrefixTable> prefix;
  if (!options.prefix.empty()) {
    auto table = GeneratePrefixTypes(options.prefix, cfg.type);
    if (!table) return Fail(errors::Propagate(table.error()));
    prefix = std::move(*table);
  }
  auto rules = GenerateDropRules(options.drop_rules);
  if (!rules) return Fail(errors::Propagate(rules.error()));
  auto worker =
      std::make_unique<Worker>(std::move(options), std::move(cfg), *agg, std::move(*rules), std::move(prefix));
  return std::unique_ptr<Processor>(new Processor(std::move(worker)));
}

Processor::Processor(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}
// Closing twice is harmless, as Worker::Close returns at once the second time.
Processor::~Processor() { Close(); }

void Processor::SendBatch(std::span<const metric::Payload> batch) { worker_->SendBatch(batch); }

// Wraps the data as a batch of one. The returned error is always empty, so a caller learns nothing
// here about lines that were refused.
Error Processor::Send(std::string_view data) {
  metric::Payload p{data, {}};
  worker_->SendBatch(std::span<const metric::Payload>(&p, 1));
  return {};
}

Error Processor::Start() { return worker_->Start(); }
void Processor::Close() { worker_->Close(); }
void Processor::AggregationPass(AggKind kind) { worker_->AggregationPass(kind); }
void Processor::PushPass() { worker_->PushPass(); }
bool Processor::WaitForSends(nanoseconds timeout) { return worker_->WaitForSends(timeout); }
std::span<const Processor::Loop> Processor::AggregationLoops() const { return worker_->loops(); }
nanoseconds Processor::PushInterval() const { return worker_->push_interval(); }
size_t Processor::AggregateCount(AggKind kind) const { return worker_->AggregateCount(kind); }

// ---- Worker ----

namespace {

// The parser receives cfg and sink as plain pointers. Both lead into the Worker that owns the
// parser, so they stay valid for as long as it does.
LineParserOptions ParserOptions(const ProcessorOptions& o, const ParserConfig* cfg, SampleSink* sink,
                                const instrument::scope::Scope& scope, const log::Logger& sampled,
                                std::vector<DropRule> rules, std::optional<PrefixTable> prefix) {
  LineParserOptions p;
  p.config = cfg;
  p.sink = sink;
  p.scope = instrument::NewBaseScope(scope);
  p.sampled_logger = sampled;
  p.now = o.now;
  p.drop_rules = std::move(rules);
  p.prefix = std::move(prefix);
  p.prefix_str = PrefixString(o.prefix);
  for (const auto& [k, v] : o.labels) p.constant_labels.emplace_back(k, v);
  p.augmenter = o.augmenter;
  p.wavefront_histogram_buckets = o.histogram_buckets;
  return p;
}

}  // namespace

// The initializers build on one another: logger_ reads cfg_, metrics_ reads scope_, parser_ takes
// the address of cfg_, and mu_ refers to the mutex inside parser_. Members are initialized in the
// order of their declaration, so moving one in the class can make another read it too early. A
// push interval that is absent, zero or negative becomes the default.
Worker::Worker(ProcessorOptions options, ParserConfig cfg, AggregationSettings agg, std::vector<DropRule> rules,
               std::optional<PrefixTable> prefix)
    : opts_(std::move(options)),
      cfg_(std::move(cfg)),
      agg_(agg),
      push_interval_(opts_.push_interval && *opts_.push_interval > nanoseconds(0) ? *opts_.push_interval
                                                                                  : kDefaultPushInterval),
      source_(opts_.source),
      logger_(opts_.logger->With(
          {log::String("processor", "graphite"), log::String("parser", ParserTypeString(cfg_.type))})),
      sampled_logger_(log::WithLowSampling(logger_)),
      scope_(opts_.scope->SubScope("graphite_processor")),
      metrics_{scope_.Counter("sample_success"),
               scope_.Counter("sample_values_processed"),
               scope_.Counter("series_processed"),
               scope_.Counter("sample_dropped"),
               scope_.SubScope("gateway_write").Tagged({{"result_type", "success"}}).Counter("result"),
               scope_.SubScope("gateway_write").Tagged({{"result_type", "error"}}).Counter("result")},
      executor_(opts_.send_executor),
      parser_(std::make_unique<LineParser>(
          ParserOptions(opts_, &cfg_, this, scope_, sampled_logger_, std::move(rules), std::move(prefix)))),
      mu_(parser_->mutex()),
      encoder_(SourceNumber(source_), DogStatsDModeField(cfg_)) {
  // Counted from the options, because the generated rules have already been moved into the parser.
  const size_t num_rules = opts_.drop_rules.size();
  scope_.Gauge("active_drop_rules").Update(static_cast<double>(num_rules));
  logger_.Info("starting up with drop rules", {log::Int("count", static_cast<int64_t>(num_rules))});
  if (executor_ == nullptr) {
    // Linux keeps 15 bytes of a thread name; 8 from the source plus "-send" make 13, so the suffix
    // survives.
    own_executor_ = std::make_unique<delivery::ThreadPoolExecutor>(delivery::ThreadPoolExecutor::Options{
        .threads = kSendThreads, .name = std::string(source_.empty() ? "lines" : source_).substr(0, 8) + "-send"});
    executor_ = own_executor_.get();
  }
  const instrument::scope::Scope ext = opts_.extended_scope ? *opts_.extended_scope : instrument::scope::Scope();
  using T = config::GraphiteTimerAggType;
  if (agg_.counters) {
    loops_.push_back({AggKind::kCounter, agg_.counter_interval});
    window_metrics_[0] = AggWindowMetrics(ext, "float", agg_.counter_interval);
  }
  if (agg_.gauges) {
    loops_.push_back({AggKind::kGauge, agg_.gauge_interval});
    window_metrics_[1] = AggWindowMetrics(ext, "float", agg_.gauge_interval);
  }
  // The two timer forms exclude each other and share the third metrics slot. With another timer
  // type no loop starts, and MaybeAggregate leaves timers to be written one by one.
  if (agg_.timers && (agg_.timer_type.value == T::kHistogram || agg_.timer_type.value == T::kTDigest)) {
    loops_.push_back({agg_.timer_type.value == T::kHistogram ? AggKind::kTimerHistogram : AggKind::kTimerTDigest,
                      agg_.timer_interval});
    window_metrics_[2] = AggWindowMetrics(ext, "histogram", agg_.timer_interval);
  }
  // Starting the maps at the current time instead of 0 keeps the first pass from finding a rebuild
  // already due.
  const int64_t now_ns = UnixNanos(opts_.now());
  absl::MutexLock l(&mu_);
  counters_.last_reset_nanos = gauges_.last_reset_nanos = histograms_.last_reset_nanos =
      tdigests_.last_reset_nanos = now_ns;
}

// Close gives up waiting after kSendTimeout, so the unbounded wait below is what guarantees that
// no task still holds this pointer. An executor passed in by the caller is left running.
Worker::~Worker() {
  Close();
  // Send tasks use the pool, the client and the counters: none may outlive them.
  WaitForSends(nanoseconds::max());
  if (own_executor_) own_executor_->Stop();
}

// The result is never null; for a kind that is not aggregated it points to a slot the constructor
// left at its default.
const AggWindowMetrics* Worker::WindowMetrics(AggKind kind) const {
  switch (kind) {
    case AggKind::kCounter: return &window_metrics_[0];
    case AggKind::kGauge: return &window_metrics_[1];
    default: return &window_metrics_[2];
  }
}

// Takes one sample from labels to either an aggregate or a series in the current request. The
// caller must hold mu_, since key_, scaled_ and the encoder are reused from sample to sample.
void Worker::MaybeAggregateAndAppendSeries(LabelEncoder& labels, const LineSample& s) {
  mu_.AssertHeld();
  // The source label is added before the key is built, so it is part of the series' identity. If
  // it cannot be added, the sample is dropped and counted.
  if (!source_.empty() && labels.EncodeLabelNoValidateName(metric::MXSourceTag, source_)) {
    metrics_.sample_dropped.Inc();
    return;
  }
  key_.clear();
  labels::AppendCompact(key_, labels.labels().AsPromLabels());
  // Zero means that the line had no time of its own. Just such samples may be aggregated; if
  // aggregation declines, the receipt time is written instead.
  int64_t ts = s.timestamp_ms;
  if (ts == 0) {
    if (MaybeAggregate(key_, s.receipt_time_ms, s)) {
      ++num_samples_;
      return;
    }
    ts = s.receipt_time_ms;
  }
  std::span<const double> values = s.values;
  // A sampled counter stands for count times its value; timers and gauges keep the values they measured.
  if (s.sample_count > 1 && s.mx_type == MXType::kCounter) {
    // Scaled in a buffer of its own because the sample is const: a count of 10 with values 1 and 3
    // writes 10 and 30.
    scaled_.assign(values.begin(), values.end());
    for (double& v : scaled_) v *= static_cast<double>(s.sample_count);
    values = scaled_;
  }
  encoder_.EncodeLabelsAndSamples(key_, s.mx_type, static_cast<uint8_t>(s.metric_type), ts, values);
  AppendSeries();
  // Counted after AppendSeries, which may first send the previous request; that request must not
  // claim this sample.
  ++num_samples_;
}

// Returns true when the sample has been taken into a map and false when the caller must write it
// as a series. The lookup uses a view of the key, so a string is allocated just for a series not
// seen before.
bool Worker::MaybeAggregate(std::string_view key, int64_t now_ms, const LineSample& s) {
  using T = config::GraphiteTimerAggType;
  const auto count = static_cast<double>(s.sample_count);
  switch (s.mx_type) {
    case MXType::kCounter: {
      if (!agg_.counters) return false;
      auto it = counters_.values.find(Key(key));
      if (it == counters_.values.end()) it = counters_.values.try_emplace(std::string(key)).first;
      // A count of 10 with values 1 and 2 adds 30. A sample without values adds nothing but still
      // marks the entry, so the next pass sends its sum.
      for (double v : s.values) it->second.sum += count * v;
      it->second.flags.MarkAsUpdated(now_ms);
      return true;
    }
    case MXType::kGauge: {
      if (!agg_.gauges) return false;
      // Without a value there is nothing to keep; the sample is taken and ignored.
      if (s.values.empty()) return true;
      auto it = gauges_.values.find(Key(key));
      if (it == gauges_.values.end()) it = gauges_.values.try_emplace(std::string(key)).first;
      // The last value of the sample wins, and the sample count plays no part.
      it->second.last = s.values.back();
      it->second.flags.MarkAsUpdated(now_ms);
      return true;
    }
    case MXType::kTimer: {
      if (!agg_.timers) return false;
      if (agg_.timer_type.value == T::kHistogram) {
        auto it = histograms_.values.find(Key(key));
        if (it == histograms_.values.end()) it = histograms_.values.try_emplace(std::string(key)).first;
        AggTimerHistogram& a = it->second;
        a.flags.MarkAsUpdated(now_ms);
        a.histogram.ObserveN(s.sample_count, s.values);
        // Caps the memory of one series by trading precision for fewer buckets. The loop also ends
        // when ReduceResolution reports that it can go no further, even if the cap is still
        // exceeded.
        while (a.histogram.BucketCount() > kTimerHistogramMaxBuckets && a.histogram.ReduceResolution()) {
        }
        return true;
      }
      if (agg_.timer_type.value == T::kTDigest) {
        auto it = tdigests_.values.find(Key(key));
        if (it == tdigests_.values.end()) it = tdigests_.values.try_emplace(std::string(key), agg_.tdigest).first;
        AggTimerTDigest& a = it->second;
        a.flags.MarkAsUpdated(now_ms);
        for (double v : s.values) {
          // A refused value is skipped and the remaining ones are still added; the sample counts
          // as taken either way.
          if (Error err = a.tdigest.AddWeighted(v, count)) {
            sampled_logger_.Debug("unable to add value to t-digest",
                                  {log::Err(err), log::Float("value", v), log::String("metric", key)});
          }
        }
        return true;
      }
      return false;
    }
    default: return false;
  }
}

// Expects the series to have been encoded just before. If it would overfill the request, the
// request is sent first: with a limit of 1000, a length of 980 and a series of 20 give 1008 with
// the framing room. An empty request skips the test, so a series too large by itself is still
// appended and no empty request is sent.
void Worker::AppendSeries() {
  proto::Buffer& req = encoder_.Request();
  if (req.Len() > 0 && req.Len() + encoder_.Series().size() + kFramingRoom > proto::MaxWriteRequestMessage) {
    SendAsync();
  }
  encoder_.AppendSeries();
  ++num_series_;
}

// Hands the current request to the executor and starts an empty one. The sample and series
// counters rise here, at hand-over, whatever becomes of the send; num_samples is saved before the
// reset so that the task can report its outcome.
void Worker::SendAsync() {
  metrics_.sample_success.Inc(num_samples_);
  metrics_.sample_values_processed.Inc(encoder_.value_samples());
  metrics_.series_processed.Inc(num_series_);
  const int64_t num_samples = num_samples_;
  num_samples_ = 0;
  num_series_ = 0;
  encoder_.ResetValueSamples();
  // The task works on a copy, which lets the encoder's buffer be refilled while the send is still
  // running.
  proto::PayloadBytes copy = delivery::appender::CopyToPool(pool_, encoder_.Request().Bytes());
  encoder_.Request().ResetEncode();
  {
    absl::MutexLock l(&send_mu_);
    // Blocks while too many sends are in flight. The callers hold mu_ here, so a slow gateway
    // slows parsing as well. SendTask must therefore never need mu_, or it could not finish and
    // free a slot.
    send_mu_.Await(absl::Condition(
        +[](int64_t* n) { return *n < kMaxSendsInFlight; }, &sends_in_flight_));
    // Raised before Post, so that WaitForSends cannot see zero while a task is about to start.
    ++sends_in_flight_;
  }
  executor_->Post([this, copy = std::move(copy), num_samples]() mutable { SendTask(std::move(copy), num_samples); });
}

void Worker::SendTask(proto::PayloadBytes copy, int64_t num_samples) {
  auto encoded = opts_.encoder->EncodeUsingPool(copy.Value(), pool_);
  // The uncompressed copy goes back to the pool before the network call, not after it.
  pool_.PayloadBytesPoolPut(std::move(copy));
  if (!encoded) {
    logger_.Warn("unable to send metrics", {log::Err(encoded.error()), log::Int("numSamples", num_samples)});
  } else {
    Error err = SendMetrics(encoded->Encoded(), num_samples);
    // Closed after SendMetrics returns, because the payload is a view of these bytes.
    encoded->Close();
    if (err) logger_.Warn("unable to send metrics", {log::Err(err), log::Int("numSamples", num_samples)});
  }
  absl::MutexLock l(&send_mu_);
  // Must stay the last use of the worker and be reached on both paths: once the count is zero, the
  // destructor may go on, and a missed decrement would leave it waiting.
  --sends_in_flight_;
}

// The result counters rise by the number of samples in the payload, not by one per request.
Error Worker::SendMetrics(std::span<const uint8_t> data, int64_t num_samples) {
  // Not tied to Close: a payload written before the stop still gets its full time.
  delivery::Context ctx = delivery::Context().WithTimeout(kSendTimeout);
  delivery::clients::MetricsPayload payload{
      nullptr, delivery::appender::EncodingForCompression(opts_.encoder->CompressionFormat()), data};
  Error err = opts_.metrics_client->Ingest(ctx, payload);
  ctx.Cancel();
  if (err) {
    metrics_.write_error.Inc(num_samples);
    return errors::NoTrace(err);
  }
  metrics_.write_success.Inc(num_samples);
  return {};
}

// Returns false if sends are still running when the timeout ends. The largest duration means no
// limit, and the result is then always true.
bool Worker::WaitForSends(nanoseconds timeout) {
  absl::MutexLock l(&send_mu_);
  auto zero = absl::Condition(+[](int64_t* n) { return *n == 0; }, &sends_in_flight_);
  if (timeout == nanoseconds::max()) {
    send_mu_.Await(zero);
    return true;
  }
  return send_mu_.AwaitWithTimeout(zero, absl::FromChrono(timeout));
}

void Worker::PushPass() {
  absl::MutexLock l(&mu_);
  // With an empty request nothing is sent, and samples that went into aggregates stay in
  // num_samples_ until the next request reports them.
  if (encoder_.Request().Len() > 0) SendAsync();
}

size_t Worker::AggregateCount(AggKind kind) {
  absl::MutexLock l(&mu_);
  switch (kind) {
    case AggKind::kCounter: return counters_.values.size();
    case AggKind::kGauge: return gauges_.values.size();
    case AggKind::kTimerHistogram: return histograms_.values.size();
    case AggKind::kTimerTDigest: return tdigests_.values.size();
  }
  return 0;
}

// Walks one map with mu_ held by the caller. An entry updated since its last reset is sent and
// reset, one idle for longer than inactive_expire_after is expired and erased, and one in between
// stays without being written.
template <class T, class Send, class Expire>
void Worker::Pass(AggMap<T>& map, nanoseconds interval, const AggWindowMetrics* metrics, Send send, Expire expire) {
  const auto now = opts_.now();
  const int64_t now_ns = UnixNanos(now);
  const int64_t now_ms = UnixMillis(now);
  const auto deadline = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  agg_.inactive_expire_after);
  const int64_t deadline_ns = UnixNanos(deadline);
  const int64_t deadline_ms = UnixMillis(deadline);
  const int64_t interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  for (auto it = map.values.begin(); it != map.values.end();) {
    T& agg = it->second;
    // Read before the reset, so that RecordSent describes the window just sent.
    const uint64_t bitmap = agg.flags.update_bitmap;
    if (agg.flags.UpdatedSinceLastReset()) {
      send(it->first, agg, now_ms);
      agg.flags.Reset(now_ms);
      if (metrics != nullptr) metrics->RecordSent(bitmap);
      ++it;
    } else if (agg.flags.last_updated_at < deadline_ms) {
      // The end is dated one interval after the last update, not at the current time. With an
      // expiry of 300000 ms and an interval of 10000, an entry last updated at 100000 is kept at
      // 400000 and expired by a later pass, with the timestamp 110000.
      expire(it->first, agg, agg.flags.last_updated_at + interval_ms);
      // Advances before erasing, since the erase invalidates the iterator to the removed entry.
      map.values.erase(it++);
    } else {
      ++it;
    }
  }
  // Due once a full inactive_expire_after lies between the map's last reset and now.
  if (deadline_ns >= map.last_reset_nanos) map.Rebuild(now_ns);
}

void Worker::AggregationPass(AggKind kind) {
  const AggWindowMetrics* wm = WindowMetrics(kind);
  absl::MutexLock l(&mu_);
  // Built from its bits because the bit pattern is what tells this marker from an ordinary NaN.
  const double stale = std::bit_cast<double>(kStaleNaNBits);
  switch (kind) {
    case AggKind::kCounter:
      Pass(
          counters_, agg_.counter_interval, wm,
          [&](std::string_view key, AggCounter& a, int64_t ts) ABSL_NO_THREAD_SAFETY_ANALYSIS {
            encoder_.EncodeLabelsAndSamples(key, MXType::kCounter, 0, ts, std::span<const double>(&a.sum, 1));
            AppendSeries();
            // Cleared after encoding, which reads a.sum through a span. Each window is thus sent
            // as its own delta: increments of 5 and then 3 go out as 5 and 3, not as 5 and 8.
            a.sum = 0;
          },
          [&](std::string_view key, AggCounter&, int64_t ts) ABSL_NO_THREAD_SAFETY_ANALYSIS {
            encoder_.EncodeLabelsAndSamples(key, MXType::kCounter, 0, ts, std::span<const double>(&stale, 1));
            AppendSeries();
          });
      break;
    case AggKind::kGauge:
      Pass(
          gauges_, agg_.gauge_interval, wm,
          [&](std::string_view key, AggGauge& a, int64_t ts) ABSL_NO_THREAD_SAFETY_ANALYSIS {
            encoder_.EncodeLabelsAndSamples(key, MXType::kGauge, 0, ts, std::span<const double>(&a.last, 1));
            AppendSeries();
            // This 0 is not written by itself: the entry is sent again just after a new sample has
            // set last.
            a.last = 0;
          },
          [&](std::string_view key, AggGauge&, int64_t ts) ABSL_NO_THREAD_SAFETY_ANALYSIS {
            encoder_.EncodeLabelsAndSamples(key, MXType::kGauge, 0, ts, std::span<const double>(&stale, 1));
            AppendSeries();
          });
      break;
    case AggKind::kTimerHistogram:
      Pass(
          histograms_, agg_.timer_interval, wm,
          [&](std::string_view key, AggTimerHistogram& a, int64_t ts) ABSL_NO_THREAD_SAFETY_ANALYSIS {
            a.histogram.ToIntHistogram(hist_buffer_);
            encoder_.EncodeHistogram(key, ts, &hist_buffer_);
            AppendSeries();
            // Returns to the starting schema, so that resolution given up in one busy window comes
            // back in the next.
            a.histogram.Reset(kTimerHistogramSchema);
          },
          [&](std::string_view key, AggTimerHistogram&, int64_t ts) ABSL_NO_THREAD_SAFETY_ANALYSIS {
            // An expired histogram is encoded without data, where counters and gauges write the
            // stale value.
            encoder_.EncodeHistogram(key, ts, nullptr);
            AppendSeries();
          });
      break;
    case AggKind::kTimerTDigest:
      Pass(
          tdigests_, agg_.timer_interval, wm,
          [&](std::string_view key, AggTimerTDigest& a, int64_t ts) ABSL_NO_THREAD_SAFETY_ANALYSIS {
            a.tdigest.CompressAndCopyCentroids(centroid_buffer_);
            encoder_.EncodeTDigest(key, ts, centroid_buffer_);
            AppendSeries();
            a.tdigest.Reset();
          },
          // An idle digest has nothing to mark stale: it is only forgotten.
          [](std::string_view, AggTimerTDigest&, int64_t) {});
      break;
  }
}

Error Worker::Start() {
  // A closed worker cannot be started again and gives the same error as one already running.
  if (started_ || closed_) return errors::New("line processor already started");
  logger_.Info("started graphite processor");
  if (opts_.start_augmentation) {
    // A failure leaves started_ false, so Close will run the final passes itself and will not call
    // stop_augmentation.
    if (Error err = opts_.start_augmentation()) return errors::Propagate(err);
  }
  for (const Processor::Loop& loop : loops_) {
    const char* msg = loop.kind == AggKind::kCounter ? "starting counter aggregation loop"
                      : loop.kind == AggKind::kGauge ? "starting gauge aggregation loop"
                                                     : "starting timer aggregation loop";
    logger_.Info(msg, {log::Duration("interval", loop.interval)});
  }
  started_ = true;
  loop_thread_ = std::thread([this] {
    // Nine bytes plus "-loop" make 14, within the 15 that Linux keeps.
    os::SetThreadName(std::string(source_.empty() ? "lines" : source_).substr(0, 9) + "-loop");
    RunLoops();
  });
  return {};
}

// Serves the push and the aggregation intervals from one thread, sleeping until the earliest is
// due or done_ is set. Passes therefore never overlap, but a long one delays the others.
void Worker::RunLoops() {
  const auto start = SteadyClock::now();
  // The push loop first, then one entry per aggregation loop.
  std::vector<std::pair<SteadyClock::time_point, nanoseconds>> next;
  // Entry 0 is the push, and entry i belongs to loops_[i - 1]; the code below depends on this
  // offset.
  next.emplace_back(start + push_interval_, push_interval_);
  for (const Processor::Loop& loop : loops_) next.emplace_back(start + loop.interval, loop.interval);
  loop_mu_.Lock();
  while (true) {
    auto earliest = std::min_element(next.begin(), next.end())->first;
    const auto wait = earliest - SteadyClock::now();
    if (loop_mu_.AwaitWithTimeout(absl::Condition(&done_), absl::FromChrono(wait))) break;
    // Released during the passes, so that Close can set done_ without waiting for them.
    loop_mu_.Unlock();
    const auto now = SteadyClock::now();
    for (size_t i = 1; i < next.size(); ++i) {
      if (next[i].first > now) continue;
      AggregationPass(loops_[i - 1].kind);
    }
    // Runs after the aggregation passes, so that a push due at the same time carries the series
    // they have just written.
    if (next[0].first <= now) PushPass();
    for (auto& [at, interval] : next) {
      if (at > now) continue;
      at += interval;
      // Ticks missed while a pass ran long are dropped, not caught up.
      if (at <= now) at = now + interval;
    }
    loop_mu_.Lock();
  }
  loop_mu_.Unlock();
  FinalPasses();
}

// Runs once in a worker's life: on the loop thread after it stops, or in Close if no thread was
// started.
void Worker::FinalPasses() {
  // The aggregation loops write their last series first, so that the last push carries them.
  for (const Processor::Loop& loop : loops_) AggregationPass(loop.kind);
  PushPass();
}

void Worker::Close() {
  if (closed_) return;
  closed_ = true;
  logger_.Info("stopped graphite processor");
  if (started_) {
    {
      absl::MutexLock l(&loop_mu_);
      // Set under loop_mu_, because absl checks the waiter's condition again when the mutex is
      // released; that wakes the loop without a separate signal.
      done_ = true;
    }
    if (loop_thread_.joinable()) loop_thread_.join();
  } else {
    FinalPasses();
  }
  // The last passes are over by now, so their sends are already in the count. A timeout is logged
  // and Close returns, leaving the rest to the destructor.
  if (!WaitForSends(kSendTimeout)) {
    logger_.Warn("line processor sends still running at close", {log::Duration("timeout", kSendTimeout)});
  }
  if (started_ && opts_.stop_augmentation) opts_.stop_augmentation();
}

}  // namespace quorv::lines
