/*
 * Turns the state of scrape targets and their configurations into the values and JSON that the
 * debug pages show. Data is read from a viewer by ReadViewer, copied target by target into plain
 * ScrapeTarget values by PromTargetToDebug, sorted, and written by the ToJSON methods. AllTargets
 * gives one flat list over several viewers, while TransformToTargetList groups the targets by job
 * and adds each job's configuration through ScrapeConfigJSON. Configurations are held by raw
 * pointer during this work, so the maps they come from must live until it is done.
 */
#include "endpoints/debug/targets.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>

#include "scrape/relabel/config.h"

namespace quorv::endpoints::debug {
namespace {

using json = nlohmann::ordered_json;

struct URLParts {
  std::string scheme;
  std::string host;  // with the port
  std::string path;
};

URLParts SplitURL(std::string_view url) {
  URLParts out;
  if (auto pos = url.find("://"); pos != std::string_view::npos) {
    out.scheme = std::string(url.substr(0, pos));
    url.remove_prefix(pos + 3);
  }
  size_t end = url.find_first_of("/?#");
  out.host = std::string(url.substr(0, end));
  if (end != std::string_view::npos && url[end] == '/') {
    std::string_view rest = url.substr(end);
    out.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  }
  return out;
}

// The port of "host:port" or "[v6]:port"; 0 when there is none or it is not a 32-bit decimal number.
uint32_t PortOf(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return 0;
  // In "[::1]" the last colon belongs to the address, since the bracket closes after it; in
  // "[::1]:9100" it precedes the port. The first test is needed because rfind gives npos for a
  // host without brackets, which is greater than any position.
  if (host.find(']') != std::string_view::npos && host.rfind(']') > colon) return 0;
  std::string_view digits = host.substr(colon + 1);
  uint32_t port = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first character that is not a digit, so "91x" would pass as 91 without
  // the check of the end; a number beyond 32 bits is caught by the error code.
  if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) return 0;
  return port;
}

// Puts the redacted form in place of the value. A new field that holds a secret has to go through
// this function or SecretList.
json Secret(const config::Secret& s) { return std::string(s.Redacted()); }

// Keeps one entry per secret, so the number of values stays visible.
json SecretList(const std::vector<config::Secret>& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(Secret(s));
  return out;
}

json TLSConfigJSON(const scrape::TLSConfig& t) {
  // The JSON library makes an object of a braced list only if each entry is a pair that begins
  // with a string; one entry of another shape would turn the whole into an array.
  return json{{"CA", t.ca},
              {"CAFile", t.ca_file},
              {"Cert", t.cert},
              {"CertFile", t.cert_file},
              {"Key", Secret(t.key)},
              {"KeyFile", t.key_file},
              {"ServerName", t.server_name},
              {"InsecureSkipVerify", t.insecure_skip_verify},
              {"MinVersion", t.min_version},
              {"MaxVersion", t.max_version}};
}

// The proxy URL with a password in it masked.
std::string MaskURLPassword(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t at = url.find('@', start);
  if (at == std::string::npos || url.find('/', start) < at) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + std::string(config::Secret::kPlaceholder) + url.substr(at);
}

json ProxyJSON(const scrape::ProxyConfig& p) {
  json headers = json::object();
  for (const auto& [name, values] : p.proxy_connect_header) headers[name] = SecretList(values);
  return json{{"ProxyURL", MaskURLPassword(p.proxy_url)},
              {"NoProxy", p.no_proxy},
              {"ProxyFromEnvironment", p.proxy_from_environment},
              {"ProxyConnectHeader", std::move(headers)}};
}

json HTTPClientConfigJSON(const scrape::HTTPClientConfig& c) {
  json out = json::object();
  // The three optional ways to authenticate are written as null when unset instead of being left
  // out, so the set of keys is the same for each configuration.
  if (c.basic_auth) {
    out["BasicAuth"] = json{{"Username", c.basic_auth->username},
                            {"UsernameFile", c.basic_auth->username_file},
                            {"Password", Secret(c.basic_auth->password)},
                            {"PasswordFile", c.basic_auth->password_file}};
  } else {
    out["BasicAuth"] = nullptr;
  }
  if (c.authorization) {
    out["Authorization"] = json{{"Type", c.authorization->type},
                                {"Credentials", Secret(c.authorization->credentials)},
                                {"CredentialsFile", c.authorization->credentials_file}};
  } else {
    out["Authorization"] = nullptr;
  }
  if (c.oauth2) {
    const auto& o = *c.oauth2;
    out["OAuth2"] = json{{"ClientID", o.client_id},
                         {"ClientSecret", Secret(o.client_secret)},
                         {"ClientSecretFile", o.client_secret_file},
                         {"Scopes", o.scopes},
                         {"TokenURL", o.token_url},
                         {"EndpointParams", o.endpoint_params},
                         {"TLSConfig", TLSConfigJSON(o.tls_config)},
                         {"ProxyConfig", ProxyJSON(o.proxy)}};
  } else {
    out["OAuth2"] = nullptr;
  }
  out["BearerToken"] = Secret(c.bearer_token);
  out["BearerTokenFile"] = c.bearer_token_file;
  out["TLSConfig"] = TLSConfigJSON(c.tls_config);
  out["ProxyConfig"] = ProxyJSON(c.proxy);
  out["FollowRedirects"] = c.follow_redirects;
  out["EnableHTTP2"] = c.enable_http2;
  json headers = json::object();
  for (const auto& [name, h] : c.http_headers) {
    headers[name] = json{{"Values", h.values}, {"Secrets", SecretList(h.secrets)}, {"Files", h.files}};
  }
  out["HTTPHeaders"] = std::move(headers);
  return out;
}

json RelabelJSON(const std::vector<relabel::Config>& rules) {
  json out = json::array();
  for (const auto& r : rules) {
    // Tells labels that were not set, null, from a list that is empty, []. Both arms are wrapped
    // in json because ?: needs one common type.
    out.push_back(json{{"SourceLabels", r.source_labels ? json(*r.source_labels) : json(nullptr)},
                       {"Separator", r.separator},
                       {"Regex", std::string(r.regex.String())},
                       {"Modulus", r.modulus},
                       {"TargetLabel", r.target_label},
                       {"Replacement", r.replacement},
                       {"Action", std::string(relabel::ActionName(r.action))}});
  }
  return out;
}

json ParamsJSON(const std::map<std::string, std::vector<std::string>>& params) {
  // Starts as an object because a default value would be null, and no parameters should show as
  // {}.
  json out = json::object();
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

}  // namespace

// Writes local time with its offset, and the fraction only as long as needed. The time zone is
// that of the process, so the same instant can read differently on another host.
std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Rounds down rather than towards zero, so that the rest is never negative: half a second before
  // 1970 is second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits comes before the zeros are trimmed: 5 ms is 5000000 ns, then
    // "005000000", then ".005". Unpadded it would read as ".5".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    // An offset of -18000 s is made positive first and gives "-05:00"; otherwise the minus sign
    // would show up in the division results too.
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Duration, content encoding, body sample and error are left out when zero or empty; the other
// keys are always there, so a count of 0 is shown as 0.
json ScrapeOutcomeView::ToJSON() const {
  json out = json::object();
  out["protocol"] = protocol;
  out["health"] = health;
  out["timestamp"] = RFC3339Nano(timestamp);
  if (duration.count() != 0) out["duration"] = duration.count();
  out["content_type"] = content_type;
  if (!content_encoding.empty()) out["content_encoding"] = content_encoding;
  out["body_size"] = body_size;
  out["http_status_code"] = http_status_code;
  if (!body_sample.empty()) out["body_sample"] = body_sample;
  out["scraped"] = scraped;
  out["dropped"] = dropped;
  out["ingested"] = ingested;
  if (!error_msg.empty()) out["error"] = error_msg;
  return out;
}

// Flags appear only when true and durations only when not zero, so a missing key covers both an
// unset value and a target without a configuration. A port of 0 is written, and means that the URL
// named none.
json ScrapeTarget::ToJSON() const {
  json out = json::object();
  if (!labels.empty()) {
    json ls = json::object();
    for (const auto& [k, v] : labels) ls[k] = v;
    out["labels"] = std::move(ls);
  }
  out["instance_name"] = instance_name;
  out["job_name"] = job_name;
  out["address"] = address;
  out["port"] = port;
  out["path"] = path;
  out["scheme"] = scheme;
  if (scrape_interval.count() != 0) out["scrape_interval"] = scrape_interval.count();
  if (scrape_timeout.count() != 0) out["scrape_timeout"] = scrape_timeout.count();
  if (honor_labels) out["honor_labels"] = true;
  if (honor_timestamps) out["honor_timestamps"] = true;
  if (!params.empty()) out["params"] = ParamsJSON(params);
  if (!scrape_outcomes.empty()) {
    json list = json::array();
    for (const auto& o : scrape_outcomes) list.push_back(o.ToJSON());
    out["scrape_outcomes"] = std::move(list);
  }
  return out;
}

// Copies everything it needs, so the result stays valid after the target or the configuration is
// gone. With a null config the interval, timeout, flags and parameters keep their defaults.
ScrapeTarget PromTargetToDebug(const scrape::Target& target, const scrape::ScrapeConfig* config) {
  ScrapeTarget out;
  // A target without labels keeps empty job and instance names and thus sorts to the front in
  // AllTargets.
  if (auto ls = target.Labels()) {
    out.labels = ls->Map();
    out.instance_name = std::string(ls->Get("instance"));
    out.job_name = std::string(ls->Get("job"));
  }
  URLParts url = SplitURL(target.URL());
  out.address = url.host;
  // The address keeps its port, so this number repeats part of it: "h:9100" gives 9100.
  out.port = PortOf(url.host);
  out.path = url.path;
  out.scheme = url.scheme;
  if (config) {
    out.scrape_interval = config->scrape_interval;
    out.scrape_timeout = config->scrape_timeout;
    out.honor_labels = config->honor_labels;
    out.honor_timestamps = config->honor_timestamps;
    out.params = config->params;
  }
  for (const scrape::ScrapeOutcome& o : target.LastScrapeOutcomes()) {
    ScrapeOutcomeView v;
    v.protocol = o.Protocol;
    v.health = o.Health;
    v.timestamp = o.Timestamp;
    v.duration = o.Duration;
    v.content_type = o.ContentType;
    v.content_encoding = o.ContentEncoding;
    v.body_size = o.BodySize;
    v.http_status_code = o.HTTPStatusCode;
    v.body_sample = o.BodySample;
    v.scraped = o.Scraped;
    v.dropped = o.RelabelDropped;
    v.ingested = o.AppendSuccess;
    // Only the message is kept; without an error the text stays empty and ToJSON drops the key.
    if (o.Error) v.error_msg = o.Error.Message();
    out.scrape_outcomes.push_back(std::move(v));
  }
  return out;
}

json TransformToTargetList(const std::map<std::string, std::vector<std::shared_ptr<scrape::Target>>>& active,
                           const std::map<std::string, std::shared_ptr<const scrape::ScrapeConfig>>& configs) {
  // The config pointer refers into the caller's map of configurations and is null for a job that
  // has none.
  struct Group {
    std::string job;
    const scrape::ScrapeConfig* config = nullptr;
    std::vector<ScrapeTarget> targets;
  };
  std::vector<Group> groups;
  for (const auto& [job, targets] : active) {
    Group g;
    g.job = job;
    if (auto it = configs.find(job); it != configs.end() && it->second) g.config = it->second.get();
    for (const auto& t : targets) {
      // Null targets are skipped, but the group remains, so a job with no other targets still
      // appears with an empty list.
      if (t) g.targets.push_back(PromTargetToDebug(*t, g.config));
    }
    // A stable sort, so targets with the same instance name keep the order in which the viewer
    // gave them.
    std::stable_sort(g.targets.begin(), g.targets.end(),
                     [](const ScrapeTarget& a, const ScrapeTarget& b) { return a.instance_name < b.instance_name; });
    groups.push_back(std::move(g));
  }
  // By the configuration's job name; a job whose configuration went away in a reload between the two reads goes
  // last, by its own name.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    // Past this line either both groups have a configuration or neither has, so testing one of
    // them is enough for the next comparison.
    if ((a.config == nullptr) != (b.config == nullptr)) return a.config != nullptr;
    if (a.config) return a.config->job_name < b.config->job_name;
    return a.job < b.job;
  });
  json out = json::array();
  for (const auto& g : groups) {
    json targets = json::array();
    for (const auto& t : g.targets) targets.push_back(t.ToJSON());
    out.push_back(json{{"scrape_config", g.config ? ScrapeConfigJSON(*g.config) : json(nullptr)},
                       {"targets", std::move(targets)}});
  }
  return out;
}

