/*
 * Serves Zipkin span uploads over HTTP and answers each with a status that tells the sender
 * whether the spans were taken. The factory checks the configuration and consumer and builds a
 * receiver; Start opens the HTTP serving and Shutdown stops it, both under one mutex. Each request
 * goes through ServeZipkin, which inflates the body, decodes it, converts it to one OTLP request
 * and calls the consumer before it answers.
 */
#include "traces/receivers/zipkin_receiver.h"

#include <absl/synchronization/mutex.h>

#include "traces/receivers/http_serving.h"
#include "traces/receivers/zipkin_model.h"

namespace quorv::traces::receivers {
namespace {

class ZipkinReceiverImpl final : public ZipkinReceiver {
 public:
  ZipkinReceiverImpl(ReceiverSettings settings, ZipkinReceiverConfig config, std::shared_ptr<TracesConsumer> consumer)
      : settings_(std::move(settings)), config_(std::move(config)), consumer_(std::move(consumer)) {}
  // The class is final, so this virtual call in the destructor reaches the Shutdown below. It does
  // nothing when the receiver was already stopped.
  ~ZipkinReceiverImpl() override { (void)Shutdown(); }

  Error Start(Host* host) override {
    absl::MutexLock lock(&mu_);
    if (started_) return errors::New("zipkin receiver already started");
    // Set before the listener is tried and never cleared, so a receiver gets one attempt: after a
    // failed Start or a Shutdown that followed a Start, a second Start returns the error above.
    started_ = true;
    const uint64_t limit =
        config_.server.max_request_body_size ? config_.server.max_request_body_size : kDefaultMaxRequestBodySize;
    auto consumer = consumer_;
    const bool parse = config_.parse_string_tags;
    // Captures its own reference to the consumer and plain copies of the settings, not this, so
    // handling a request needs neither the receiver's fields nor mu_.
    auto handler = [consumer, parse, limit](http::Request& req, http::Response& resp) {
      ServeZipkin(*consumer, parse, limit, req, resp);
    };
    auto serving = HTTPServing::Start(config_.server, std::move(handler), settings_.logger, host, "zipkin-http");
    if (!serving) return serving.error();
    http_ = std::move(*serving);
    return {};
  }

  Error Shutdown() override {
    absl::MutexLock lock(&mu_);
    if (http_) {
      http_->Stop();
      http_.reset();
    }
    return {};
  }

  std::string Address() const override {
    absl::MutexLock lock(&mu_);
    return http_ ? http_->Address() : std::string();
  }

 private:
  const ReceiverSettings settings_;
  const ZipkinReceiverConfig config_;
  const std::shared_ptr<TracesConsumer> consumer_;
  mutable absl::Mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  std::unique_ptr<HTTPServing> http_ ABSL_GUARDED_BY(mu_);
};

class ZipkinFactory final : public ReceiverFactory {
 public:
  std::string_view Type() const override { return "zipkin"; }

  std::unique_ptr<ReceiverConfig> CreateDefaultConfig() const override {
    auto cfg = std::make_unique<ZipkinReceiverConfig>();
    cfg->server = DefaultHTTPServerSettings();
    cfg->server.endpoint = "0.0.0.0:9411";
    return cfg;
  }

  Result<std::unique_ptr<TracesReceiver>> CreateTracesReceiver(
      const ReceiverSettings& settings, const ReceiverConfig& config,
      std::shared_ptr<TracesConsumer> consumer) const override {
    // The cast gives null for another receiver's configuration. The receiver gets a copy of *cfg,
    // so later changes to the caller's object do not reach it.
    const auto* cfg = dynamic_cast<const ZipkinReceiverConfig*>(&config);
    if (!cfg) return Fail(errors::New("zipkin receiver: configuration of another receiver type"));
    if (!consumer) return Fail(errors::New("zipkin receiver: nil consumer"));
    return std::unique_ptr<TracesReceiver>(std::make_unique<ZipkinReceiverImpl>(settings, *cfg, std::move(consumer)));
  }
};

void PlainText(http::Response& response, int status, std::string_view body) {
  response.SetStatus(status);
  response.headers().Set("Content-Type", "text/plain; charset=utf-8");
  response.body() = std::string(body);
}

}  // namespace

std::shared_ptr<const ReceiverFactory> NewZipkinFactory() { return std::make_shared<ZipkinFactory>(); }

void ServeZipkin(TracesConsumer& consumer, bool parse_string_tags, uint64_t max_body, const http::Request& request,
                 http::Response& response) {
  if (request.path.find("api/v1/spans") != std::string::npos) {
    PlainText(response, 400, "zipkin v1 spans are not supported; send v2 to /api/v2/spans");
    return;
  }
  // gzip, deflate and zlib bodies are inflated; one that does not inflate is read as sent.
  std::string_view body = request.body;
  // Declared outside the branch because body may end up as a view into it, and body is read until
  // decoding is done.
  std::string inflated;
  const std::string_view enc = request.headers.Get("Content-Encoding");
  if (enc == "gzip" || enc == "deflate" || enc == "zlib") {
    auto r = DecodedBody(enc == "zlib" ? "deflate" : enc, request.body, max_body, inflated);
    if (!r && errors::Is(r.error(), ErrBodyTooLarge())) {
      PlainText(response, 413, "request body too large");
      return;
    }
    if (r) body = *r;
  }
  // The whole header value is compared, so any other value, or none, means JSON.
  const bool proto = request.headers.Get("Content-Type") == "application/x-protobuf";
  auto spans =
      proto ? zipkin::DecodeProto(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()))
            : zipkin::DecodeJSON(body);
  if (!spans) {
    PlainText(response, 400, spans.error().Message());
    return;
  }
  auto td = zipkin::ToTraces(std::move(*spans), parse_string_tags);
  if (Error e = consumer.ConsumeTraces(td)) {
    // A 400 marks a refusal that sending the same spans again would not change; other consumer
    // errors give 500. The consumer's own message is not sent to the client, unlike a decoding
    // error.
    if (GRPCCodeOf(e) == kCodeInvalidArgument || IsPermanent(e)) {
      PlainText(response, 400, "Bad Request");
    } else {
      PlainText(response, 500, "Internal Server Error");
    }
    return;
  }
  response.SetStatus(202);
  response.body().clear();
}

}  // namespace quorv::traces::receivers
