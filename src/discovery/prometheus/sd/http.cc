/*
 * Polls one configured URL for a JSON list of target groups and feeds it to a RefreshDiscoverer. A
 * poll goes from Refresh through Fetch, which checks status and content type, to
 * ParseHTTPTargetGroups and ParseGroup, which follow Go's decoding rules and error texts; one bad
 * group rejects the whole answer. A group is identified by its source, the URL plus its index, so
 * the refresher remembers the length of the last good list and sends empty groups for the indexes
 * that fell off its end.
 */
#include "discovery/prometheus/sd/http.h"

#include <absl/synchronization/mutex.h>

#include <nlohmann/json.hpp>

#include "base/strconv/quote.h"
#include "core/http/headers.h"
#include "core/http/response.h"
#include "discovery/prometheus/label_names.h"
#include "discovery/prometheus/sd/http_client.h"
#include "discovery/prometheus/sd/refresh.h"
#include "scrape/scrape_client.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using nlohmann::json;

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // A scheme has to begin with a letter; digits, "+", "-" and "." are accepted from the second
  // character on.
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The scheme of a URL as written, lower-cased; empty when it has none.
std::string SchemeOf(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && IsSchemeChar(url[i], i == 0)) ++i;
  // The run of scheme characters must be ended by a colon. "example.com/x" stops at "/" and has no
  // scheme, while "localhost:80" yields "localhost", which ValidateURL then turns down.
  if (i == 0 || i >= url.size() || url[i] != ':') return {};
  std::string scheme(url.substr(0, i));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

Result<void> ValidateURL(const std::string& url) {
  if (url.empty()) return Fail(errors::New("URL is missing"));
  const std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") return Fail(errors::New("URL scheme must be 'http' or 'https'"));
  // Lower-casing keeps the length, so this skips exactly the scheme and its colon.
  std::string_view rest = std::string_view(url).substr(scheme.size() + 1);
  if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#') {
    return Fail(errors::New("host is missing in URL"));
  }
  CURLU* u = curl_url();
  // The checks above give the common mistakes their own messages; libcurl's parser then judges the
  // rest of the URL, such as a bad port.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Fail(errors::Errorf("parse {}: {}", strconv::Quote(url), curl_url_strerror(rc)));
  }
  return {};
}

// The one key of a group an object key names, keys compared without case as Go's decoder does.
bool KeyIs(std::string_view key, std::string_view want) { return http::EqualFold(key, want); }

// Whatever is not matched counts as "string", null included, so callers deal with null before they
// ask.
std::string_view JSONKind(const json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "string";
}

Result<TargetGroup> ParseGroup(const json& item, const std::string& url, size_t index) {
  // A null entry is an error, whereas an empty object gives a group without targets.
  if (item.is_null()) return Fail(errors::New("nil target group item found"));
  if (!item.is_object()) {
    return Fail(errors::Errorf("json: cannot unmarshal {} into Go value of type targetgroup.Group", JSONKind(item)));
  }
  std::vector<std::string> targets;
  std::vector<std::pair<std::string, std::string>> group_labels;
  for (const auto& [key, value] : item.items()) {
    if (KeyIs(key, "targets")) {
      // "Targets" and "targets" both match, so the one visited later replaces the earlier list
      // instead of adding to it. A null value leaves the list empty.
      targets.clear();
      if (value.is_null()) continue;
      if (!value.is_array()) {
        return Fail(errors::Errorf("json: cannot unmarshal {} into Go struct field .targets of type []string",
                                   JSONKind(value)));
      }
      for (const auto& t : value) {
        // As in Go, null decodes to an empty string; the entry is kept and becomes a target with
        // an empty address.
        if (t.is_null()) {
          targets.emplace_back();
          continue;
        }
        if (!t.is_string()) {
          return Fail(
              errors::Errorf("json: cannot unmarshal {} into Go struct field .targets of type string", JSONKind(t)));
        }
        targets.push_back(t.get<std::string>());
      }
    } else if (KeyIs(key, "labels")) {
      group_labels.clear();
      if (value.is_null()) continue;
      if (!value.is_object()) {
        return Fail(errors::Errorf("json: cannot unmarshal {} into Go struct field .labels of type model.LabelSet",
                                   JSONKind(value)));
      }
      for (const auto& [name, v] : value.items()) {
        // One invalid label name fails the group and thereby the whole answer.
        if (auto ok = CheckLabelName(name); !ok) return Fail(ok.error());
        if (v.is_null()) {
          group_labels.emplace_back(name, "");
          continue;
        }
        if (!v.is_string()) {
          return Fail(errors::Errorf("json: cannot unmarshal {} into Go struct field .labels of type model.LabelValue",
                                     JSONKind(v)));
        }
        group_labels.emplace_back(name, v.get<std::string>());
      }
    } else {
      // Unknown keys are refused, so a misspelling such as "target" is reported and does not pass
      // as a group without targets.
      return Fail(errors::Errorf("json: unknown field {}", strconv::Quote(key)));
    }
  }
  TargetGroup g;
  // For index 2 the source is the URL followed by ":2". Refresh builds the same text for vanished
  // groups, so the two must stay in step.
  g.source = url + ":" + std::to_string(index);
  g.targets.reserve(targets.size());
  // A target carries its address alone; the served labels stay on the group.
  for (const auto& t : targets) g.targets.push_back(labels::Labels::New({{"__address__", t}}));
  std::vector<labels::Label> ls;
  ls.reserve(group_labels.size() + 1);
  for (const auto& [name, value] : group_labels) {
    // The configured URL wins over a served label of the same name.
    if (name != "__meta_url") ls.push_back({name, value});
  }
  ls.push_back({"__meta_url", url});
  g.labels = labels::Labels::New(ls);
  return g;
}

