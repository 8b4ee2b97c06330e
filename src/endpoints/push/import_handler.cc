/*
 * Serves the text import endpoints: a request's labels, default timestamp and body are gathered
 * into one payload and handed to the metrics client. Serve refuses bad parameters with 400 before
 * it spends work on the body, then has GzipRequestBody supply the compressed bytes. The two
 * formats share this path and differ in their encoding, gauge scope, client component, retry
 * settings and route pattern. At start-up RegisterImport builds a handler with its client and
 * registers it under several paths, all of which share one ImportHandler.
 */
#include "endpoints/push/import_handler.h"

#include <fmt/format.h>

#include "base/strconv/parse.h"
#include "core/handlers/json_error_response.h"
#include "core/handlers/router_handler.h"
#include "endpoints/push/gzip_body.h"

namespace quorv::endpoints::push {
namespace {

using delivery::clients::MetricsEncoding;
using wire::metricsingesterpb::MetricsPayload_Metadata;

// The empty prefix registers the pattern as it stands; the routes are registered in this order.
constexpr std::string_view kPathPrefixes[] = {"", "/api/v1"};

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

void AnswerBadRequest(http::Response& response, const Error& err) {
  handlers::WriteHTTPJSONErrorResponse(response, err, handlers::WithHTTPJSONErrorResponseStatusCode(400));
}

// One instance serves all requests of an endpoint. Serve is const and keeps what belongs to a
// request in local variables, so nothing is carried from one request to the next through these
// fields.
struct ImportHandler {
  MetricsEncoding encoding;
  std::shared_ptr<delivery::clients::Metrics> metrics_client;
  std::shared_ptr<const config::ConfigurationProvider> config_provider;
  PushTimeoutGauge push_timeout;
  size_t max_decoded_body_bytes;

