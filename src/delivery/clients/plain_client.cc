/*
 * Pushes metric payloads to the metrics ingester and turns each outcome into metrics and, on
 * failure, a log line and possibly records in the retry buffer. The blocking and the asynchronous
 * entry points share two steps: Start counts the bytes and issues one call for the whole list, and
 * Finish does the bookkeeping and passes the call's error on. Finish reads the payloads again to
 * buffer them, so their bytes must stay valid until it has run. The error counters are made on
 * demand in a map shared by concurrent calls under errors_mu_.
 */
#include "delivery/clients/plain_client.h"

#include <grpcpp/support/status.h>

#include <future>
#include <optional>
#include <random>
#include <vector>

#include "base/proto/buffer.h"
#include "core/log/sampler.h"
#include "delivery/grpc/client_options.h"

namespace quorv::delivery::clients {
namespace {

using std::chrono::seconds;

constexpr int kForcedFailureCode = ::grpc::StatusCode::INVALID_ARGUMENT;
constexpr int kUnknownCode = ::grpc::StatusCode::UNKNOWN;
constexpr int kResourceExhaustedCode = ::grpc::StatusCode::RESOURCE_EXHAUSTED;

instrument::scope::Buckets LatencyBuckets() {
  using D = instrument::scope::Duration;
  // Bounds are written in milliseconds as doubles and cast to the scope's own duration type.
  auto ms = [](double v) { return std::chrono::duration_cast<D>(std::chrono::duration<double, std::milli>(v)); };
  return instrument::scope::Buckets::Durations({ms(1),      ms(5),      ms(10),    ms(25),    ms(50),    ms(75),
                                                ms(100),    ms(250),    ms(500),   ms(750),   ms(1000),  ms(2500),
                                                ms(5000),   ms(7500),   ms(10000), ms(25000), ms(50000), ms(75000),
                                                ms(100000), ms(250000), ms(500000)});
}

// Uniform in [0, 99]; one generator per thread, so concurrent calls never contend for it.
int64_t Draw0To99() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, 99)(gen);
}

// Both variants are built once and shared as constants, so attaching the destination to a call
// copies a pointer, not the metadata.
std::shared_ptr<const Context::OutgoingMetadata> DestinationMetadata(bool meta) {
  static const auto kMeta = std::make_shared<const Context::OutgoingMetadata>(
      Context::OutgoingMetadata{{"quorvant-collector-destination", "meta"}});
  static const auto kTenant = std::make_shared<const Context::OutgoingMetadata>(
      Context::OutgoingMetadata{{"quorvant-collector-destination", "tenant"}});
  return meta ? kMeta : kTenant;
}

// Saturated rather than wrapped for a time-to-live beyond what nanoseconds hold.
std::chrono::nanoseconds TTLFromSeconds(uint64_t secs) {
  // The largest whole number of seconds that fits: 9223372036, about 292 years. A greater value
  // gives the maximum; multiplied out, it would overflow the signed count.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  return secs > kMax ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(seconds(secs));
}

}  // namespace

// Other codes, RESOURCE_EXHAUSTED among them, are not retried: such a push is counted and its
// error returned, but nothing is buffered.
bool IsRetryableCode(int code) {
  return code == ::grpc::StatusCode::DEADLINE_EXCEEDED || code == ::grpc::StatusCode::ABORTED ||
         code == ::grpc::StatusCode::UNAVAILABLE;
}

// Looks at the root cause, so wrapping an error with more context does not change its class. A
// root that carries no status counts as Unknown, which is not retryable.
int InnermostStatusCode(const Error& err) {
  Error root = errors::RootCause(err);
  if (auto* s = dynamic_cast<const errors::StatusNode*>(root.node())) return s->code();
  return kUnknownCode;
}

// Both ends of the percentage are allowed: 0 and 100 pass, -1 and 101 fail.
Error MetricsClientOptions::Validate() const {
  if (!logger) return errors::New("logger not set");
  if (!scope) return errors::New("metrics scope not set");
  if (internal_only_failure_percentage < 0 || internal_only_failure_percentage > 100) {
    return errors::New("failure percentage must be [0, 100]");
  }
  return {};
}

Result<std::shared_ptr<PlainMetricsClient>> PlainMetricsClient::New(MetricsClientOptions options) {
  // Must come before the construction, since the constructor dereferences logger and scope
  // unconditionally.
  if (Error err = options.Validate()) return Fail(errors::Propagate(std::move(err)));
  std::shared_ptr<PlainMetricsClient> c(new PlainMetricsClient(std::move(options)));
  c->logger_.Info(c->retries_enabled_ ? "retry buffering enabled" : "retry buffering disabled");
  return c;
}

Result<std::shared_ptr<PlainMetricsClient>> NewClient(MetricsClientOptions options) {
  return PlainMetricsClient::New(std::move(options));
}

