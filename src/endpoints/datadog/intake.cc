/*
 * Takes in Datadog agent payloads over HTTP and passes on the entries whose metric name the
 * current filter accepts. A POST to a series or sketch route runs through Forward, which checks
 * filter readiness, content type and encoding in that order, then walks the protobuf body and
 * gives matching entries to a payload builder as raw bytes. The field reader in wire only finds
 * boundaries, so no message is decoded into objects. One handler is shared by the three forwarding
 * routes; the other five answer 202 without looking at the request.
 */
#include "endpoints/datadog/intake.h"

#include "core/handlers/request_body.h"
#include "core/handlers/router_handler.h"

namespace quorv::endpoints::datadog {

namespace wire {

// Only wire type 2 sets f.value; for other types the value is skipped and f.value keeps what an
// earlier call left, so callers must check wire_type first. The bytes 0A 03 61 62 63 give tag 10,
// hence number 1 and type 2, the value "abc" and pos 5.
bool ReadField(std::span<const uint8_t> in, size_t& pos, Field& f) {
  uint64_t tag = 0;
  if (!ReadVarint(in, pos, tag)) return false;
  uint64_t number = tag >> 3;
  // Field numbers have 29 bits and start at 1. Checking before the narrowing cast keeps an
  // oversized number from wrapping into a valid one.
  if (number == 0 || number > 0x1FFFFFFF) return false;
  f.number = static_cast<uint32_t>(number);
  f.wire_type = static_cast<uint32_t>(tag & 7);
  uint64_t v = 0;
  switch (f.wire_type) {
    case 0: return ReadVarint(in, pos, v);
    case 1:
      if (in.size() - pos < 8) return false;
      pos += 8;
      return true;
    case 2:
      // The length is compared with the bytes left while still 64 bits wide, so a huge one cannot
      // wrap pos around the check.
      if (!ReadVarint(in, pos, v) || v > in.size() - pos) return false;
      f.value = in.subspan(pos, static_cast<size_t>(v));
      pos += static_cast<size_t>(v);
      return true;
    case 3: {
      // A group: skipped whole, up to its matching end.
      Field inner;
      while (true) {
        if (pos >= in.size()) return false;
        // The tag is read through a copy of pos, because a tag that does not end the group must be
        // read again by ReadField.
        size_t at = pos;
        uint64_t t = 0;
        if (!ReadVarint(in, at, t)) return false;
        if ((t & 7) == 4) {
          pos = at;
          // The end tag must carry the number that opened the group: 0x0B (field 1, type 3) is
          // closed by 0x0C (field 1, type 4).
          return (t >> 3) == number;
        }
        if (!ReadField(in, pos, inner)) return false;
      }
    }
    case 5:
      if (in.size() - pos < 4) return false;
      pos += 4;
      return true;
    // An end-group tag without an open group lands here, as do types 6 and 7, whose length cannot
    // be known.
    default: return false;
  }
}

}  // namespace wire

namespace {

constexpr std::string_view kSeriesV2OKRespBody = R"({"errors":[]})";
constexpr std::string_view kSketchesRespBody = "OK";

struct ForwardingMetrics {
  explicit ForwardingMetrics(const instrument::scope::Scope& s)
      : rejected_json_not_supported(Errors(s, "json_not_supported")),
        rejected_not_ready(Errors(s, "not_ready")),
        errors(Errors(s, "other")),
        malformed_payload(Errors(s, "malformed_payload")),
        body_too_large(Errors(s, "body_too_large")),
        series_requests_received(s.Tagged({{"endpoint", "series_v2"}}).Counter("dd_requests_received")),
        series_received(s.Tagged({{"payload_type", "series"}}).Counter("dd_series_received")),
        series_forwarded(s.Tagged({{"payload_type", "series"}}).Counter("dd_series_forwarded")),
        sketches_requests_received(s.Tagged({{"endpoint", "sketches"}}).Counter("dd_requests_received")),
        sketches_received(s.Tagged({{"payload_type", "sketch"}}).Counter("dd_series_received")),
        sketches_forwarded(s.Tagged({{"payload_type", "sketch"}}).Counter("dd_series_forwarded")) {}
  static instrument::scope::Counter Errors(const instrument::scope::Scope& s, std::string_view kind) {
    // The error kinds share one counter name and differ only in the error tag.
    return s.Tagged({{"error", std::string(kind)}}).Counter("dd_forwarding_errors");
  }
  instrument::scope::Counter rejected_json_not_supported;
  instrument::scope::Counter rejected_not_ready;
  instrument::scope::Counter errors;
  instrument::scope::Counter malformed_payload;
  instrument::scope::Counter body_too_large;
  instrument::scope::Counter series_requests_received;
  instrument::scope::Counter series_received;
  instrument::scope::Counter series_forwarded;
  instrument::scope::Counter sketches_requests_received;
  instrument::scope::Counter sketches_received;
  instrument::scope::Counter sketches_forwarded;
};

// What differs between the series and the sketch routes.
struct Kind {
  bool sketches;
  // Number of the field inside an entry that holds the metric name: 2 for series, 1 for sketches.
  uint32_t name_field;
  std::string_view read_error;
};
constexpr Kind kSeries{false, 2, "error reading seriesv2 request body"};
constexpr Kind kSketches{true, 1, "error reading sketches request body"};

class ForwardingHandler {
 public:
  ForwardingHandler(std::shared_ptr<const ForwardingFilterProvider> provider, BufferedForwarder* forwarder,
                    log::Logger logger, log::Logger sampled, const instrument::scope::Scope& scope)
      : provider_(std::move(provider)),
        forwarder_(forwarder),
        logger_(std::move(logger)),
        sampled_(std::move(sampled)),
        m_(scope) {}

