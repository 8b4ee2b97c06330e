/*
 * Long-polls a Kuma control plane for monitoring assignments and hands them on as one target
 * group. NewDiscoverer checks the server's scheme, makes the HTTP client and builds a
 * KumaDiscoverer, whose Run calls Poll in a loop. A poll posts the version and nonce of the last
 * accepted answer, and ParseKumaResponse turns a 200 answer into the group and the next version
 * and nonce. A 304 or a failure changes none of that state and sends no group.
 */
#include "discovery/prometheus/sd/kuma.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>

#include "discovery/prometheus/sd/http_client.h"
#include "discovery/prometheus/sd/metrics.h"
#include "discovery/prometheus/sd/parse_util.h"
#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLabelPrefix = "__meta_kuma_label_";

// Protobuf JSON accepts both the field's own name and its lowerCamel form.
std::string ProtoString(const json::Json& obj, std::string_view proto_name, std::string_view json_name) {
  // The proto name wins once json::Field finds it; the lowerCamel name is read just when it does
  // not.
  if (const auto* f = json::Field(obj, proto_name); f != nullptr) return json::String(obj, proto_name);
  return json::String(obj, json_name);
}

// Waits until t or the cancellation of ctx; false once cancelled.
bool WaitUntil(const core::Context& ctx, Clock::time_point t) {
  // The callback shares ownership of the promise, so the promise lives as long as the registration
  // holds the callback, whatever the order in which the locals are destroyed.
  auto cancelled = std::make_shared<std::promise<void>>();
  auto signal = cancelled->get_future();
  core::ContextRegistration reg(ctx, [cancelled] { cancelled->set_value(); });
  // A timeout means that t came first; a ready future means cancellation. A t already past does
  // not block.
  return signal.wait_until(t) == std::future_status::timeout;
}

instrument::scope::Counter FailuresCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_kuma_fetch_failures_total");
}
instrument::scope::Counter SkippedCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_kuma_fetch_skipped_updates_total");
}
instrument::scope::Timer FetchDuration(const instrument::scope::Scope& scope) {
  return DurationSummary(scope, "prometheus_sd_kuma_fetch_duration_seconds");
}

// version_ and nonce_ carry state from one poll to the next and have no lock, so Run must not run
// twice at once on one object.
class KumaDiscoverer final : public Discoverer {
 public:
  KumaDiscoverer(const KumaSDConfig& config, const DiscovererOptions& options, std::shared_ptr<HTTPClient> http)
      : config_(config),
        logger_(options.logger),
        user_agent_(options.user_agent),
        http_(std::move(http)),
        client_id_(config.client_id.empty() ? KumaDefaultClientID() : config.client_id),
        failures_(FailuresCounter(options.scope)),
        skipped_(SkippedCounter(options.scope)),
        duration_(FetchDuration(options.scope)) {}

  void Run(const core::Context& ctx, const GroupsSink& up) override {
    // At least 1ms, so that the division by interval further down cannot be by zero.
    const auto interval =
        std::max(config_.refresh_interval.get(), std::chrono::nanoseconds(std::chrono::milliseconds(1)));
    auto next = Clock::now();
    while (!ctx.Cancelled()) {
      Poll(ctx, up);
      if (ctx.Cancelled()) return;
      // Counts from the previous deadline, not from the end of the poll, so the time a poll takes
      // does not stretch the period.
      next += interval;
      const auto now = Clock::now();
      if (next <= now) {
        // Drops the ticks that a slow poll missed, then polls again at once. With a 15s interval,
        // next at 15s and now at 52s, 37s / 15s gives 2, so next moves to 45s, and the following
        // round adds 15s to reach 60s.
        next += ((now - next) / interval) * interval;
        continue;
      }
      if (!WaitUntil(ctx, next)) return;
    }
  }

 private:
  void Poll(const core::Context& ctx, const GroupsSink& up) {
    const auto start = Clock::now();
    HTTPRequest req;
    req.method = "POST";
    req.url = config_.FetchURL();
    req.body = KumaRequestBody(version_, nonce_, client_id_);
    req.content_type = "application/json";
    req.headers = {{"User-Agent", user_agent_}, {"Accept", "application/json"}};
    // The client waits 15s longer than the fetch-timeout sent in the URL, so the server can end an
    // idle long poll before the client gives up: 2m15s for the default of 2m.
    req.timeout = config_.fetch_timeout.get() + std::chrono::seconds(15);
    auto resp = http_->Do(ctx, req);
    // Recorded before the outcome is looked at, so 304s, failures and cancelled fetches count too,
    // with the time spent waiting on the server.
    duration_.Record(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
    // Must precede the error check, or a fetch cut short by shutdown would count as a failure.
    if (ctx.Cancelled()) return;
    if (!resp) return Failed(resp.error());
    if (resp->status == 304) {
      skipped_.Inc(1);
      return;
    }
    if (resp->status != 200) {
      return Failed(errors::Errorf("non 200 status '{}' response during xDS fetch", resp->status));
    }
    auto parsed = ParseKumaResponse(resp->body);
    if (!parsed) return Failed(parsed.error());
    // Moves on only after the whole body has parsed. A rejected answer leaves the old pair, so the
    // next request still names the last version that was accepted.
    version_ = std::move(parsed->version);
    nonce_ = std::move(parsed->nonce);
    std::vector<TargetGroup> groups;
    // Sent even without targets, so that the receiver learns that the list is now empty.
    groups.push_back(std::move(parsed->group));
    up(std::move(groups));
  }

  void Failed(const Error& err) {
    failures_.Inc(1);
    logger_.Error("Error fetching Kuma monitoring assignments", {log::String("err", err.Message())});
  }

  KumaSDConfig config_;
  log::Logger logger_;
  std::string user_agent_;
  std::shared_ptr<HTTPClient> http_;
  std::string client_id_;
  std::string version_;
  std::string nonce_;
  instrument::scope::Counter failures_;
  instrument::scope::Counter skipped_;
  instrument::scope::Timer duration_;
};

}  // namespace

