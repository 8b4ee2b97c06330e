/*
 * Answers posted Wavefront bodies by reading them into a pooled buffer and passing them to a line
 * processor. StartWavefrontHandler drives set-up: Register creates the metrics client, calls New
 * and adds the route, and the processor is started last. ServeHTTP holds close_mu_ shared from the
 * closed_ test to the end of Send. Close takes the same lock alone, so it waits for requests
 * already sending before it closes the processor.
 */
#include "lines/wavefront_handler.h"

#include <string>

#include "base/metric/source.h"
#include "base/pool/typed_pool.h"
#include "core/handlers/json_error_response.h"
#include "core/handlers/request_body.h"
#include "core/handlers/router_handler.h"
#include "core/log/sampler.h"
#include "delivery/components/metrics_backend.h"

namespace quorv::lines {
namespace {

constexpr size_t kBodyBufferCapacity = 32768;

// The pool is allocated once and never deleted, so a lease released late in process exit still has
// a pool to return to.
pool::TypedPool<std::string>& BodyPool() {
  static auto* pool = new pool::TypedPool<std::string>([] {
    std::string s;
    s.reserve(kBodyBufferCapacity);
    return s;
  });
  return *pool;
}

// A pooled body buffer, given back (emptied, its room kept) when the request is done.
class BodyLease {
 public:
  BodyLease() : buf_(BodyPool().Get()) { buf_.clear(); }
  ~BodyLease() {
    buf_.clear();
    BodyPool().Put(std::move(buf_));
  }
  // Without copies, and so without implicit moves, one lease owns one buffer and puts it back
  // once.
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  std::string& operator*() { return buf_; }
  std::string* operator->() { return &buf_; }

