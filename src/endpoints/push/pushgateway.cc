/*
 * Takes metrics pushed by PUT or POST, turns the job and label segments of the path into common
 * labels, and sends the gzipped body to the metrics client. RegisterRoutesForPushgateway checks
 * the options and builds two handlers, one for plain and one for base64 job names, each behind a
 * path with labels and one without. A push reads the job, then the labels, then the body; the
 * first failure answers the request and the client is not called. The content type only chooses
 * the payload's encoding, and the time of the push goes along in the metadata.
 */
#include "endpoints/push/pushgateway.h"

#include <fmt/format.h>

#include <chrono>

#include "base/encoding/base64.h"
#include "base/strconv/quote.h"
#include "core/handlers/json_error_response.h"
#include "core/http/response.h"
#include "core/log/sampler.h"
#include "endpoints/push/gzip_body.h"
#include "endpoints/push/options.h"
#include "wire/metricsingesterpb/metrics_payload.h"

namespace quorv::endpoints::push {
namespace {

using delivery::clients::MetricsEncoding;
using instrument::scope::Counter;
using wire::metricsingesterpb::MetricsPayload_Metadata;

// Marks encoded text in two places: in the route, as job@base64, and at the end of a label name,
// as in path@base64.
constexpr std::string_view kBase64Suffix = "@base64";

// Allows ASCII letters, digits and underscores, with no digit first. Two leading underscores are
// refused, as Prometheus keeps such names for internal use: _a passes, __a and 1a do not.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The two invalid push counters share one name and differ by the reason tag.
struct PushgatewayMetrics {
  Counter total_push;
  Counter invalid_push_no_job;
  Counter invalid_push_malformed_url;
  Counter invalid_delete;

  explicit PushgatewayMetrics(const instrument::scope::Scope& scope)
      : total_push(scope.Counter("push_total")),
        invalid_push_no_job(scope.Tagged({{"reason", "no_job"}}).Counter("invalid_push_total")),
        invalid_push_malformed_url(scope.Tagged({{"reason", "malformed_url"}}).Counter("invalid_push_total")),
        invalid_delete(scope.Counter("invalid_delete_total")) {}
};

void AnswerBadRequest(http::Response& response, const Error& err) {
  handlers::WriteHTTPJSONErrorResponse(response, err, handlers::WithHTTPJSONErrorResponseStatusCode(400));
}

// The push time, whole milliseconds since the Unix epoch.
std::chrono::milliseconds PushTime() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
}

// One instance serves one spelling of the job, plain or base64. Push and Delete are const, as the
// route closures share the instance through a pointer to const.
class PushHandler {
 public:
  PushHandler(const PushgatewayOptions& options, const instrument::scope::Scope& scope, log::Logger logger,
              bool job_base64_encoded)
      : metrics_client_(options.metrics_client),
        config_(options.config),
        metrics_(scope),
        logger_(std::move(logger)),
        job_base64_encoded_(job_base64_encoded),
        max_decoded_body_bytes_(options.max_decoded_body_bytes ? options.max_decoded_body_bytes
                                                               : handlers::kDefaultMaxDecodedBodyBytes) {}