  void Forward(const Kind& kind, http::Request& req, http::Response& resp) {
    (kind.sketches ? m_.sketches_requests_received : m_.series_requests_received).Inc();
    auto [filter, ready] = provider_->GetFilter();
    // Until a filter is ready the payload is dropped but still answered as accepted. This comes
    // before the content type check, so even a JSON body gets 202 here.
    if (!ready) {
      m_.rejected_not_ready.Inc();
      WriteAccepted(kind, resp);
      return;
    }
    // The match is exact, so a value with a parameter such as a charset is refused too.
    if (req.headers.Get("Content-Type") != "application/x-protobuf") {
      m_.rejected_json_not_supported.Inc();
      resp.SetStatus(400);
      return;
    }
    // Bodies sent without an encoding are walked where they lie; only decoded ones need a buffer.
    std::string_view encoding = req.headers.Get("Content-Encoding");
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
    // Kept per thread so that its capacity serves later requests. After decoding, body points into
    // it, so it must not change while the walk runs.
    thread_local std::string decoded;
    if (encoding == "gzip" || encoding == "deflate") {
      decoded.clear();
      if (auto r = handlers::ReadRequestBody(req, decoded, kMaxDecodedBodyBytes); !r) {
        // Must be read before ReleaseIfLarge, which can empty the buffer. More bytes than the cap
        // is what tells a 413 from a 400.
        const bool too_large = decoded.size() > kMaxDecodedBodyBytes;
        ReleaseIfLarge(decoded);
        if (too_large) {
          m_.body_too_large.Inc();
          resp.SetStatus(413);
          return;
        }
        m_.errors.Inc();
        logger_.Info(kind.read_error, {log::Err(r.error())});
        resp.SetStatus(400);
        return;
      }
      body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size());
    }

