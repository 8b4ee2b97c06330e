/*
 * Polls PuppetDB with one query and turns each resource of the JSON answer into a scrape target.
 * NewDiscoverer packs copies of the configuration and a shared HTTP client into a refresh
 * function, which RefreshDiscoverer calls at the interval. Each call posts the query, checks the
 * status and content type, and hands the body to PuppetDBGroup. Validate has to pass first, since
 * QueryURL and the request use url and query unchecked. The group's source is built from the URL
 * and the query alone, so it stays the same from one refresh to the next.
 */
#include "discovery/prometheus/sd/puppetdb.h"

#include <charconv>
#include <cmath>
#include <map>

#include "core/http/response.h"
#include "discovery/prometheus/sd/http.h"
#include "discovery/prometheus/sd/http_client.h"
#include "discovery/prometheus/sd/parse_util.h"
#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

constexpr std::string_view kMeta = "__meta_puppetdb_";
constexpr std::string_view kParameterPrefix = "__meta_puppetdb_parameter_";
constexpr std::string_view kSeparator = ",";

// Null, arrays and objects give an empty string. Integers go through double as well, so 1000000
// reads "1e+06".
std::string Scalar(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return FormatShortestG(v.get<double>());
  return {};
}

// The labels of a parameter object, names sanitised; objects flatten into "<name>_<subname>".
void ParameterLabels(const json::Json& params, std::map<std::string, std::string>& out) {
  // Parameters of another type give no labels rather than an error.
  if (!params.is_object()) return;
  for (const auto& [k, v] : params.items()) {
    std::string value;
    if (v.is_object()) {
      std::map<std::string, std::string> sub;
      ParameterLabels(v, sub);
      // The inner call has already sanitised the sub-names. {"labels": {"x.y": {"z": 1}}} gives
      // "x_y_z" inside and "labels_x_y_z" here.
      const std::string prefix = SanitizeLabelName(k + "_");
      for (auto& [sk, sv] : sub) out[prefix + sk] = std::move(sv);
      continue;
    }
    if (v.is_array()) {
      if (v.empty()) continue;
      for (size_t i = 0; i < v.size(); ++i) {
        // An element without text still takes its place between separators, so [{}, {}] becomes
        // ",".
        if (i > 0) value.append(kSeparator);
        value.append(Scalar(v[i]));
      }
    } else {
      value = Scalar(v);
    }
    // Catches empty strings, nulls and arrays of one textless element, such as [{}], which has no
    // separator to keep it.
    if (value.empty()) continue;
    // Names that sanitise alike share one label: "a-b" and "a.b" both become "a_b". The items come
    // in key order, so the value of "a.b" stands.
    out[SanitizeLabelName(k)] = std::move(value);
  }
}

// As the HTTP mechanism's check, but spaces around the value are not forgiven.
bool JSONContentType(std::string_view type) {
  // Only the two ends are looked at, so the space within "application/json; charset=utf-8" does no
  // harm. The casts are needed because std::isspace is undefined for negative char values.
  const bool padded = !type.empty() && (std::isspace(static_cast<unsigned char>(type.front())) != 0 ||
                                        std::isspace(static_cast<unsigned char>(type.back())) != 0);
  return !padded && IsJSONContentType(type);
}

}  // namespace

