/*
 * Compiles configured scrape options into a JobConfig and lays them over a scrape configuration.
 * The steps that can fail, compiling relabel rules and parsing the proxy URL, happen in
 * NewJobConfigFromOptions, so ApplyScrapeOptions works from checked values and needs no error
 * path. ProcessJobConfigs runs that compilation for each named job and stops at the first error.
 * An option left unset keeps what the target configuration already holds, so several layers can be
 * applied in turn, with later ones winning.
 */
#include "discovery/job_config.h"

#include <set>

#include "core/kube/in_cluster.h"
#include "discovery/prometheus/http_client_config.h"

namespace quorv::discovery {

const scrape::ScrapeConfig& DefaultScrapeConfig() {
  // Built once, on the first call, and shared by all callers afterwards; copy it before changing a
  // field.
  static const scrape::ScrapeConfig cfg = [] {
    scrape::ScrapeConfig c;
    c.honor_labels = false;
    c.honor_timestamps = true;
    c.track_timestamps_staleness = false;
    c.scrape_interval = kDefaultScrapeInterval;
    c.scrape_timeout = kDefaultScrapeTimeout;
    c.metrics_path = "/metrics";
    c.scheme = "http";
    c.enable_compression = true;
    c.http_client_config = scrape::HTTPClientConfig{};  // redirects followed, HTTP/2 on, nothing else
    return c;
  }();
  return cfg;
}

namespace {

Result<std::vector<relabel::Config>> CompileRules(const std::optional<std::vector<labels::Configuration>>& rules) {
  std::vector<relabel::Config> out;
  // An absent list and an empty one both compile to an empty vector, so ApplyScrapeOptions cannot
  // tell them apart.
  if (!rules) return out;
  out.reserve(rules->size());
  for (const auto& r : *rules) {
    auto c = relabel::NewConfig(r);
    if (!c) return Fail(errors::WithMessage(c.error(), "cannot create relabel config"));
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

Result<JobConfig> NewJobConfigFromOptions(const config::ScrapeOptionsConfiguration& options) {
  JobConfig jc;
  auto relabels = CompileRules(options.relabels);
  if (!relabels) return Fail(relabels.error());
  auto metric_relabels = CompileRules(options.metric_relabels);
  if (!metric_relabels) return Fail(metric_relabels.error());
  // An http section with an empty proxy URL counts as no proxy: jc.proxy_url stays absent and an
  // earlier layer's proxy is kept.
  if (options.http && !options.http->proxy_url.empty()) {
    auto url = prometheus::ProxyURL::Parse(options.http->proxy_url);
    if (!url) return Fail(errors::WithMessage(url.error(), "could not parse proxy URL"));
    jc.proxy_url = url->Value();
  }
  jc.options = options;
  jc.relabel_configs = std::move(*relabels);
  jc.metric_relabel_configs = std::move(*metric_relabels);
  return jc;
}

Result<std::map<std::string, JobConfig>> ProcessJobConfigs(const std::vector<config::JobConfiguration>& jobs) {
  std::map<std::string, JobConfig> out;
  for (const auto& job : jobs) {
    // Checked before compiling, so a repeated name is reported even if the second entry's options
    // are bad too.
    if (out.contains(job.name)) return Fail(errors::Errorf("duplicate job config name: {}", job.name));
    auto jc = NewJobConfigFromOptions(job.options);
    if (!jc) return Fail(errors::Propagate(jc.error()));
    out.emplace(job.name, std::move(*jc));
  }
  return out;
}

void ApplyScrapeOptions(const JobConfig& jc, scrape::ScrapeConfig& cfg) {
  const auto& o = jc.options;
  if (o.metrics_path) cfg.metrics_path = *o.metrics_path;
  if (o.params) {
    // The configuration holds one value per parameter and the engine a list, so {"q": "1"} becomes
    // {"q": ["1"]}. The new map replaces the old one whole: parameters set by an earlier layer are
    // not merged in.
    std::map<std::string, std::vector<std::string>> params;
    for (const auto& [k, v] : *o.params) params[k] = {v};
    cfg.params = std::move(params);
  }
  if (o.scheme) cfg.scheme = *o.scheme;
  if (o.scrape_interval) cfg.scrape_interval = *o.scrape_interval;
  if (o.scrape_timeout) cfg.scrape_timeout = *o.scrape_timeout;
  if (o.honor_labels) cfg.honor_labels = *o.honor_labels;
  if (o.honor_timestamps) cfg.honor_timestamps = *o.honor_timestamps;
  if (o.scrape_classic_histograms) cfg.always_scrape_classic_histograms = *o.scrape_classic_histograms;
  if (o.enable_compression) cfg.enable_compression = *o.enable_compression;
  // Rules replace the existing list and are not appended to it; with no compiled rules the
  // existing list stays.
  if (!jc.relabel_configs.empty()) cfg.relabel_configs = jc.relabel_configs;
  if (!jc.metric_relabel_configs.empty()) cfg.metric_relabel_configs = jc.metric_relabel_configs;
  if (!o.http) return;

  const auto& h = *o.http;
  auto& hc = cfg.http_client_config;
  // This block must come before the explicit settings below: a configured bearer_token_file or tls
  // section then overwrites what the service-account option put in place.
  if (h.service_account_bearer_token) {
    hc.bearer_token_file = std::string(config::kServiceAccountTokenFile);
    // The token goes only to a server that the cluster's CA vouches for; a tls section may say otherwise.
    hc.tls_config.ca_file = std::string(kube::kServiceAccountCAFile);
    hc.tls_config.insecure_skip_verify = false;
  }
  if (h.basic_auth) {
    hc.basic_auth = scrape::BasicAuth{
        .username = h.basic_auth->username,
        .password = h.basic_auth->password,
        .password_file = h.basic_auth->password_file,
    };
  }
  if (!h.bearer_token.empty()) hc.bearer_token = h.bearer_token;
  if (!h.bearer_token_file.empty()) hc.bearer_token_file = h.bearer_token_file;
  if (jc.proxy_url) hc.proxy.proxy_url = *jc.proxy_url;
  if (h.tls) {
    // The whole TLS record is replaced, including the CA file and the verification flag set above,
    // not just the fields the section fills in.
    hc.tls_config = scrape::TLSConfig{
        .ca_file = h.tls->ca_file,
        .cert_file = h.tls->cert_file,
        .key_file = h.tls->key_file,
        .server_name = h.tls->server_name,
        .insecure_skip_verify = h.tls->insecure_skip_verify,
    };
  }
  if (h.follow_redirects) hc.follow_redirects = *h.follow_redirects;
}

}  // namespace quorv::discovery
