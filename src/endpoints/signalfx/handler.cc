/*
 * Turns an upload of datapoints into float series for a buffered appender. ServeHTTP unpacks the
 * body if needed, decodes it into the thread's Scratch and hands it to Convert, which runs
 * ConvertDatapoint on each datapoint and submits the batch. Labels are views into the decoded
 * message, so the message must stay until the builder has taken them. A datapoint that cannot be
 * converted is logged and dropped, and the request still gets its 200. RegisterSignalFXHandler
 * picks the client for the backend type, starts the appender, then builds and routes the handler.
 */
#include "endpoints/signalfx/handler.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "base/metric/source.h"
#include "base/sanitize/sanitize_prometheus.h"
#include "core/handlers/json_error_response.h"
#include "core/handlers/request_body.h"
#include "core/handlers/router_handler.h"
#include "endpoints/signalfx/datapoint.h"

namespace quorv::endpoints::signalfx {
namespace {

// A JSON string, quotes included: its 4 bytes are what the Content-Length header in ServeHTTP
// states, so the two must change together.
constexpr std::string_view kOKResp = "\"OK\"";
constexpr size_t kMaxPooledBodyBytes = 512 * 1024;

// The views point into the decoded message or at fixed tags; those into the message dangle once it
// is reset or its strings change.
struct Label {
  std::string_view name;
  std::string_view value;
};

struct HandlerMetrics {
  explicit HandlerMetrics(const instrument::scope::Scope& root) {
    instrument::scope::Scope s = root.SubScope("signalfx_handler");
    total_http_requests = s.Counter("total_http_requests");
    error_reading_body = s.Tagged({{"reason", "error_reading_body"}}).Counter("invalid_request_total");
    empty_request_body = s.Tagged({{"reason", "empty_request_body"}}).Counter("invalid_request_total");
    unmarshalling_error = s.Tagged({{"reason", "unmarshalling_body_error"}}).Counter("invalid_request_total");
    body_too_large = s.Tagged({{"reason", "body_too_large"}}).Counter("invalid_request_total");
    series_per_request = s.Histogram("series_converted_per_request",
                                     instrument::scope::Buckets::Values({0, 1, 5, 10, 25, 50, 100, 1000, 5000, 10000,
                                                                         20000, 30000, 40000, 50000, 100000}));
  }
  instrument::scope::Counter total_http_requests;
  instrument::scope::Counter error_reading_body;
  instrument::scope::Counter empty_request_body;
  instrument::scope::Counter unmarshalling_error;
  instrument::scope::Counter body_too_large;
  instrument::scope::Histogram series_per_request;
};

// What one server thread reuses from request to request: the decoded body, the message with its datapoint and
// dimension storage, and the label list.
struct Scratch {
  std::string body;
  DataPointUploadMessage msg;
  std::vector<Label> labels;
};

class WriteHandler {
 public:
  WriteHandler(std::shared_ptr<delivery::appender::BufferedAppender> appender, log::Logger logger,
               const instrument::scope::Scope& scope)
      : appender_(std::move(appender)), logger_(std::move(logger)), m_(scope) {}

