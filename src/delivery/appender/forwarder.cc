/*
 * Delivers compressed payloads to one of two backends and turns each outcome into metrics. Both
 * forwarders read the push timeout at the start of a send and derive a child context from it, so a
 * changed setting applies from the next send on. The gateway path blocks in the client call, while
 * the remote-write path is built around a callback and its blocking form wraps the asynchronous
 * one. Members are set during construction and not reassigned, so concurrent sends share just the
 * client, the provider and the metric handles.
 */
#include "delivery/appender/forwarder.h"

#include "delivery/metricencoding/encoder.h"

namespace quorv::delivery::appender {
namespace {

using instrument::scope::Clock;

// Overrides SendPayload alone, so SendPayloadAsync keeps the inherited form: it blocks the
// caller's thread and runs done there before returning. Asynchronous() accordingly stays false.
class GatewayForwarder final : public Forwarder {
 public:
  GatewayForwarder(std::shared_ptr<clients::Metrics> client,
                   std::shared_ptr<const config::ConfigurationProvider> config_provider,
                   const instrument::Options& opts)
      : client_(std::move(client)),
        config_provider_(std::move(config_provider)),
        success_(opts.MetricsScope().Counter("gateway_write.success")) {}

  Error SendPayload(const Context& parent, int64_t num_series, config::CompressionFormat format,
                    std::span<const uint8_t> payload) override {
    Context ctx = parent.WithTimeout(config_provider_->MetricsPushTimeout());
    clients::MetricsPayload p;
    p.encoding = EncodingForCompression(format);
    // p.data views the caller's bytes, which must stay valid until Ingest returns.
    p.data = payload;
    if (Error err = client_->Ingest(ctx, p)) return errors::Propagate(err);
    // Counts series, not payloads, and is reached after Ingest succeeded, so a failed payload adds
    // nothing.
    success_.Inc(num_series);
    return {};
  }

 private:
  std::shared_ptr<clients::Metrics> client_;
  std::shared_ptr<const config::ConfigurationProvider> config_provider_;
  instrument::scope::Counter success_;
};

// The callbacks of a pending write hold a plain this, so the forwarder must outlive each write it
// has started.
class PromRemoteForwarder final : public Forwarder {
 public:
  PromRemoteForwarder(std::shared_ptr<promremote::Client> client,
                      std::shared_ptr<const config::ConfigurationProvider> config_provider,
                      const instrument::Options& opts, bool use_legacy_proto)
      : client_(std::move(client)), config_provider_(std::move(config_provider)), legacy_(use_legacy_proto) {
    const auto& s = opts.MetricsScope();
    latency_ = s.Timer("prom_remote_push.latency");
    push_success_ = s.Counter("prom_remote_push.success");
    write_success_ = s.Counter("prom_remote_write.success");
    // The three error counters share one name and differ in the "error" tag, so their sum is the
    // number of failed writes.
    bad_request_ = s.Tagged({{"error", "bad_request"}}).Counter("prom_remote_push.errors");
    server_error_ = s.Tagged({{"error", "server_error"}}).Counter("prom_remote_push.errors");
    unknown_error_ = s.Tagged({{"error", "unknown_error"}}).Counter("prom_remote_push.errors");
    retries_ = s.Counter("prom_remote_push.retries");
  }

  Error SendPayload(const Context& parent, int64_t num_series, config::CompressionFormat format,
                    std::span<const uint8_t> payload) override {
    // Capturing by reference works because this frame stays alive until done has delivered the
    // Error that is returned.
    return promremote::AwaitCallback<Error>(
        [&](auto done) { SendPayloadAsync(parent, num_series, format, payload, std::move(done)); });
  }

  // The request, and its retries, wait on the client's own thread.
  bool Asynchronous() const override { return true; }