// Requires a scheme and a host but does not compare the scheme; NewDiscoverer is what insists on
// http or https.
Result<void> KumaSDConfig::Validate() {
  if (server.empty()) return Fail(errors::Errorf("kuma SD server must not be empty: {}", server));
  auto parts = SplitURL(server);
  if (!parts) return Fail(parts.error());
  if (parts->scheme.empty() || parts->host.empty()) {
    return Fail(errors::Errorf("kuma SD server must not be empty and have a scheme: {}", server));
  }
  if (auto ok = ValidateRefreshInterval("kuma_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

std::string KumaSDConfig::FetchURL() const {
  std::string base = server.substr(0, server.find_first_of("?#"));
  while (base.ends_with('/')) base.pop_back();
  return base + "/v3/discovery:monitoringassignments?fetch-timeout=" + FormatModelDuration(fetch_timeout.get());
}

std::string KumaRequestBody(std::string_view version, std::string_view nonce, std::string_view node_id) {
  // Fields in the order protobuf JSON writes them; zero values left out.
  nlohmann::ordered_json body;
  if (!version.empty()) body["version_info"] = version;
  // The double braces make an object, {"id":"prom-1"}; single ones would make a two-element array.
  body["node"] = {{"id", node_id}};
  body["type_url"] = kKumaMADSTypeURL;
  if (!nonce.empty()) body["response_nonce"] = nonce;
  return body.dump();
}

// All or nothing: one resource or target of the wrong shape or type fails the whole answer, even
// if targets before it were read.
Result<KumaResponse> ParseKumaResponse(std::string_view body) {
  auto doc = json::Parse(body, "error decoding xDS response");
  if (!doc) return Fail(doc.error());
  KumaResponse out;
  out.group.source = "kuma";
  try {
    json::ExpectObject(*doc, "DiscoveryResponse");
    out.version = ProtoString(*doc, "version_info", "versionInfo");
    out.nonce = json::String(*doc, "nonce");
    const std::string type_url = ProtoString(*doc, "type_url", "typeUrl");
    if (type_url != kKumaMADSTypeURL) {
      return Fail(errors::Errorf("received invalid typeURL for Kuma MADS v1 Resource: {}", type_url));
    }
    for (const auto& res : json::Array(*doc, "resources")) {
      json::ExpectObject(res, "resource");
      if (const auto type = json::String(res, "@type"); type != kKumaMADSTypeURL) {
        return Fail(errors::Errorf("received invalid typeURL for Kuma MADS v1 Resource: {}", type));
      }
      const std::string mesh = json::String(res, "mesh");
      const std::string service = json::String(res, "service");
      const auto assignment_labels = json::StringMap(res, "labels");
      for (const auto& t : json::Array(res, "targets")) {
        json::ExpectObject(t, "target");
        // Each name holds one value and a later write replaces an earlier one, so the order of the
        // two label loops decides which value stays.
        std::map<std::string, std::string> ls;
        const std::string name = json::String(t, "name");
        ls["__address__"] = json::String(t, "address");
        ls["instance"] = name;
        ls["__scheme__"] = json::String(t, "scheme");
        ls["__metrics_path__"] = ProtoString(t, "metrics_path", "metricsPath");
        ls["__meta_kuma_mesh"] = mesh;
        ls["__meta_kuma_service"] = service;
        ls["__meta_kuma_dataplane"] = name;
        for (const auto& [k, v] : json::StringMap(t, "labels"))
          ls[std::string(kLabelPrefix) + SanitizeLabelName(k)] = v;
        // The assignment's labels win over the target's.
        for (const auto& [k, v] : assignment_labels) ls[std::string(kLabelPrefix) + SanitizeLabelName(k)] = v;
        out.group.targets.push_back(labels::Labels::FromMap(ls));
      }
    }
  } catch (const json::DecodeError& e) {
    // The json helpers report wrong shapes by throwing; turning that into a Result here matters
    // because Poll catches nothing.
    return Fail(errors::Errorf("error decoding xDS response: {}", e.what()));
  }
  return out;
}

std::string KumaDefaultClientID() {
  char host[256] = {};
  // The last byte is held back and the buffer starts zeroed, so host stays terminated even if the
  // name is cut short.
  if (gethostname(host, sizeof(host) - 1) != 0) return "prometheus";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      char name[NI_MAXHOST] = {};
      // NI_NAMEREQD makes an address without a name fail instead of coming back as digits, and the
      // loop then tries the next address.
      if (getnameinfo(a->ai_addr, a->ai_addrlen, name, sizeof(name), nullptr, 0, NI_NAMEREQD) == 0) {
        // The list must be freed on this way out as well as after the loop; name is a separate
        // buffer and stays valid.
        freeaddrinfo(res);
        return std::string(name) + ".";
      }
    }
    freeaddrinfo(res);
  }
  return host;
}

Result<std::unique_ptr<Discoverer>> KumaSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  auto parts = SplitURL(server);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return Fail(errors::New("kuma_sd: invalid xDS server URL protocol. must be either 'http' or 'https'"));
  }
  auto client = HTTPClient::New(http_client_config, options);
  if (!client) return Fail(client.error());
  return std::unique_ptr<Discoverer>(new KumaDiscoverer(*this, options, *client));
}

void KumaSDConfig::RegisterMetrics(const instrument::scope::Scope& scope) {
  FailuresCounter(scope);
  SkippedCounter(scope);
  FetchDuration(scope);
}

}  // namespace quorv::discovery::prometheus::sd