// Two separate reads, so a reload in between can leave an active job without its configuration;
// both users of such a pair look the job up and accept a miss.
ViewerState ReadViewer(TargetViewer& viewer) {
  ViewerState s;
  s.configs = viewer.ScrapeConfigs();
  s.active = viewer.TargetsActive();
  return s;
}

std::vector<ScrapeTarget> AllTargets(const std::vector<TargetViewer*>& viewers) {
  std::vector<ScrapeTarget> out;
  for (TargetViewer* viewer : viewers) {
    if (!viewer) continue;
    // The names bind by the order of the members in ViewerState, so configs has to come first
    // there. The bound copy lives through the loop body and keeps the raw config pointers below
    // valid.
    const auto [configs, active] = ReadViewer(*viewer);
    for (const auto& [job, targets] : active) {
      const scrape::ScrapeConfig* config = nullptr;
      if (auto it = configs.find(job); it != configs.end() && it->second) config = it->second.get();
      for (const auto& t : targets) {
        if (t) out.push_back(PromTargetToDebug(*t, config));
      }
    }
  }
  // Sorted once over all viewers, by the labels rather than by the key of the active map: b/x and
  // b/w from one viewer with a/x and a/w from another become a/w, a/x, b/w, b/x.
  std::stable_sort(out.begin(), out.end(), [](const ScrapeTarget& a, const ScrapeTarget& b) {
    if (a.job_name != b.job_name) return a.job_name < b.job_name;
    return a.instance_name < b.instance_name;
  });
  return out;
}