 private:
  std::string buf_;
};

void BadRequest(http::Response& response, std::string_view message, int status = 400) {
  handlers::WriteHTTPJSONErrorResponse(response, errors::Plain(std::string(message)),
                                       handlers::WithHTTPJSONErrorResponseStatusCode(status));
}

}  // namespace

Result<std::shared_ptr<WavefrontHandler>> WavefrontHandler::New(Options o) {
  log::Logger logger = o.instrument.Logger().With({log::String("component", "wavefront_handler")});
  instrument::scope::Scope scope = o.instrument.MetricsScope().Tagged({{"component", "wavefront"}});
  ParserConfig cfg = WavefrontParserConfig(o.config.ModeOrDefault());
  ProcessorOptions p;
  p.metrics_client = std::move(o.client);
  // cfg is a local of this function, so the pointer is valid until New returns and no longer.
  p.parser_config = &cfg;
  p.now = o.now ? o.now : Clock([] { return std::chrono::system_clock::now(); });
  p.source = std::string(metric::MXWavefrontSource);
  p.encoder = std::move(o.encoder);
  p.logger = logger;
  p.scope = scope;
  p.histogram_buckets = o.config.HistogramBucketBounds();
  p.send_executor = o.send_executor;
  auto processor = Processor::New(std::move(p));
  if (!processor) return Fail(errors::WithMessage(processor.error(), "unable to create metric processor"));
  instrument::scope::Scope hs = scope.SubScope("wavefront_handler");
  auto reason = [&](std::string_view r) {
    return hs.Tagged({{"reason", std::string(r)}}).Counter("invalid_request_total");
  };
  // The four counters are set by position and share one type, so a swapped pair would compile and
  // count under the wrong name.
  Metrics m{hs.Counter("total_http_requests"), reason("error_reading_body"), reason("empty_request_body"),
            reason("error_processing_payload")};
  std::shared_ptr<WavefrontHandler> h(
      new WavefrontHandler(std::move(*processor), log::WithLowSampling(logger), std::move(m)));
  logger.Info("wavefront endpoint enabled");
  return h;
}

Result<std::shared_ptr<WavefrontHandler>> WavefrontHandler::Register(
    delivery::components::MetricsBackend& backend, std::shared_ptr<delivery::metricencoding::Encoder> encoder,
    const config::WavefrontConfiguration& config, http::Router& router, const instrument::Options& instrument) {
  auto client = backend.CreateMetricsClientForTenant(metric::MXWavefrontSource, config.retry);
  if (!client) return Fail(errors::WithMessage(client.error(), "unable to create metrics client"));
  auto h = New({.client = std::move(*client), .encoder = std::move(encoder), .config = config, .instrument = instrument});
  if (!h) return h;
  std::shared_ptr<WavefrontHandler> handler = *h;
  // The route's lambda holds the handler by shared_ptr, so the handler lives as long as the router
  // keeps the route, even after Close.
  auto routed = router.POST(kWavefrontReportPath, handlers::ConvertToRouterHandler(
                                                      [handler](http::Request& req, http::Response& resp) {
                                                        handler->ServeHTTP(req, resp);
                                                      }));
  if (!routed) {
    handler->Close();
    return Fail(errors::Propagate(routed.error()));
  }
  return handler;
}

void WavefrontHandler::ServeHTTP(http::Request& request, http::Response& response) {
  metrics_.total.Inc();
  BodyLease body;
  auto read = handlers::ReadRequestBody(request, *body, kWavefrontMaxBodyBytes);
  if (!read) {
    metrics_.error_reading_body.Inc();
    logger_.Debug("error reading request body", {log::Err(read.error())});
    // A body that decodes past the bound has filled the buffer beyond it.
    const bool too_large = body->size() > kWavefrontMaxBodyBytes ||
                           (request.body.size() > kWavefrontMaxBodyBytes && request.headers.Get("Content-Encoding").empty());
    // 413 covers a decoded body over 67,108,864 bytes and an unencoded one whose raw size is over
    // it. An encoded body that turns out corrupt before its output passes the bound gets 400,
    // whatever its compressed size.
    BadRequest(response, too_large ? "request body too large" : "error reading request body", too_large ? 413 : 400);
    return;
  }
  // Tested after decoding, so a compressed body that holds nothing also lands here. A body of bare
  // line ends is not empty and goes on to the processor.
  if (body->empty()) {
    metrics_.empty_request_body.Inc();
    logger_.Debug("empty request body");
    BadRequest(response, "empty request body");
    return;
  }
  {
    // The test and Send share one hold of the lock; were it released between them, Close could
    // shut the processor before the body reached it.
    absl::ReaderMutexLock l(&close_mu_);
    if (closed_) {
      BadRequest(response, "wavefront handler is closed", 503);
      return;
    }
    (void)processor_->Send(*body);
  }
  logger_.Debug("wavefront write succeeded");
  // Send's result does not reach the client: a body whose lines all fail to parse is answered 200
  // too.
  response.SetStatus(200);
}

void WavefrontHandler::Close() {
  {
    absl::MutexLock l(&close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Done outside the lock, so requests that come during the final push get 503 at once instead of
  // waiting. A second caller returns at the flag, possibly before this has finished.
  processor_->Close();
}

Result<component::ComponentPtr> StartWavefrontHandler(const config::WavefrontConfiguration& config,
                                                      component::ServerContext& ctx) {
  if (!config.enabled) return component::ComponentPtr();
  auto wrap = [](const Error& err) { return errors::WithMessage(err, "cannot start wavefront handler"); };
  if (ctx.metrics_backend == nullptr || ctx.router == nullptr) {
    return Fail(wrap(errors::New("the metrics backend and the main router must be started first")));
  }
  auto h = WavefrontHandler::Register(*ctx.metrics_backend, ctx.encoder, config, *ctx.router,
                                      ctx.instrument.default_options);
  if (!h) return Fail(wrap(h.error()));
  std::shared_ptr<WavefrontHandler> handler = *h;
  if (Error err = handler->processor().Start()) {
    // The route is already on the router and stays there, so after this Close its requests are
    // answered 503.
    handler->Close();
    return Fail(wrap(err));
  }
  return component::FromStop("wavefront handler", [handler]() -> Error {
    handler->Close();
    return {};
  });
}

}  // namespace quorv::lines