  void ServeHTTP(http::Request& req, http::Response& resp) {
    m_.total_http_requests.Inc();
    // One per thread, shared by all WriteHandler objects that run on it, so concurrent requests on
    // different threads never touch the same buffers.
    thread_local Scratch scratch;
    Scratch& s = scratch;
    std::span<const uint8_t> body;
    std::string_view encoding = req.headers.Get("Content-Encoding");
    // The match is exact: a header of GZIP takes the plain branch, and its still compressed bytes
    // then go to the decoder.
    if (encoding == "gzip" || encoding == "deflate") {
      s.body.clear();
      auto r = handlers::ReadRequestBody(req, s.body, kMaxDecodedBodyBytes);
      // Worked out before ReleaseBody, which may empty the string. A size past the limit tells an
      // overlong body (413) from a corrupt stream or another read error (400).
      const bool too_large = !r && s.body.size() > kMaxDecodedBodyBytes;
      if (!r) {
        ReleaseBody(s);
        if (too_large) {
          m_.body_too_large.Inc();
          handlers::WriteHTTPJSONErrorResponse(resp, errors::Errorf("body exceeds {} bytes", kMaxDecodedBodyBytes),
                                               handlers::WithHTTPJSONErrorResponseStatusCode(413));
          return;
        }
        m_.error_reading_body.Inc();
        logger_.Debug("error reading request body", {log::Err(r.error())});
        handlers::WriteHTTPJSONErrorResponse(resp, r.error(), handlers::WithHTTPJSONErrorResponseStatusCode(400));
        return;
      }
      body = std::span(reinterpret_cast<const uint8_t*>(s.body.data()), s.body.size());
    } else {
      // A plain body is decoded where it lies: the decoder copies what it keeps.
      body = std::span(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
    }
    if (body.empty()) {
      m_.empty_request_body.Inc();
      logger_.Debug("empty request body");
      handlers::WriteHTTPJSONErrorResponse(resp, errors::New("empty request body"),
                                           handlers::WithHTTPJSONErrorResponseStatusCode(400));
      return;
    }
    // The destructor resets the message on each way out from here, a failed decode included, so no
    // datapoint is left for the thread's next request. It runs after Convert, when the labels'
    // views are no longer needed.
    struct ResetMessage {
      DataPointUploadMessage& msg;
      ~ResetMessage() { msg.ResetForReuse(); }
    } reset{s.msg};
    auto u = s.msg.Unmarshal(body);
    ReleaseBody(s);
    if (!u) {
      m_.unmarshalling_error.Inc();
      logger_.Debug("error unmarshalling request body into DataPointUploadMessage", {log::Err(u.error())});
      handlers::WriteHTTPJSONErrorResponse(resp, errors::New("error unmarshalling request body"),
                                           handlers::WithHTTPJSONErrorResponseStatusCode(400));
      return;
    }
    if (s.msg.datapoints.size() > kLargeRequestDatapoints) {
      std::string remote = req.conn
                               ? req.conn->remote.address().to_string() + ":" + std::to_string(req.conn->remote.port())
                               : std::string();
      logger_.Debug("large incoming signalfx request",
                    {log::String("remote_addr", remote),
                     log::Int("num_datapoints", static_cast<int64_t>(s.msg.datapoints.size()))});
    }
    Convert(s);
    resp.headers().Set("Content-Type", "application/json");
    resp.headers().Set("Content-Length", "4");
    resp.SetStatus(200);
    resp.Write(kOKResp);
  }

 private:
  // Swapping with an empty temporary gives the memory back, which clear() would not. A buffer with
  // 100 KiB of capacity stays with the thread for reuse; one with 2 MiB is freed.
  static void ReleaseBody(Scratch& s) {
    if (s.body.capacity() >= kMaxPooledBodyBytes) std::string().swap(s.body);
  }

  // Reads the clock once, so datapoints without a timestamp share one time. An upload with no
  // datapoints returns before the histogram, so a recorded 0 means that all its datapoints were
  // dropped.
  void Convert(Scratch& s) {
    if (s.msg.datapoints.empty()) return;
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto builder = appender_->SeriesBuilder();
    int64_t converted = 0;
    for (DataPoint& dp : s.msg.datapoints) {
      if (ConvertDatapoint(dp, now_ms, s.labels, *builder)) ++converted;
    }
    m_.series_per_request.RecordValue(static_cast<double>(converted));
    builder->SubmitAndClose();
  }

  // Returns true only if the builder accepted the series. Names are sanitised inside dp's own
  // buffers and the labels view them, so dp is altered here and must then stay untouched until
  // AddFloatSeries returns.
  bool ConvertDatapoint(DataPoint& dp, int64_t now_ms, std::vector<Label>& labels,
                        delivery::appender::SeriesBuilder& builder) {
    labels.clear();
    labels.reserve(dp.dimensions.size() + 2);
    // A double of 0 counts as unset: double 0 with int 42 gives 42, 2.5 with 42 gives 2.5, and 0
    // with 0 gives 0. Integers beyond 2^53 in size may be rounded.
    const double value = dp.value.double_value == 0 ? static_cast<double>(dp.value.int_value) : dp.value.double_value;
    auto name = sanitize::PrometheusMetricNameInPlace(std::span<char>(dp.metric.data), /*allow_colon=*/false);
    if (!name) {
      logger_.Debug("ignoring datapoint with invalid metric name", {log::String("metric", dp.metric.data)});
      return false;
    }
    labels.push_back({metric::MXSourceTag, metric::MXSignalFXSource});
    // Uses the returned span, not dp.metric, as the sanitised name can be shorter: 1cpu.load:avg
    // becomes cpu_load_avg, without its first character.
    labels.push_back({metric::PromMetricName, std::string_view(name->data(), name->size())});
    // One bad dimension drops the whole datapoint; nothing has reached the builder yet, so there
    // is nothing to undo.
    for (Dimension& d : dp.dimensions) {
      auto key = sanitize::PrometheusMetricNameInPlace(std::span<char>(d.key.data), /*allow_colon=*/false);
      if (!key) {
        logger_.Debug("ignoring datapoint with invalid dimension name", {log::String("dimension", d.key.data)});
        return false;
      }
      labels.push_back({std::string_view(key->data(), key->size()), d.value.data});
    }
    delivery::appender::MetricTypeWithSource t;
    t.source = quorvprometheus::OPEN_METRICS;
    switch (dp.metric_type) {
      case GAUGE:
        t.prom_type = quorvprometheus::GAUGE;
        t.mx_type = quorvprometheus::MX_GAUGE;
        break;
      case COUNTER:
        t.prom_type = quorvprometheus::COUNTER;
        t.mx_type = quorvprometheus::MX_COUNTER;
        break;
      // A cumulative counter is a counter in prom_type but a gauge in mx_type, the one case here
      // where the two differ.
      case CUMULATIVE_COUNTER:
        t.prom_type = quorvprometheus::COUNTER;
        t.mx_type = quorvprometheus::MX_GAUGE;
        break;
      default:
        logger_.Debug("unsupported metric type", {log::String("metricType", MetricTypeName(dp.metric_type))});
        return false;
    }
    // Sorted by name; of dimensions whose keys sanitise to one name the later one wins, so no series carries a
    // label name twice.
    // An insertion sort for the usual handful: stable and in place (std::stable_sort takes a buffer per call);
    // a datapoint with many dimensions must not cost quadratic time.
    auto by_name = [](const Label& a, const Label& b) { return a.name < b.name; };
    // After this sort the loop below finds no entry out of place and makes just one linear pass.
    if (labels.size() > 32) std::stable_sort(labels.begin(), labels.end(), by_name);
    // The strict comparison never moves a label past one of equal name, so duplicates keep their
    // upload order.
    for (size_t i = 1; i < labels.size(); ++i) {
      Label l = labels[i];
      size_t j = i;
      for (; j > 0 && by_name(l, labels[j - 1]); --j) labels[j] = labels[j - 1];
      labels[j] = l;
    }
    // Keeps the last of each run of equal names. With host_name=first at index 2 and
    // host_name=second at 3, index 2 is skipped and index 3 is written to slot 2, leaving three
    // labels. As out never passes i, no unread label is overwritten.
    size_t out = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i + 1 < labels.size() && labels[i + 1].name == labels[i].name) continue;
      labels[out++] = labels[i];
    }
    labels.resize(out);
    // Only 0 means no timestamp; a negative one is passed on as it is.
    const int64_t ts = dp.timestamp != 0 ? dp.timestamp : now_ms;
    if (Error err = builder.AddFloatSeries(t, labels, ts, value)) {
      logger_.Debug("could not add signalfx series", {log::Err(err)});
      return false;
    }
    return true;
  }

