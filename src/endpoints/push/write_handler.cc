/*
 * Serves both write endpoints with one handler type that hands the request body, unparsed, to a
 * metrics client and turns the outcome into an HTTP answer. A flag separates the endpoints: remote
 * write takes the encoding from a header and logs, while OpenMetrics write sends a fixed encoding
 * and has a logger that drops everything. At start-up the Register functions go through
 * RegisterWriteHandler, which obtains a handler with its own client and adds the POST route; the
 * New functions build just the handler, over a client given in the options.
 */
#include "endpoints/push/write_handler.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/strconv/parse.h"
#include "core/handlers/json_error_response.h"
#include "core/handlers/router_handler.h"

namespace quorv::endpoints::push {
namespace {

using delivery::clients::MetricsEncoding;
using delivery::clients::MetricsPayload;

// A view of the same bytes, not a copy: the string must stay alive and unchanged while the span is
// in use.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Leaves the status to the JSON error writer and is used for what the client returns;
// AnswerBadRequest fixes it at 400 for faults of the request.
void AnswerError(http::Response& response, const Error& err) { handlers::WriteHTTPJSONErrorResponse(response, err); }
void AnswerBadRequest(http::Response& response, const Error& err) {
  handlers::WriteHTTPJSONErrorResponse(response, err, handlers::WithHTTPJSONErrorResponseStatusCode(400));
}

// What both write endpoints share; remote write reads the encoding from the request and logs.
struct WriteHandler {
  std::shared_ptr<delivery::clients::Metrics> metrics_client;
  std::shared_ptr<const config::ConfigurationProvider> config_provider;
  PushTimeoutGauge push_timeout;
  bool remote_write;
  log::Logger logger;  // remote write only