// Retries need both a config that does not disable them and a buffer to write to. The test for the
// buffer reads the member, as the option has been moved from by then, so retry_buffer_ must stay
// declared before retries_enabled_: members are initialized in the order of their declaration.
PlainMetricsClient::PlainMetricsClient(MetricsClientOptions o)
    : metrics_ingester_client_(std::move(o.metrics_ingester_client)),
      logger_(*o.logger),
      sampled_logger_(o.sampled_logger ? *o.sampled_logger : log::WithLowSampling(*o.logger)),
      retry_buffer_(std::move(o.retry_buffer)),
      ttl_(TTLFromSeconds(o.retry_config.ttl_in_seconds)),
      retries_enabled_(!o.retry_config.disabled && retry_buffer_ != nullptr),
      for_meta_destination_(o.for_meta_destination),
      internal_only_failure_percentage_(o.internal_only_failure_percentage),
      destination_md_(DestinationMetadata(o.for_meta_destination)),
      parent_scope_(*o.scope) {
  push_success_ = parent_scope_.Counter("gateway_push.success");
  push_rate_limited_ = parent_scope_.Counter("gateway_push.rate_limit_exceeded");
  push_latency_ = parent_scope_.Histogram("gateway_push.client_latency", LatencyBuckets());
  legacy_latency_ = parent_scope_.Timer("gateway_push.latency");
  push_bytes_ = parent_scope_.Counter("gateway_push.bytes");
  // Reported as 0 from the start, so that a rate of rate-limited pushes has a series before the first one.
  MaybeInitCounter({grpc::CodeName(::grpc::StatusCode::RESOURCE_EXHAUSTED).data(), false});
}

// Treats the payload as a list of one without copying it; the blocking call below returns before
// the reference can expire.
Error PlainMetricsClient::Ingest(const Context& ctx, const MetricsPayload& payload) {
  return IngestWithDeadline(ctx, std::chrono::system_clock::now(), ttl_, std::span(&payload, 1));
}

Error PlainMetricsClient::IngestWithDeadline(const core::Context& ctx,
                                             std::chrono::system_clock::time_point first_send_time,
                                             std::chrono::nanoseconds ttl,
                                             std::span<const retry::ReplayPayload> payloads) {
  // Only the views are copied, not the metadata or data they point to. The list may be local
  // because the overload called below blocks until it is done with it.
  std::vector<MetricsPayload> list;
  list.reserve(payloads.size());
  for (const auto& p : payloads) {
    list.push_back(MetricsPayload{.metadata = p.metadata, .encoding = p.encoding, .data = p.data});
  }
  return IngestWithDeadline(ctx, first_send_time, ttl, std::span<const MetricsPayload>(list));
}

Error PlainMetricsClient::IngestWithDeadline(const Context& ctx, std::chrono::system_clock::time_point first_send_time,
                                             std::chrono::nanoseconds ttl, std::span<const MetricsPayload> payloads) {
  if (payloads.empty()) return {};
  // The caller's thread waits for the end of the call and does the bookkeeping itself, so that nothing but the
  // hand-over of the result runs on gRPC's thread.
  std::promise<Error> ended;
  std::future<Error> result = ended.get_future();
  size_t payload_size = 0;
  for (const auto& p : payloads) payload_size += p.data.size();
  auto started = std::chrono::steady_clock::now();
  // The promise may be captured by reference because result.get() below keeps this frame alive
  // until it is set. Start may also set it before returning, when it fails without a call; get()
  // then returns at once.
  Start(ctx, payloads, [&ended](Error err) mutable { ended.set_value(std::move(err)); });
  return Finish(result.get(), first_send_time, ttl, payloads, payload_size, started);
}

// The payload span is captured, not copied, so the array and the bytes behind it must live until
// done is called, and so must this client and finish_on. Without an executor, Finish and done run
// on whichever thread ends the call. That is the caller's own, before this method returns, when
// Start fails without making a call.
void PlainMetricsClient::IngestWithDeadlineAsync(const Context& ctx,
                                                 std::chrono::system_clock::time_point first_send_time,
                                                 std::chrono::nanoseconds ttl, std::span<const MetricsPayload> payloads,
                                                 Executor* finish_on, Done done) {
  // No call is made for an empty list, so done runs right here, even when an executor was given,
  // and no metric is touched.
  if (payloads.empty()) {
    std::move(done)(Error{});
    return;
  }
  size_t payload_size = 0;
  for (const auto& p : payloads) payload_size += p.data.size();
  auto started = std::chrono::steady_clock::now();
  Start(ctx, payloads,
        [this, first_send_time, ttl, payloads, payload_size, started, finish_on,
         done = std::move(done)](Error err) mutable {
          auto finish = [this, err = std::move(err), first_send_time, ttl, payloads, payload_size, started,
                         done = std::move(done)]() mutable {
            Error out = Finish(std::move(err), first_send_time, ttl, payloads, payload_size, started);
            std::move(done)(std::move(out));
          };
          // Moves the bookkeeping, including writes to the retry buffer, off the thread that
          // delivered the result.
          if (finish_on != nullptr) {
            finish_on->Post(std::move(finish));
          } else {
            finish();
          }
        });
}