  std::shared_ptr<delivery::appender::BufferedAppender> appender_;
  log::Logger logger_;
  HandlerMetrics m_;
};

}  // namespace

Result<http::Handler> NewSignalFXHandler(Options opts) {
  if (!opts.appender) return Fail(errors::Propagate(errors::New("metrics appender not set")));
  if (!opts.configuration_provider) return Fail(errors::Propagate(errors::New("config provider not set")));
  if (!opts.instrument_options) return Fail(errors::Propagate(errors::New("instrument options not set")));
  const instrument::Options& io = *opts.instrument_options;
  // Prefers the sampled logger, since ConvertDatapoint may log once for every datapoint it drops.
  log::Logger logger = io.HasSampledLogger() ? io.SampledLogger() : io.Logger();
  auto h = std::make_shared<WriteHandler>(std::move(opts.appender), std::move(logger), io.MetricsScope());
  return http::Handler([h](http::Request& req, http::Response& resp) { h->ServeHTTP(req, resp); });
}

Result<component::ComponentPtr> RegisterSignalFXHandler(delivery::components::MetricsBackend& backend,
                                                        const config::Configuration& cfg,
                                                        const instrument::Options& default_opts,
                                                        std::shared_ptr<const config::ConfigurationProvider> provider,
                                                        http::Router& router,
                                                        std::shared_ptr<delivery::metricencoding::Encoder> encoder,
                                                        std::shared_ptr<proto::Pool> pool) {
  log::Logger logger = default_opts.Logger().With({log::String("component", "signalfx_handler")});
  instrument::Options opts = default_opts.SetLogger(logger);
  delivery::appender::Options ao;
  ao.pool = pool ? std::move(pool) : std::shared_ptr<proto::Pool>(proto::NewPool());
  ao.config_provider = provider;
  ao.encoder = std::move(encoder);
  ao.instrument_opts = opts;
  ao.executor = backend.SendExecutor();
  const std::string& type = cfg.backend.type;
  if (type == "noop") {
    ao.metrics_client = delivery::clients::NewNoopClient();
  } else if (type == "local" || type == "gateway") {
    auto client = backend.CreateMetricsClientForTenant("signalfx", cfg.push.signal_fx.retry);
    if (!client) return Fail(errors::WithMessage(client.error(), "unable to create metrics client"));
    ao.metrics_client = std::move(*client);
    const auto& pooling = cfg.backend.connection_pooling;
    // A pool of 4 connections allows 400 requests in flight; a pool of one, or pooling switched
    // off, keeps the appender's own default.
    if (pooling.pool_size > 1 && pooling.EnabledOrDefault()) ao.max_inflight_requests = pooling.pool_size * 100;
    if (cfg.backend.batch_timeout.count() > 0) ao.batch_timeout = cfg.backend.batch_timeout;
  } else if (type == "prometheusRemoteWrite") {
    ao.prom_client = backend.PromRemoteClient();
  } else {
    return Fail(errors::Errorf("unsupported backend type: {}", type));
  }
  auto appender = delivery::appender::BufferedAppender::New(std::move(ao));
  if (!appender) return Fail(errors::WithMessage(appender.error(), "unable to create metric appender for signalfx"));
  (*appender)->Start();
  auto handler = NewSignalFXHandler({*appender, provider, opts});
  if (!handler) return Fail(errors::Propagate(handler.error()));
  logger.Info("signalfx endpoint enabled");
  if (auto r = router.POST("/signalfx/v2/datapoint", handlers::ConvertToRouterHandler(std::move(*handler))); !r) {
    return Fail(r.error());
  }
  // The component shares ownership of the appender, so Stop has a live object whatever happens to
  // the router and its handler.
  return component::FromStop("signalfx", [app = *appender]() -> Error {
    app->Stop();
    return {};
  });
}

}  // namespace quorv::endpoints::signalfx