  void Push(http::Request& request, http::Response& response) const {
    // Counted before any check, so the total includes the pushes refused below.
    metrics_.total_push.Inc(1);
    const std::string_view job_segment = request.params.ByName("job");
    if (job_segment.empty()) {
      AnswerBadRequest(response, errors::Plain("job name is required"));
      metrics_.invalid_push_no_job.Inc(1);
      return;
    }
    std::string job(job_segment);
    if (job_base64_encoded_) {
      auto decoded = DecodeBase64(job_segment);
      if (!decoded) {
        // Answered as plain text, where a missing job or a bad label is answered as JSON.
        http::PlainTextError(response,
                             fmt::format("invalid base64 encoding in job name {}: {}", strconv::Quote(job_segment),
                                         decoded.error().Message()),
                             400);
        logger_.Warn("invalid base64 encoding in job name",
                     {log::String("job", job_segment), log::Err(decoded.error())});
        metrics_.invalid_push_malformed_url.Inc(1);
        return;
      }
      job = std::move(*decoded);
    }
    // Empty on the route without labels, which SplitLabels turns into an empty map.
    const std::string_view labels_param = request.params.ByName("labels");
    auto labels = SplitLabels(labels_param);
    if (!labels) {
      AnswerBadRequest(response, labels.error());
      logger_.Warn("failed to parse URL", {log::String("labels", labels_param), log::Err(labels.error())});
      metrics_.invalid_push_malformed_url.Inc(1);
      return;
    }

    MetricsPayload_Metadata metadata;
    metadata.common_labels = std::move(*labels);
    // Set after the labels, so the job segment wins: /job/a/job/b is sent with job a.
    metadata.common_labels["job"] = std::move(job);
    // The request's connection gives no signal when the client goes, so the send is bounded by the timeout alone.
    const core::Context ctx = core::Context().WithTimeout(config_->MetricsPushTimeout());

    // The payload below points at metadata and at the gzipped bytes without owning them, so body,
    // gzipped and metadata have to live until Ingest returns.
    PooledBuffer body;
    auto gzipped = GzipRequestBody(request, *body, max_decoded_body_bytes_);
    if (!gzipped) {
      // This failure raises none of the invalid push counters; they cover the path only.
      WriteBodyFailure(response, gzipped.error());
      return;
    }
    // Read once, after the body has been taken in, so that both timestamp fields agree and a slow
    // upload does not make them older.
    const std::chrono::milliseconds now = PushTime();
    // Rounding down splits 1700000000123 ms into 1700000000 s and 123000000 ns.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    metadata.unset_timestamp_default = wire::Timestamp{
        .seconds = seconds.count(),
        .nanos = static_cast<int32_t>(std::chrono::nanoseconds(now - seconds).count()),
    };
    metadata.default_unix_timestamp_millis = static_cast<uint64_t>(now.count());
    const delivery::clients::MetricsPayload payload{
        .metadata = &metadata,
        .encoding = PayloadEncoding(request.headers.Get("Content-Type")),
        .data = {reinterpret_cast<const uint8_t*>(gzipped->data()), gzipped->size()},
    };
    if (Error err = metrics_client_->Ingest(ctx, payload)) {
      handlers::WriteHTTPJSONErrorResponse(response, err);
      return;
    }
    // Reached only when Ingest gave no error.
    response.SetStatus(202);
  }

  // Nothing is removed: each DELETE is refused with 400 and counted, whatever job or labels it
  // names.
  void Delete(http::Request&, http::Response& response) const {
    AnswerBadRequest(response, errors::Plain("delete is unsupported"));
    metrics_.invalid_delete.Inc(1);
  }

 private:
  static MetricsEncoding PayloadEncoding(std::string_view content_type);

  std::shared_ptr<delivery::clients::Metrics> metrics_client_;
  std::shared_ptr<const config::ConfigurationProvider> config_;
  PushgatewayMetrics metrics_;
  log::Logger logger_;
  bool job_base64_encoded_;
  size_t max_decoded_body_bytes_;
};

// Changes ASCII letters only and so does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower case, and its parameters (names lower case, values as sent, quoted
// values unquoted); nothing when the value does not read as a media type.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(std::string_view value) {
  // Without a semicolon this is npos, and the substr below takes the whole value as the type.
  const size_t semi = value.find(';');
  std::string type = Lower(TrimBlanks(value.substr(0, semi)));
  const size_t slash = type.find('/');
  // Needs text on both sides of the slash: "text", "/plain" and "text/" are refused.
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return std::nullopt;
  std::map<std::string, std::string> params;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  // Each turn takes one name=value and leaves in rest what follows its semicolon, so a trailing
  // semicolon ends the loop without an error.
  while (!TrimBlanks(rest).empty()) {
    rest = TrimBlanks(rest);
    const size_t eq = rest.find('=');
    // One part without an equals sign makes the whole value unreadable.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = Lower(TrimBlanks(rest.substr(0, eq)));
    if (name.empty()) return std::nullopt;
    rest = TrimBlanks(rest.substr(eq + 1));
    std::string param_value;
    // A quoted value may contain semicolons, so it is read character by character up to the
    // closing quote.
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        param_value.push_back(rest[i]);
      }
      // The end was reached without a closing quote.
      if (i == rest.size()) return std::nullopt;
      rest = rest.substr(i + 1);
      const size_t next = rest.find(';');
      // Only blanks may stand between the closing quote and the next semicolon.
      if (!TrimBlanks(rest.substr(0, next)).empty()) return std::nullopt;
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      const size_t next = rest.find(';');
      param_value = std::string(TrimBlanks(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    // A repeated parameter keeps its last value.
    params[std::move(name)] = std::move(param_value);
  }
  return std::make_pair(std::move(type), std::move(params));
}

// Chooses the delimited protobuf encoding only for a value such as
// application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited.
// The type and the parameter names match in any case, the parameter values only as written. All
// else, also an empty or unreadable value, counts as Prometheus text.
MetricsEncoding PushHandler::PayloadEncoding(std::string_view content_type) {
  auto media = ParseMediaType(content_type);
  if (media && media->first == "application/vnd.google.protobuf") {
    const auto& params = media->second;
    auto encoding = params.find("encoding");
    auto proto = params.find("proto");
    if (encoding != params.end() && encoding->second == "delimited" && proto != params.end() &&
        proto->second == "io.prometheus.client.MetricFamily") {
      return ::metricsingester::DTO_METRIC_FAMILY_GZIP_LINE_DELIMITED_PROTO_METRICS_ENCODING;
    }
  }
  return ::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING;
}

}  // namespace