// Runs finish once, either here on an early failure or from the ingester's callback. Bytes are
// counted before the outcome is known, so failed pushes are part of gateway_push.bytes.
void PlainMetricsClient::Start(const Context& ctx, std::span<const MetricsPayload> payloads,
                               absl::AnyInvocable<void(Error) &&> finish) {
  size_t payload_size = 0;
  for (const auto& p : payloads) payload_size += p.data.size();
  if (payload_size > 0) push_bytes_.Inc(static_cast<int64_t>(payload_size));
  if (ShouldForceFailure()) {
    std::move(finish)(grpc::StatusError(::grpc::Status(static_cast<::grpc::StatusCode>(kForcedFailureCode),
                                                       "batch selected for failure path testing")));
    return;
  }
  // A missing ingester is reported as a failed call rather than dereferenced. FAILED_PRECONDITION
  // is not retryable, so these payloads are not buffered.
  if (!metrics_ingester_client_) {
    std::move(finish)(grpc::StatusError(
        ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "the metric client has no metrics ingester")));
    return;
  }
  metrics_ingester_client_->Ingest(
      ctx.WithOutgoingMetadata(destination_md_), payloads,
      [finish = std::move(finish)](Error err) mutable { std::move(finish)(std::move(err)); });
}

// Runs once for each push that Start was given. Latency is recorded for failures too, early ones
// included, and the error is returned even when the payloads were buffered, so an error does not
// mean that the data is lost.
Error PlainMetricsClient::Finish(Error err, std::chrono::system_clock::time_point first_send_time,
                                 std::chrono::nanoseconds ttl, std::span<const MetricsPayload> payloads,
                                 size_t payload_size, std::chrono::steady_clock::time_point started) {
  auto elapsed = std::chrono::duration_cast<instrument::scope::Duration>(std::chrono::steady_clock::now() - started);
  push_latency_.RecordDuration(elapsed);
  legacy_latency_.Record(elapsed);
  if (!err) {
    push_success_.Inc();
    return {};
  }
  int code = InnermostStatusCode(err);
  bool retryable = retries_enabled_ && IsRetryableCode(code);
  std::string reason(grpc::CodeName(static_cast<::grpc::StatusCode>(code)));
  sampled_logger_.Info("failed to push metrics",
                       {log::Err(err), log::String("grpcCode", reason), log::Uint("payloadSize", payload_size),
                        log::Bool("willRetry", retryable)});
  IncrementPushError(reason, retryable);
  // Counted on top of the error counter above: a rate-limited push adds one to both.
  if (code == kResourceExhaustedCode) push_rate_limited_.Inc();
  if (retryable) {
    // A ttl of 0 means that the caller set none, and the client's own applies. first_send_time is
    // kept as given, so a replay that fails again does not start a new lifetime.
    std::chrono::nanoseconds record_ttl = ttl.count() != 0 ? ttl : ttl_;
    // The record borrows the metadata's wire bytes until Write returns: one buffer serves the whole list.
    proto::Buffer metadata_bytes;
    for (const auto& p : payloads) {
      // Stays unset for a payload without metadata, which keeps that apart from metadata that
      // encodes to no bytes.
      std::optional<std::span<const uint8_t>> metadata;
      if (p.metadata != nullptr) {
        // Overwrites the bytes of the payload before, so each record must be written before the
        // loop goes on.
        metadata_bytes.ResetEncode();
        p.metadata->MarshalTo(metadata_bytes);
        metadata = metadata_bytes.Bytes();
      }
      retry::BufferRecord record =
          retry::NewBufferRecord(first_send_time, record_ttl, p.encoding, p.data, for_meta_destination_, metadata);
      // A failed write is logged and the loop continues: one payload that cannot be buffered does
      // not cost the rest of the list their retry.
      if (Error werr = retry_buffer_->Write(record)) {
        logger_.Info("error while trying to buffer failed write", {log::Err(werr)});
      }
    }
  }
  return err;
}

bool PlainMetricsClient::ShouldForceFailure() const {
  // Without retries, or at 0 percent, the answer is no and no random number is drawn.
  if (!retries_enabled_ || internal_only_failure_percentage_ <= 0) return false;
  return Draw0To99() <= internal_only_failure_percentage_;
}

void PlainMetricsClient::IncrementPushError(const std::string& reason, bool retryable) {
  MaybeInitCounter({reason, retryable}).Inc();
}

// Finds or makes the counter of one reason and retryable pair. The common case takes the shared
// lock only, so concurrent failures do not wait for each other. The counter is returned by value,
// and callers increment it with no lock held.
instrument::scope::Counter PlainMetricsClient::MaybeInitCounter(const ErrCounterKey& key) {
  {
    absl::ReaderMutexLock l(&errors_mu_);
    if (auto it = push_errors_.find(key); it != push_errors_.end()) return it->second;
  }
  absl::MutexLock l(&errors_mu_);
  // Looked up again because another thread may have added the key between the release of the
  // reader lock and this one; without it, a second counter would be made for the same tags.
  if (auto it = push_errors_.find(key); it != push_errors_.end()) return it->second;
  auto counter = parent_scope_.Tagged({{"reason", key.reason}, {"retryable_error", key.retryable ? "true" : "false"}})
                     .Counter("gateway_push.errors");
  push_errors_.emplace(key, counter);
  return counter;
}

}  // namespace quorv::delivery::clients