  void Serve(http::Request& request, http::Response& response) const {
    if (!request.has_body) {
      AnswerBadRequest(response, errors::Plain("empty request body"));
      return;
    }
    MetricsPayload_Metadata metadata;
    auto labels = ParseExtraLabels(request);
    if (!labels) {
      AnswerBadRequest(response, labels.error());
      return;
    }
    metadata.common_labels = std::move(*labels);
    auto timestamp = ParseTimestamp(request);
    if (!timestamp) {
      AnswerBadRequest(response, timestamp.error());
      return;
    }
    metadata.unset_timestamp_default = *timestamp;

    // Declared outside the conversion because gzipped may be a view into it; the buffer must not
    // return to its pool before Ingest is done.
    PooledBuffer body;
    auto gzipped = GzipRequestBody(request, *body, max_decoded_body_bytes);
    if (!gzipped) {
      WriteBodyFailure(response, gzipped.error());
      return;
    }
    const core::Context ctx = push_timeout.SendContext(*config_provider);
    // The payload borrows rather than owns: it holds the address of metadata and a view of the
    // compressed bytes, in the pooled buffer or in the request itself. These stay alive until
    // Serve returns, so the payload must not be used after that.
    const delivery::clients::MetricsPayload payload{
        .metadata = &metadata,
        .encoding = encoding,
        .data = {reinterpret_cast<const uint8_t*>(gzipped->data()), gzipped->size()},
    };
    // No status is given here, unlike for the 400 answers above, so the choice is left to the
    // error writer. On success the response is left untouched.
    if (Error err = metrics_client->Ingest(ctx, payload)) handlers::WriteHTTPJSONErrorResponse(response, err);
  }
};

Result<http::Handler> NewImportHandler(const Options& options, MetricsEncoding encoding, std::string_view scope_name) {
  // Validation comes first, since the lines below dereference options.instrument_options.
  if (auto valid = options.Validate(); !valid) return Fail(errors::Propagate(valid.error()));
  // Held by a shared pointer so that copies of the returned http::Handler refer to the same object
  // and gauge. The body limit is read once here, not per request.
  auto handler = std::make_shared<ImportHandler>(ImportHandler{
      .encoding = encoding,
      .metrics_client = options.metrics_client,
      .config_provider = options.configuration_provider,
      .push_timeout = PushTimeoutGauge(options.instrument_options->MetricsScope().SubScope(scope_name)),
      .max_decoded_body_bytes = options.MaxDecodedBodyBytesOrDefault(),
  });
  return http::Handler(
      [handler](http::Request& request, http::Response& response) { handler->Serve(request, response); });
}

// What sets one import endpoint apart from another at start-up. The string views do not own their
// text; the instances below point to string literals.
struct ImportEndpoint {
  std::string_view component;
  Result<http::Handler> (*new_handler)(const Options&);
  std::string_view pattern;
  std::string_view enabled_message;
};

// Stops at the first failure: without a handler, neither the enabled message is logged nor a route
// registered. The retry settings come separately from the endpoint because they are read from the
// configuration at run time.
Result<void> RegisterImport(const ImportEndpoint& endpoint, delivery::components::MetricsBackend& backend,
                            const config::RetryConfiguration& retry, const instrument::pair::Options& iopts,
                            std::shared_ptr<const config::ConfigurationProvider> provider, http::Router& router) {
  auto handler =
      NewHandlerWithOwnClient(backend, endpoint.component, retry, endpoint.new_handler, iopts, std::move(provider));
  if (!handler) return Fail(handler.error());
  iopts.default_options.Logger().Info(endpoint.enabled_message);
  return RegisterImportRoutes(endpoint.pattern, *handler, router);
}

}  // namespace

// The query is read before the path and both write to the same map, so a path label wins over an
// extra_label of the same name. One malformed extra_label fails the whole call.
Result<std::map<std::string, std::string>> ParseExtraLabels(const http::Request& request) {
  std::map<std::string, std::string> labels;
  for (const auto& [key, value] : request.Query()) {
    if (key != "extra_label") continue;
    const size_t eq = value.find('=');
    if (eq == std::string::npos) {
      return Fail(
          errors::Plain(fmt::format("extra_label query param must be of format name=value: input='{}'", value)));
    }
    // Splits at the first '=', so the value may contain more of them: "a=b=c" sets a to "b=c". An
    // empty name or value is accepted.
    labels[value.substr(0, eq)] = value.substr(eq + 1);
  }
  std::string_view path = TrimSlashes(request.params.ByName("labels"));
  // Pieces in pairs from the start; empty pieces between two slashes count, a last piece alone does not.
  while (true) {
    // Takes one name and one value per round. "env/prod/zone/eu" gives env=prod and zone=eu;
    // "env/prod/zone" gives just env=prod, as "zone" has no slash after it; "a//b/c" gives a an
    // empty value and then b=c.
    const size_t name_end = path.find('/');
    if (name_end == std::string_view::npos) break;
    const std::string_view name = path.substr(0, name_end);
    std::string_view rest = path.substr(name_end + 1);
    const size_t value_end = rest.find('/');
    // When no slash follows, value_end is npos and substr takes all that remains as the value; the
    // check below then ends the loop.
    labels[std::string(name)] = std::string(rest.substr(0, value_end));
    if (value_end == std::string_view::npos) break;
    path = rest.substr(value_end + 1);
  }
  return labels;
}

// Three outcomes: an error for text that is not an integer, an empty optional when there is
// nothing to parse, and otherwise the timestamp. Negative values, for times before the epoch, are
// accepted.
Result<std::optional<wire::Timestamp>> ParseTimestamp(const http::Request& request) {
  const std::string value = request.QueryValue("timestamp");
  if (value.empty()) return std::nullopt;
  const std::optional<int64_t> millis = strconv::ParseInt(value);
  if (!millis) {
    return Fail(
        errors::Plain(fmt::format("timestamp param parse error: input='{}': {}", value, ParseIntFailure(value))));
  }
  // Seconds round towards minus infinity, so the milliseconds left over are never negative.
  int64_t seconds = *millis / 1000;
  // Division in C++ truncates towards zero, so a negative input leaves a negative remainder. For
  // -1500 the quotient is -1 and the remainder -500, corrected below to -2 seconds and 500 ms,
  // that is 500000000 nanos.
  int64_t rest = *millis % 1000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  // rest is between 0 and 999 here, so the product is at most 999000000 and fits in int32_t.
  return wire::Timestamp{.seconds = seconds, .nanos = static_cast<int32_t>(rest * 1'000'000)};
}

Result<http::Handler> NewImportOpenMetricsHandler(const Options& options) {
  return NewImportHandler(options, ::metricsingester::OPENMETRICS_TEXT_GZIP_METRICS_ENCODING,
                          "openmetrics_import_handler");
}

Result<http::Handler> NewImportPrometheusHandler(const Options& options) {
  return NewImportHandler(options, ::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING,
                          "prometheus_import_handler");
}

// Makes eight registrations: two prefixes, two paths under each, two methods for each path. The
// first refusal from the router is returned at once, and routes registered before it are not taken
// back.
Result<void> RegisterImportRoutes(std::string_view pattern, const http::Handler& handler, http::Router& router) {
  for (std::string_view prefix : kPathPrefixes) {
    const std::string with_labels = fmt::format("{}{}/metrics/*labels", prefix, pattern);
    const std::string plain = fmt::format("{}{}", prefix, pattern);
    for (const std::string* path : {&with_labels, &plain}) {
      for (std::string_view method : {"POST", "PUT"}) {
        if (auto r = router.Handle(method, *path, handlers::ConvertToRouterHandler(handler)); !r) return r;
      }
    }
  }
  return {};
}

Result<void> RegisterImportOpenMetricsHandler(delivery::components::MetricsBackend& backend,
                                              const config::Configuration& cfg, const instrument::pair::Options& iopts,
                                              std::shared_ptr<const config::ConfigurationProvider> provider,
                                              http::Router& router) {
  // Static, so the views and the function pointer it holds are fixed at compile time. The
  // component name goes to NewHandlerWithOwnClient, which builds this endpoint's client and calls
  // the given constructor.
  static constexpr ImportEndpoint kEndpoint{"import_openmetrics", NewImportOpenMetricsHandler, "/import/openmetrics",
                                            "import openmetrics endpoint enabled"};
  return RegisterImport(kEndpoint, backend, cfg.push.import_open_metrics.retry, iopts, std::move(provider), router);
}

Result<void> RegisterImportPrometheusHandler(delivery::components::MetricsBackend& backend,
                                             const config::Configuration& cfg, const instrument::pair::Options& iopts,
                                             std::shared_ptr<const config::ConfigurationProvider> provider,
                                             http::Router& router) {
  static constexpr ImportEndpoint kEndpoint{"import_prometheus", NewImportPrometheusHandler, "/import/prometheus",
                                            "import prometheus endpoint enabled"};
  // Differs from the OpenMetrics registration in the endpoint record and in the retry settings it
  // reads, so the two can be tuned separately.
  return RegisterImport(kEndpoint, backend, cfg.push.import_prometheus.retry, iopts, std::move(provider), router);
}

}  // namespace quorv::endpoints::push