// RegisterRoutesForPushgateway relies on this check when it dereferences instrument_opts and
// router.
Result<void> PushgatewayOptions::Validate() const {
  if (!metrics_client) return Fail(errors::New("must provide metrics client"));
  if (!instrument_opts) return Fail(errors::New("must provide instrument opts"));
  if (!config) return Fail(errors::New("must provide dynamic config provider"));
  if (!router) return Fail(errors::New("must provide http router"));
  return {};
}

// Reads the URL alphabet, with - and _ in place of + and /. Trailing = signs are cut first, so
// YQ== and YQ both give "a". Cutting at the end does not shift the offset named in the error.
Result<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto decoded = encoding::Base64DecodeOrError(text, {.standard = false, .url = true, .padding_optional = true});
  if (!decoded) return Fail(errors::Plain(fmt::format("illegal base64 data at input byte {}", decoded.error().offset)));
  return std::move(*decoded);
}

// Reads alternating names and values: /a/b/c/d gives a=b and c=d. One bad pair fails the whole
// string.
Result<std::map<std::string, std::string>> SplitLabels(std::string_view labels) {
  std::map<std::string, std::string> result;
  // Covers a lone slash and an empty string, on which substr(1) would throw.
  if (labels.size() <= 1) return result;
  std::vector<std::string_view> pieces;
  std::string_view rest = labels.substr(1);
  // The text after the last slash is a piece too, even when empty. So /a/ gives a an empty value,
  // while /a/b/ makes three pieces and is refused as odd.
  while (true) {
    const size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (pieces.size() % 2 != 0) {
    return Fail(errors::Plain(fmt::format("odd number of components in label string {}", strconv::Quote(labels))));
  }
  for (size_t i = 0; i < pieces.size(); i += 2) {
    std::string_view name = pieces[i];
    const bool encoded = name.ends_with(kBase64Suffix);
    if (encoded) name.remove_suffix(kBase64Suffix.size());
    // Checked without the suffix, as @ is not allowed in a name.
    if (!ValidLabelName(name)) {
      return Fail(errors::Plain(fmt::format("improper label name {}", strconv::Quote(name))));
    }
    std::string value(pieces[i + 1]);
    if (encoded) {
      auto decoded = DecodeBase64(pieces[i + 1]);
      if (!decoded) {
        return Fail(errors::Plain(fmt::format("invalid base64 encoding for label {}={}: {}", name,
                                              strconv::Quote(pieces[i + 1]), decoded.error().Message())));
      }
      value = std::move(*decoded);
    }
    // When a name comes twice, the later pair replaces the earlier one.
    result[std::string(name)] = std::move(value);
  }
  return result;
}

Result<void> RegisterRoutesForPushgateway(const PushgatewayOptions& options) {
  if (auto valid = options.Validate(); !valid) return Fail(errors::Propagate(valid.error()));
  const instrument::scope::Scope scope = options.instrument_opts->MetricsScope().SubScope("pushgateway_handler");
  const log::Logger logger = log::WithLowSampling(options.instrument_opts->Logger());
  // Two spellings of the job, two paths and three methods make 12 routes.
  for (const bool base64 : {false, true}) {
    // Both closures hold the shared_ptr, so the handler lives as long as a route that uses it.
    auto handler = std::make_shared<const PushHandler>(
        options, scope.Tagged({{"job_base64_encoded", base64 ? "true" : "false"}}), logger, base64);
    const std::string base = fmt::format("/pushgateway/metrics/job{}/:job", base64 ? kBase64Suffix : "");
    auto push = [handler](http::Request& request, http::Response& response, const http::Params&) {
      handler->Push(request, response);
    };
    auto del = [handler](http::Request& request, http::Response& response, const http::Params&) {
      handler->Delete(request, response);
    };
    for (const std::string& path : {base + "/*labels", base}) {
      // The pair is a fresh copy on each turn, so the move below leaves push and del whole for the
      // second path.
      for (auto [method, handle] :
           {std::pair<std::string_view, http::RouterHandle>{"PUT", push}, {"POST", push}, {"DELETE", del}}) {
        // The first route the router refuses ends the registration; those already added are not
        // taken back.
        if (auto r = options.router->Handle(method, path, std::move(handle)); !r) return Fail(r.error());
      }
    }
  }
  return {};
}

}  // namespace quorv::endpoints::push