  void SendPayloadAsync(const Context& parent, int64_t num_series, config::CompressionFormat format,
                        std::span<const uint8_t> payload, SendDone done) override {
    Context ctx = parent.WithTimeout(config_provider_->MetricsPushTimeout());
    // Taken before the encoding check, so a payload refused there is timed as well.
    const auto start = Clock::now();
    // Both ways out of the send go through finish, which records the latency before handing over
    // the result. It is mutable because done is move-only and is consumed by its single call.
    auto finish = [this, start, done = std::move(done)](Error err) mutable {
      latency_.RecordStopwatch(start);
      std::move(done)(std::move(err));
    };
    clients::MetricsEncoding encoding{};
    // A refused format ends here on the caller's thread: done runs before SendPayloadAsync
    // returns, the client is not called and no error counter moves.
    if (Error err = Encoding(format, &encoding)) return finish(std::move(err));
    // finish is moved into the callback, so it must not be used in this function after this call.
    // The client gets the retry counter itself, as retries happen out of sight of this class.
    client_->WriteEncodedAsync(
        ctx, payload, encoding,
        [this, num_series, finish = std::move(finish)](Result<promremote::WriteResult> res) mutable {
          finish(Written(res, num_series));
        },
        retries_);
  }

 private:
  // Leaves *encoding untouched when it returns an error. Legacy mode is tested first because it
  // narrows the formats to snappy; zstd, valid otherwise, is refused there.
  Error Encoding(config::CompressionFormat format, clients::MetricsEncoding* encoding) const {
    if (legacy_) {
      if (format != metricencoding::kCompressionSnappy) {
        return errors::New("must use snappy compression format with legacy proto");
      }
      *encoding = ::metricsingester::LEGACY_PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING;
    } else if (format == metricencoding::kCompressionZSTD) {
      *encoding = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING;
    } else if (format == metricencoding::kCompressionSnappy) {
      *encoding = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING;
    } else {
      return errors::New("unknown compression format");
    }
    return {};
  }

  // Turns the client's final result into counters: one payload adds 1 to push_success_ and
  // num_series to write_success_, or 1 to a single error counter.
  Error Written(const Result<promremote::WriteResult>& res, int64_t num_series) {
    if (!res) {
      // Integer division keeps the status class: 429 / 100 is 4, 503 / 100 is 5. A 302 gives 3 and
      // an error without a status gives 0, both landing in unknown_error.
      switch (promremote::WriteErrorStatus(res.error()).value_or(0) / 100) {
        case 4: bad_request_.Inc(); break;
        case 5: server_error_.Inc(); break;
        default: unknown_error_.Inc(); break;
      }
      return errors::Propagate(res.error());
    }
    write_success_.Inc(num_series);
    push_success_.Inc();
    return {};
  }

  std::shared_ptr<promremote::Client> client_;
  std::shared_ptr<const config::ConfigurationProvider> config_provider_;
  bool legacy_;
  instrument::scope::Timer latency_;
  instrument::scope::Counter push_success_;
  instrument::scope::Counter write_success_;
  instrument::scope::Counter bad_request_;
  instrument::scope::Counter server_error_;
  instrument::scope::Counter unknown_error_;
  instrument::scope::Counter retries_;
};

}  // namespace

// Has no error result: a format other than zstd maps to the snappy encoding, where
// PromRemoteForwarder::Encoding refuses unknown ones.
clients::MetricsEncoding EncodingForCompression(config::CompressionFormat format) {
  return format == metricencoding::kCompressionZSTD
             ? ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING
             : ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING;
}

std::shared_ptr<Forwarder> NewGatewayForwarder(std::shared_ptr<clients::Metrics> client,
                                               std::shared_ptr<const config::ConfigurationProvider> config_provider,
                                               const instrument::Options& opts) {
  return std::make_shared<GatewayForwarder>(std::move(client), std::move(config_provider), opts);
}

std::shared_ptr<Forwarder> NewPromRemoteForwarder(std::shared_ptr<promremote::Client> client,
                                                  std::shared_ptr<const config::ConfigurationProvider> config_provider,
                                                  const instrument::Options& opts, bool use_legacy_proto) {
  return std::make_shared<PromRemoteForwarder>(std::move(client), std::move(config_provider), opts, use_legacy_proto);
}

}  // namespace quorv::delivery::appender