  // Const, because one handler object is shared by the requests of its route and keeps nothing
  // between them. On success the response is left untouched, which is what makes it a 200 with an
  // empty body.
  void Serve(http::Request& request, http::Response& response) const {
    // Tells a missing body from an empty one: a body of zero bytes passes this check and is sent
    // as an empty payload.
    if (!request.has_body) {
      AnswerBadRequest(response, errors::Plain("empty request body"));
      return;
    }
    // The server has read the whole body already, within its size limit; it is passed on where it lies.
    const core::Context ctx = push_timeout.SendContext(*config_provider);
    // OpenMetrics write keeps this value and does not look at the header; remote write replaces it
    // or refuses the request.
    MetricsEncoding encoding = ::metricsingester::OPENMETRICS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING;
    if (remote_write) {
      // SendContext has already recorded the timeout, so a request refused here still sets the
      // gauge, and the time spent parsing counts against the push.
      auto parsed = MetricEncoding(request.headers.Get(kMetricsEncodingHeader), logger);
      if (!parsed) {
        AnswerBadRequest(response, parsed.error());
        return;
      }
      encoding = *parsed;
    }
    // Null metadata means that, unlike in a Pushgateway push, no common labels and no default
    // timestamp go along. The data points into request.body, which outlives the call to Ingest.
    const MetricsPayload payload{.metadata = nullptr, .encoding = encoding, .data = Bytes(request.body)};
    if (Error err = metrics_client->Ingest(ctx, payload)) {
      if (remote_write) logger.Debug("remote write failed", {log::Err(err)});
      AnswerError(response, err);
      return;
    }
    if (remote_write) logger.Debug("remote write succeeded");
  }
};

Result<http::Handler> NewWriteHandler(const Options& options, std::string_view scope_name, bool remote_write) {
  // Has to come first, since the next line dereferences the optional instrument options.
  if (auto valid = options.Validate(); !valid) return Fail(errors::Propagate(valid.error()));
  const instrument::Options& iopts = *options.instrument_options;
  // Held by shared pointer so that copies of the returned http::Handler use the same client, gauge
  // and logger. Remote write prefers the sampled logger and falls back to the plain one.
  auto handler = std::make_shared<WriteHandler>(WriteHandler{
      .metrics_client = options.metrics_client,
      .config_provider = options.configuration_provider,
      .push_timeout = PushTimeoutGauge(iopts.MetricsScope().SubScope(scope_name)),
      .remote_write = remote_write,
      .logger = remote_write ? (iopts.HasSampledLogger() ? iopts.SampledLogger() : iopts.Logger()) : log::Nop(),
  });
  return http::Handler(
      [handler](http::Request& request, http::Response& response) { handler->Serve(request, response); });
}

Result<void> RegisterWriteHandler(delivery::components::MetricsBackend& backend,
                                  const config::RetryConfiguration& retry, std::string_view component,
                                  NewHandlerFunc new_handler, std::string_view route, std::string_view enabled_message,
                                  const instrument::pair::Options& iopts,
                                  std::shared_ptr<const config::ConfigurationProvider> provider, http::Router& router) {
  // The handler comes first: when it cannot be made, the function returns before the enabled
  // message is logged or a route is added.
  auto handler = NewHandlerWithOwnClient(backend, component, retry, new_handler, iopts, std::move(provider));
  if (!handler) return Fail(handler.error());
  iopts.default_options.Logger().Info(enabled_message);
  return router.POST(route, handlers::ConvertToRouterHandler(std::move(*handler)));
}

}  // namespace

// Whatever ParseInt takes as a decimal is accepted, so "+12" and "012" both mean 12, whereas "2"
// parses but is refused because the enumeration has no such number.
Result<MetricsEncoding> MetricEncoding(std::string_view header, const log::Logger& logger) {
  if (header.empty()) return ::metricsingester::LEGACY_PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING;
  auto invalid = [header] { return Fail(errors::Plain(fmt::format("invalid metrics encoding: {}", header))); };
  // Parsed to 64 bits so that the range check below sees the whole number. 4294967308 is 2^32 +
  // 12, and narrowed to 32 bits first it would pass as 12.
  const std::optional<int64_t> number = strconv::ParseInt(header);
  if (!number) {
    logger.Warn("invalid metric encoding",
                {log::String("metricsEncoding", header), log::String("error", ParseIntFailure(header))});
    return invalid();
  }
  // The enumeration's own table decides; numbers past 32 bits are never in it, whatever their low bits.
  if (*number < std::numeric_limits<int32_t>::min() || *number > std::numeric_limits<int32_t>::max() ||
      !::metricsingester::MetricsEncoding_IsValid(static_cast<int>(*number))) {
    // The text did parse, so unlike above there is no parser message to log.
    logger.Warn("invalid metric encoding", {log::String("metricsEncoding", header)});
    return invalid();
  }
  return static_cast<MetricsEncoding>(*number);
}

Result<http::Handler> NewRemoteWriteHandler(const Options& options) {
  return NewWriteHandler(options, "remote_write_handler", true);
}

// With the flag false the handler ignores the encoding header and gets log::Nop() as its logger.
Result<http::Handler> NewOpenmetricsHandler(const Options& options) {
  return NewWriteHandler(options, "openmetrics_handler", false);
}

Result<void> RegisterRemoteWriteHandler(delivery::components::MetricsBackend& backend, const config::Configuration& cfg,
                                        const instrument::pair::Options& iopts,
                                        std::shared_ptr<const config::ConfigurationProvider> provider,
                                        http::Router& router) {
  return RegisterWriteHandler(backend, cfg.push.prometheus_remote_write.retry, "remote_write", NewRemoteWriteHandler,
                              "/remote/write", "prometheus remote write endpoint enabled", iopts, std::move(provider),
                              router);
}

Result<void> RegisterOpenMetricsHandler(delivery::components::MetricsBackend& backend, const config::Configuration& cfg,
                                        const instrument::pair::Options& iopts,
                                        std::shared_ptr<const config::ConfigurationProvider> provider,
                                        http::Router& router) {
  return RegisterWriteHandler(backend, cfg.push.openmetrics.retry, "openmetrics_write", NewOpenmetricsHandler,
                              "/openmetrics/write", "openmetrics write endpoint enabled", iopts, std::move(provider),
                              router);
}

}  // namespace quorv::endpoints::push