// Writes every listed setting even when it is zero or empty, unlike ScrapeTarget::ToJSON. The keys
// appear in the order given here, because ordered_json keeps the order of insertion.
json ScrapeConfigJSON(const scrape::ScrapeConfig& c) {
  return json{{"JobName", c.job_name},
              {"ScrapeInterval", c.scrape_interval.count()},
              {"ScrapeTimeout", c.scrape_timeout.count()},
              {"MetricsPath", c.metrics_path},
              {"Scheme", c.scheme},
              {"Params", ParamsJSON(c.params)},
              {"HonorLabels", c.honor_labels},
              {"HonorTimestamps", c.honor_timestamps},
              {"EnableCompression", c.enable_compression},
              {"AlwaysScrapeClassicHistograms", c.always_scrape_classic_histograms},
              {"SampleLimit", c.sample_limit},
              {"NativeHistogramBucketLimit", c.native_histogram_bucket_limit},
              {"NativeHistogramMinBucketFactor", c.native_histogram_min_bucket_factor},
              {"RelabelConfigs", RelabelJSON(c.relabel_configs)},
              {"MetricRelabelConfigs", RelabelJSON(c.metric_relabel_configs)},
              {"HTTPClientConfig", HTTPClientConfigJSON(c.http_client_config)},
              {"BodySizeLimit", c.body_size_limit},
              {"TargetLimit", c.target_limit},
              {"LabelLimit", c.label_limit},
              {"LabelNameLengthLimit", c.label_name_length_limit},
              {"LabelValueLengthLimit", c.label_value_length_limit},
              {"KeepDroppedTargets", c.keep_dropped_targets},
              {"TrackTimestampsStaleness", c.track_timestamps_staleness},
              {"ScrapeProtocols", c.scrape_protocols},
              {"ScrapeFallbackProtocol", c.fallback_scrape_protocol},
              {"ScrapeNativeHistograms", c.scrape_native_histograms},
              {"ConvertClassicHistogramsToNHCB", c.convert_classic_histograms_to_nhcb},
              {"ExtraScrapeMetrics", c.extra_scrape_metrics},
              {"MetricNameValidationScheme", c.metric_name_validation_scheme},
              {"MetricNameEscapingScheme", c.metric_name_escaping_scheme},
              {"ScrapeFailureLogFile", c.scrape_failure_log_file}};
}

}  // namespace quorv::endpoints::debug