// Shared by the refresher and RegisterMetrics so that both use the same metric name.
instrument::scope::Counter FailuresCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_http_failures_total");
}

// Polls the endpoint; remembers how many groups the last good answer had, so that groups that vanish from the
// list are sent empty and their targets go.
class HTTPRefresher {
 public:
  HTTPRefresher(HTTPSDConfig config, std::shared_ptr<HTTPClient> client, const DiscovererOptions& options)
      : config_(std::move(config)),
        client_(std::move(client)),
        user_agent_(options.user_agent),
        failures_(FailuresCounter(options.scope)) {}

  Result<std::vector<TargetGroup>> Refresh(const core::Context& ctx) {
    auto groups = Fetch(ctx);
    if (!groups) {
      // last_count_ stays as it was on failure, so groups that vanish during an outage are still
      // emptied by the next good answer.
      failures_.Inc(1);
      return groups;
    }
    const size_t served = groups->size();
    size_t last;
    {
      absl::MutexLock l(&mu_);
      // Reads the old count and stores the new one in a single step under the lock, which is not
      // held during the request.
      last = std::exchange(last_count_, served);
    }
    // If the last list had 5 groups and this one has 3, empty groups go out for indexes 3 and 4.
    // The next poll compares with 3, so they are sent just once. On the first poll last is 0 and
    // nothing is added.
    for (size_t i = served; i < last; ++i) {
      groups->push_back(TargetGroup{.targets = {}, .labels = {}, .source = config_.url + ":" + std::to_string(i)});
    }
    return groups;
  }

 private:
  Result<std::vector<TargetGroup>> Fetch(const core::Context& ctx) {
    HTTPRequest req;
    req.url = config_.url;
    req.timeout = config_.refresh_interval.get();
    req.headers = {
        {"User-Agent", user_agent_},
        {"Accept", "application/json"},
        {"X-Prometheus-Refresh-Interval-Seconds", scrape::FormatTimeoutSeconds(config_.refresh_interval.get())},
    };
    auto res = client_->Do(ctx, req);
    if (!res) return Fail(res.error());
    // Only 200 will do; other 2xx codes such as 204 are errors too.
    if (res->status != 200) {
      return Fail(errors::Errorf("server returned HTTP status {} {}", res->status,
                                 http::StatusText(static_cast<int>(res->status))));
    }
    const std::string_view content_type = res->Header("Content-Type");
    // Tested before the body is parsed, so an HTML page served with status 200 is reported by its
    // type and not as broken JSON.
    if (!IsJSONContentType(content_type)) {
      return Fail(errors::Errorf("unsupported content type {}", strconv::Quote(content_type)));
    }
    return ParseHTTPTargetGroups(res->body, config_.url);
  }

  const HTTPSDConfig config_;
  const std::shared_ptr<HTTPClient> client_;
  const std::string user_agent_;
  instrument::scope::Counter failures_;
  absl::Mutex mu_;
  // Number of groups in the last good answer, without the empty ones added for vanished indexes.
  size_t last_count_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

bool IsJSONContentType(std::string_view content_type) {
  std::string_view s = content_type;
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  constexpr std::string_view kType = "application/json";
  // Compares only the leading part; "application/jsonx" gets past this line and fails below, where
  // a semicolon must follow.
  if (s.size() < kType.size() || !http::EqualFold(s.substr(0, kType.size()), kType)) return false;
  s.remove_prefix(kType.size());
  if (s.empty()) return true;
  // Blanks are allowed after the semicolon but not before it, so "application/json ;charset=utf-8"
  // is refused.
  if (s.front() != ';') return false;
  s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  // The charset must be all that remains: a bare trailing semicolon, another charset or a further
  // parameter is refused.
  return http::EqualFold(s, "charset=utf-8") || http::EqualFold(s, "charset=\"utf-8\"");
}

Result<std::vector<TargetGroup>> ParseHTTPTargetGroups(std::string_view body, const std::string& url) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(errors::New("invalid JSON in the response body"));
  if (!doc.is_array()) {
    // null is named here because JSONKind would call it a string.
    return Fail(errors::Errorf("json: cannot unmarshal {} into Go value of type []*targetgroup.Group",
                               doc.is_null() ? "null" : JSONKind(doc)));
  }
  std::vector<TargetGroup> out;
  out.reserve(doc.size());
  // The position becomes part of the source, so a group inserted at the front shifts the identity
  // of those behind it.
  for (size_t i = 0; i < doc.size(); ++i) {
    auto g = ParseGroup(doc[i], url, i);
    if (!g) return Fail(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

Result<void> HTTPSDConfig::Validate() {
  if (auto ok = ValidateURL(url); !ok) return ok;
  if (auto ok = ValidateRefreshInterval("http_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

Result<std::unique_ptr<Discoverer>> HTTPSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  auto client = HTTPClient::New(http_client_config, options);
  if (!client) return Fail(client.error());
  // Shared ownership keeps the refresher alive as long as the closure, and copies of the closure
  // all see the same last_count_. The refresher itself cannot be copied, as it holds a mutex.
  auto refresher = std::make_shared<HTTPRefresher>(*this, std::move(*client), options);
  return std::unique_ptr<Discoverer>(new RefreshDiscoverer(
      options, RefreshOptions{.mechanism = "http",
                              .interval = refresh_interval.get(),
                              .refresh = [refresher](const core::Context& ctx) { return refresher->Refresh(ctx); }}));
}

void HTTPSDConfig::RegisterMetrics(const instrument::scope::Scope& scope) { FailuresCounter(scope); }

}  // namespace quorv::discovery::prometheus::sd