    // Fetched only after the last early return, so each builder obtained here reaches Finish
    // below.
    PayloadBuilder* builder =
        kind.sketches ? forwarder_->GetSketchPayloadBuilder() : forwarder_->GetMetricsPayloadBuilder();
    int64_t received = 0;
    int64_t forwarded = 0;
    const ForwardingFilter& f = *filter;
    // An entry without a name field never reaches this callback and so is missing from received as
    // well.
    bool whole = WalkEntries(body, kind.name_field, [&](std::span<const uint8_t> entry, std::string_view name) {
      ++received;
      if (f.Match(name)) {
        builder->AddRaw(entry);
        ++forwarded;
      }
    });
    // A fault does not fail the request: the matches found so far are still sent and the answer
    // stays 202.
    if (!whole) {
      m_.malformed_payload.Inc();
      sampled_.Info("malformed datadog payload: forwarded the entries before the fault",
                    {log::Bool("sketches", kind.sketches), log::Int("entriesReceived", received)});
    }
    // The walk is over, so the decoded bytes may go. An unencoded body lies in the request and
    // leaves the buffer alone.
    if (!body.empty() && body.data() == reinterpret_cast<const uint8_t*>(decoded.data())) ReleaseIfLarge(decoded);
    if (received > 0) (kind.sketches ? m_.sketches_received : m_.series_received).Inc(received);
    if (forwarded > 0) (kind.sketches ? m_.sketches_forwarded : m_.series_forwarded).Inc(forwarded);
    WriteAccepted(kind, resp);
    // The answer is built; the server sends it once this returns, and nothing below can change it.
    builder->Finish();
  }

 private:
  static void ReleaseIfLarge(std::string& buf) {
    // Swapping with an empty string gives the memory back, which clear() need not do. A buffer of
    // 40 MiB is freed, one of 1 MiB is kept for reuse.
    if (buf.capacity() > (16 << 20)) std::string().swap(buf);
  }

  static void WriteAccepted(const Kind& kind, http::Response& resp) {
    if (kind.sketches) {
      resp.headers().Set("Content-Length", "2");
      resp.SetStatus(202);
      resp.Write(kSketchesRespBody);
      return;
    }
    resp.headers().Set("Content-Type", "application/json");
    // Written out by hand: it must equal the length of kSeriesV2OKRespBody, as the 2 above must
    // for "OK".
    resp.headers().Set("Content-Length", "13");
    resp.SetStatus(202);
    resp.Write(kSeriesV2OKRespBody);
  }

  std::shared_ptr<const ForwardingFilterProvider> provider_;
  // Not owned; it must outlive the routes that hold this handler.
  BufferedForwarder* forwarder_;
  log::Logger logger_;
  log::Logger sampled_;
  ForwardingMetrics m_;
};

}  // namespace

Result<void> RegisterDatadogForwardingHandler(std::shared_ptr<const ForwardingFilterProvider> provider,
                                              BufferedForwarder* forwarder, const instrument::Options& opts,
                                              http::Router& router) {
  log::Logger logger = opts.Logger().With({log::String("component", "datadog_forwarder")});
  log::Logger sampled = opts.SampledLogger().With({log::String("component", "datadog_forwarder")});
  // The series and sketch lambdas each hold a reference, so the handler lives as long as the
  // router keeps them.
  auto h = std::make_shared<ForwardingHandler>(std::move(provider), forwarder, logger, sampled, opts.MetricsScope());
  auto route = [&](std::string_view path, http::Handler fn) {
    return router.POST(path, handlers::ConvertToRouterHandlerWithPanicRecovery(logger, std::move(fn)));
  };
  auto series = [h](http::Request& req, http::Response& resp) { h->Forward(kSeries, req, resp); };
  auto sketches = [h](http::Request& req, http::Response& resp) { h->Forward(kSketches, req, resp); };
  auto not_impl = [](http::Request&, http::Response& resp) { resp.SetStatus(202); };
  // Building the list already registers all eight routes; the loop then returns the first failure.
  for (auto r :
       {route("/api/v2/series", series), route("/api/v1/sketches", sketches), route("/api/beta/sketches", sketches),
        route("/api/v1/metadata", not_impl), route("/api/v1/check_run", not_impl),
        route("/api/v1/distribution_points", not_impl), route("/intake", not_impl), route("/intake/", not_impl)}) {
    if (!r) return r;
  }
  return {};
}

}  // namespace quorv::endpoints::datadog
