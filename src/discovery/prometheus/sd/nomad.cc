/*
 * Turns the services registered in a Nomad cluster into a single target group, over Nomad's HTTP
 * API. Each refresh first asks for the list of service names and then makes one request per name,
 * adding the targets of each answer to the group. It is all or nothing: the first failed request
 * or undecodable answer counts one failure and drops what was gathered so far. The two parsers
 * work on plain text bodies and need no client.
 */
#include "discovery/prometheus/sd/nomad.h"

#include <cctype>

#include "core/http/oauth2.h"
#include "discovery/prometheus/sd/go_json.h"
#include "discovery/prometheus/sd/http_client.h"
#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

// True for an empty string too, so a server that is missing or only spaces is refused by Validate.
bool Blank(std::string_view s) {
  for (char c : s) {
    // The cast matters: isspace has undefined behaviour for negative values, which a plain char
    // can hold for non-ASCII bytes.
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "scheme://host[:port]" of the server: the API client keeps only these from its address.
std::string Origin(std::string_view server) {
  const size_t sep = server.find("://");
  // Without a scheme there is nothing to cut by, so the text is used as it stands.
  if (sep == std::string_view::npos) return std::string(server);
  // The search starts behind the "://", or its slashes would end the origin at once. With no path,
  // find_first_of gives npos and substr keeps everything.
  const size_t end = server.find_first_of("/?#", sep + 3);
  return std::string(server.substr(0, end));
}

// The one place that holds the metric's name, so registration and the refresh ask for the same
// counter.
instrument::scope::Counter FailuresCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_nomad_failures_total");
}

}  // namespace

Result<void> NomadSDConfig::Validate() {
  if (Blank(server)) return Fail(errors::New("nomad SD configuration requires a server address"));
  if (auto ok = http_client_config.Validate(); !ok) return ok;
  if (auto ok = ValidateRefreshInterval("nomad_sd_configs", refresh_interval.get()); !ok) return ok;
  return {};
}

namespace nomad {

Result<std::vector<std::string>> ParseServiceList(std::string_view body) {
  // The parser owns the memory that the parsed elements point into, so it must live as long as
  // they are used.
  simdjson::dom::parser parser;
  auto doc = gojson::Parse(parser, body);
  if (!doc) return Fail(doc.error());
  if (auto ok = gojson::ExpectArray(*doc, "services"); !ok) return Fail(ok.error());
  std::vector<std::string> names;
  simdjson::dom::array stubs;
  // get() returns simdjson's error code, so a true value means that there is no array to read. The
  // result is then an empty list and not an error.
  if (doc->get_array().get(stubs)) return names;
  for (gojson::Element stub : stubs) {
    if (auto ok = gojson::ExpectObject(stub, "ServiceRegistrationListStub"); !ok) return Fail(ok.error());
    auto services = gojson::Field(stub, "Services");
    // A namespace entry without services is passed over.
    if (!services) continue;
    if (auto ok = gojson::ExpectArray(*services, "Services"); !ok) return Fail(ok.error());
    simdjson::dom::array list;
    if (services->get_array().get(list)) continue;
    for (gojson::Element s : list) {
      std::string name;
      if (auto ok = gojson::ExpectObject(s, "ServiceRegistrationStub"); !ok) return Fail(ok.error());
      if (auto ok = gojson::Member(s, "ServiceName", name); !ok) return Fail(ok.error());
      // The tags are not used here, but tags of the wrong type still make the answer an error.
      std::vector<std::string> tags;
      if (auto ok = gojson::Member(s, "Tags", tags); !ok) return Fail(ok.error());
      names.push_back(std::move(name));
    }
  }
  return names;
}

// On an error, targets may already hold entries from earlier registrations of the same body, so
// the caller has to discard it.
Result<void> AppendServiceTargets(std::string_view body, std::string_view tag_separator,
                                  std::vector<labels::Labels>& targets) {
  simdjson::dom::parser parser;
  auto doc = gojson::Parse(parser, body);
  if (!doc) return Fail(doc.error());
  if (auto ok = gojson::ExpectArray(*doc, "services"); !ok) return Fail(ok.error());
  simdjson::dom::array regs;
  if (doc->get_array().get(regs)) return {};
  for (gojson::Element r : regs) {
    if (auto ok = gojson::ExpectObject(r, "ServiceRegistration"); !ok) return Fail(ok.error());
    std::string id, service, ns, node, dc, address;
    std::vector<std::string> tags;
    int64_t port = 0;
    // The braces run every decoding step in order before the loop starts; the loop then returns
    // the first error. Nothing is added to targets for a registration with a bad field.
    for (auto ok :
         {gojson::Member(r, "ID", id), gojson::Member(r, "ServiceName", service), gojson::Member(r, "Namespace", ns),
          gojson::Member(r, "NodeID", node), gojson::Member(r, "Datacenter", dc), gojson::Member(r, "Address", address),
          gojson::Member(r, "Port", port), gojson::Member(r, "Tags", tags)}) {
      if (!ok) return Fail(ok.error());
    }
    const std::string port_text = std::to_string(port);
    std::vector<labels::Label> ls = {
        {"__address__", ""},  // filled below
        {"__meta_nomad_address", address},
        {"__meta_nomad_service_address", address},
        {"__meta_nomad_service_port", port_text},
        {"__meta_nomad_service", service},
        {"__meta_nomad_service_id", id},
        {"__meta_nomad_namespace", ns},
        {"__meta_nomad_node_id", node},
        {"__meta_nomad_dc", dc},
    };
    // JoinHostPort puts an IPv6 address in brackets: "::1" with port 1 gives "[::1]:1", while the
    // address labels keep the bare form.
    const std::string addr = JoinHostPort(address, port_text);
    ls[0].value = addr;
    std::string joined;
    // With no tags the label is absent rather than empty. Otherwise the separator also stands at
    // both ends, as in ",metrics,", so a pattern can match a whole tag wherever it is in the list.
    if (!tags.empty()) {
      joined = JoinTags(tags, tag_separator);
      ls.push_back({"__meta_nomad_tags", joined});
    }
    targets.push_back(labels::Labels::New(ls));
  }
  return {};
}

}  // namespace nomad