// The exponent of the shortest scientific form picks the notation: 123456 has exponent 5 and is
// written out, 1e6 has 6 and stays "1e+06".
std::string FormatShortestG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  const char* e = s.data() + s.find('e') + 1;
  // std::from_chars accepts a minus sign but no plus, so the one in "e+06" is stepped over.
  if (*e == '+') ++e;
  std::from_chars(e, sci.ptr, exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  // Overwrites the buffer that s still views, so s must not be read after this. The exponent test
  // above keeps the text short: 1.5e300 in this form would need 301 characters.
  auto fixed = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

Result<void> PuppetDBSDConfig::Validate() {
  if (url.empty()) return Fail(errors::New("URL is missing"));
  auto parts = SplitURL(url);
  if (!parts) return Fail(parts.error());
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Fail(errors::New("URL scheme must be 'http' or 'https'"));
  }
  if (parts->host.empty()) return Fail(errors::New("host is missing in URL"));
  if (query.empty()) return Fail(errors::New("query missing"));
  if (auto ok = ValidateRefreshInterval("puppetdb_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

std::string PuppetDBSDConfig::QueryURL() const {
  std::string base = url.substr(0, url.find_first_of("?#"));
  while (base.ends_with('/')) base.pop_back();
  return base + "/pdb/query/v4";
}

Result<TargetGroup> PuppetDBGroup(const PuppetDBSDConfig& config, std::string_view body) {
  auto doc = json::Parse(body, "error decoding PuppetDB response");
  if (!doc) return Fail(doc.error());
  TargetGroup group;
  // The query goes in unescaped: this text names the group, while the request sends the query in
  // its body.
  group.source = config.QueryURL() + "?query=" + config.query;
  if (!doc->is_array()) return Fail(errors::New("error decoding PuppetDB response: not a JSON array"));
  try {
    for (const auto& r : *doc) {
      // A null element passes and reads as a resource without fields. A number or string throws,
      // and one such element fails the whole body, so no partial group is returned.
      json::ExpectObject(r, "resource");
      std::map<std::string, std::string> ls;
      ls["__address__"] = JoinHostPort(json::String(r, "certname"), config.port);
      ls[std::string(kMeta) + "query"] = config.query;
      for (std::string_view key : {"certname", "resource", "type", "title", "file", "environment"}) {
        ls[std::string(kMeta) + std::string(key)] = json::String(r, key);
      }
      ls[std::string(kMeta) + "exported"] = json::Bool(r, "exported") ? "true" : "false";
      if (auto tags = json::Strings(r, "tags"); !tags.empty()) {
        ls[std::string(kMeta) + "tags"] = JoinTags(tags, kSeparator);
      }
      if (config.include_parameters) {
        std::map<std::string, std::string> params;
        const json::Json* p = json::Field(r, "parameters");
        if (p != nullptr) ParameterLabels(*p, params);
        for (auto& [k, v] : params) ls[std::string(kParameterPrefix) + k] = std::move(v);
      }
      group.targets.push_back(labels::Labels::FromMap(ls));
    }
  } catch (const json::DecodeError& e) {
    return Fail(errors::Errorf("error decoding PuppetDB response: {}", e.what()));
  }
  return group;
}

Result<std::unique_ptr<Discoverer>> PuppetDBSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  auto client = HTTPClient::New(http_client_config, options);
  if (!client) return Fail(client.error());
  // The refresh function runs after this call has returned, so it captures copies and does not
  // depend on this object.
  const PuppetDBSDConfig config = *this;
  std::shared_ptr<HTTPClient> http = std::move(*client);
  const std::string user_agent = options.user_agent;
  RefreshOptions refresh;
  refresh.mechanism = "puppetdb";
  refresh.interval = refresh_interval.get();
  refresh.refresh = [config, http, user_agent](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    HTTPRequest req;
    req.method = "POST";
    req.url = config.QueryURL();
    // Building the body through the JSON library escapes the quotes that queries often contain.
    req.body = nlohmann::json({{"query", config.query}}).dump();
    req.content_type = "application/json";
    req.headers = {{"User-Agent", user_agent}, {"Accept", "application/json"}};
    // Refreshes do not overlap, so a slow server delays the next poll and requests do not pile up.
    req.timeout = config.refresh_interval.get();
    auto resp = http->Do(ctx, req);
    if (!resp) return Fail(resp.error());
    // Other 2xx statuses count as failures too.
    if (resp->status != 200) {
      return Fail(errors::Errorf("server returned HTTP status {} {}", resp->status,
                                 http::StatusText(static_cast<int>(resp->status))));
    }
    if (auto type = resp->Header("Content-Type"); !JSONContentType(type)) {
      return Fail(errors::Errorf("unsupported content type {}", type));
    }
    return OneGroup(PuppetDBGroup(config, resp->body));
  };
  return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(refresh)));
}

}  // namespace quorv::discovery::prometheus::sd