Result<std::unique_ptr<Discoverer>> NomadSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  auto http = HTTPClient::New(http_client_config, options);
  if (!http) return Fail(http.error());
  struct Shared {
    NomadSDConfig config;
    std::shared_ptr<HTTPClient> http;
    instrument::scope::Counter failures;
  };
  // The refresh function outlives this call and maybe the config as well, so it shares ownership
  // of a copy instead of keeping a pointer to this object.
  auto s = std::make_shared<Shared>(Shared{*this, std::move(*http), FailuresCounter(options.scope)});
  RefreshOptions ro;
  ro.mechanism = "nomad";
  ro.interval = refresh_interval.get();
  ro.refresh = [s](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    // namespace, region, stale: the query in name order.
    std::string query =
        "?namespace=" + http::QueryEscape(s->config.namespace_) + "&region=" + http::QueryEscape(s->config.region);
    // The parameter works by being present, so it has no value, and it is left out altogether when
    // stale answers are not wanted.
    if (s->config.allow_stale) query += "&stale=";
    const std::string origin = Origin(s->config.server);
    // Captures by reference, which is fine because it is only used within this one refresh. The
    // same query goes with the list request and with each service request.
    auto get = [&](const std::string& path) -> Result<std::string> {
      HTTPRequest req;
      req.url = origin + path + query;
      req.headers.emplace_back("Accept", "");  // no Accept header, as the peer's own clients send
      auto resp = s->http->Do(ctx, req);
      if (!resp) return Fail(resp.error());
      if (resp->status != 200) {
        std::string_view body = resp->body;
        // Limits how much of the server's answer ends up in the error message.
        if (body.size() > 512) body = body.substr(0, 512);
        return Fail(errors::Errorf("Unexpected response code: {} ({})", resp->status, body));
      }
      return std::move(resp->body);
    };
    auto list = get("/v1/services");
    // Joins a failed request and a failed decoding into one result, so that either adds exactly
    // one to the failure count.
    Result<std::vector<std::string>> names = list ? nomad::ParseServiceList(*list) : Fail(list.error());
    if (!names) {
      s->failures.Inc();
      return Fail(names.error());
    }
    TargetGroup g;
    // The source is the same on every refresh, so each new result stands for the same group.
    g.source = "Nomad";
    for (const auto& name : *names) {
      // A service name becomes part of the path, so it is escaped as a path segment first.
      auto body = get("/v1/service/" + gojson::PathSegment(name));
      Result<void> ok = body ? nomad::AppendServiceTargets(*body, s->config.tag_separator, g.targets)
                             : Result<void>(Fail(body.error()));
      if (!ok) {
        s->failures.Inc();
        // Returning here also throws away the targets of the services read before this one.
        return Fail(errors::WithMessage(ok.error(), "failed to fetch services"));
      }
    }
    return std::vector<TargetGroup>{std::move(g)};
  };
  return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(ro)));
}

// The counter itself is not needed; asking the scope for it is what creates it.
void NomadSDConfig::RegisterMetrics(const instrument::scope::Scope& scope) { FailuresCounter(scope); }

}  // namespace quorv::discovery::prometheus::sd
