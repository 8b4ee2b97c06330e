/*
 * Translates parsed Prometheus configuration records into the types the scrape engine takes.
 * ToEngineScrapeConfig() does a whole job, using ToEngineHTTPClient() for the connection settings
 * and CompileRules() for both relabelling lists; ToEngineTargetGroup() does the same for
 * discovered targets. Inputs are taken by const reference and copied, so the caller's records stay
 * as they were. Relabelling rules are the one part whose conversion can fail.
 */
#include "discovery/engine_config.h"

#include <limits>

#include "scrape/relabel/config.h"

namespace quorv::discovery {

namespace {

// The engine keeps limits as signed numbers; a configured limit beyond them is as good as none being reached.
int64_t limit(uint64_t v) {
  // The comparison is made on unsigned values, before the cast, because a value above the signed
  // maximum could turn negative. 9223372036854775808 becomes 9223372036854775807, while 0 and 5
  // stay as they are.
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(v);
}

// Compiles the rules in their given order and stops at the first one that fails, with no partial
// list returned. The error names the list and the zero-based position: a bad second rule is
// reported under "relabel_configs[1]".
Result<std::vector<relabel::Config>> CompileRules(const std::vector<prometheus::RelabelRule>& in,
                                                  std::string_view what) {
  std::vector<relabel::Config> out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = relabel::NewConfig(in[i].rule);
    if (!c) return Fail(errors::WithMessagef(c.error(), "{}[{}]", what, i));
    out.push_back(std::move(*c));
  }
  return out;
}

// Files are passed on as paths and not read here. The two version settings change type, from the
// parsed form to its text.
scrape::TLSConfig ToEngineTLS(const prometheus::TLSConfig& in) {
  return scrape::TLSConfig{
      .ca = in.ca,
      .ca_file = in.ca_file,
      .cert = in.cert,
      .cert_file = in.cert_file,
      .key = in.key,
      .key_file = in.key_file,
      .server_name = in.server_name,
      .insecure_skip_verify = in.insecure_skip_verify,
      .min_version = std::string(in.min_version.String()),
      .max_version = std::string(in.max_version.String()),
  };
}

// The proxy URL is unwrapped from its parsed type with Value(); the other fields are copied as
// they are.
scrape::ProxyConfig ToEngineProxy(const prometheus::ProxyConfig& in) {
  return scrape::ProxyConfig{
      .proxy_url = in.proxy_url.Value(),
      .no_proxy = in.no_proxy,
      .proxy_from_environment = in.proxy_from_environment,
      .proxy_connect_header = in.proxy_connect_header,
  };
}

}  // namespace

// Authentication blocks that are absent stay absent in the result, so the engine can still tell
// "not configured" from a block with empty fields. No check is made here that the blocks fit
// together.
scrape::HTTPClientConfig ToEngineHTTPClient(const prometheus::HTTPClientConfig& in) {
  scrape::HTTPClientConfig out;
  if (in.basic_auth) {
    out.basic_auth = scrape::BasicAuth{
        .username = in.basic_auth->username,
        .username_file = in.basic_auth->username_file,
        .password = in.basic_auth->password,
        .password_file = in.basic_auth->password_file,
    };
  }
  if (in.authorization) {
    out.authorization = scrape::Authorization{
        .type = in.authorization->type,
        .credentials = in.authorization->credentials,
        .credentials_file = in.authorization->credentials_file,
    };
  }
  if (in.oauth2) {
    // The token request has TLS and proxy settings of its own, separate from those for scraping
    // set further down, so both pairs go through the same helpers.
    out.oauth2 = scrape::OAuth2{
        .grant_type = in.oauth2->grant_type,
        .client_id = in.oauth2->client_id,
        .client_secret = in.oauth2->client_secret,
        .client_secret_file = in.oauth2->client_secret_file,
        .client_certificate_key = in.oauth2->client_certificate_key,
        .client_certificate_key_file = in.oauth2->client_certificate_key_file,
        .signature_algorithm = in.oauth2->signature_algorithm,
        .iss = in.oauth2->iss,
        .audience = in.oauth2->audience,
        .claims = in.oauth2->claims,
        .scopes = in.oauth2->scopes,
        .token_url = in.oauth2->token_url,
        .endpoint_params = in.oauth2->endpoint_params,
        .tls_config = ToEngineTLS(in.oauth2->tls_config),
        .proxy = ToEngineProxy(in.oauth2->proxy),
    };
  }
  // Validation has moved these into authorization already; carried over for records that skipped it.
  out.bearer_token = in.bearer_token;
  out.bearer_token_file = in.bearer_token_file;
  out.tls_config = ToEngineTLS(in.tls_config);
  out.proxy = ToEngineProxy(in.proxy);
  out.follow_redirects = in.follow_redirects;
  out.enable_http2 = in.enable_http2;
  // Values, secrets and files of a header stay in separate lists, so the engine still knows which
  // values are secret.
  for (const auto& [name, h] : in.http_headers) {
    out.http_headers.emplace(name, scrape::Header{.values = h.values, .secrets = h.secrets, .files = h.files});
  }
  return out;
}

// Fails only on a relabelling rule that does not compile; Discoverer::New() adds the job name to
// that error. A new setting has to be copied here as well, or the engine keeps its default for it.
Result<scrape::ScrapeConfig> ToEngineScrapeConfig(const prometheus::ScrapeConfig& in) {
  scrape::ScrapeConfig out;
  out.job_name = in.job_name;
  // Interval and timeout are copied without any defaulting; Discoverer::New() completes them
  // before it calls this.
  out.scrape_interval = in.scrape_interval.get();
  out.scrape_timeout = in.scrape_timeout.get();
  out.metrics_path = in.metrics_path;
  out.scheme = in.scheme;
  out.params = in.params;
  out.honor_labels = in.honor_labels;
  out.honor_timestamps = in.honor_timestamps;
  out.enable_compression = in.enable_compression;
  // The 2.x name of the switch means the same.
  out.always_scrape_classic_histograms =
      in.always_scrape_classic_histograms.value_or(false) || in.scrape_classic_histograms;
  // The count and length limits go through limit() because the source holds them unsigned and the
  // engine signed. body_size_limit below has its own type and is read with bytes().
  out.sample_limit = limit(in.sample_limit);
  out.native_histogram_bucket_limit = limit(in.native_histogram_bucket_limit);
  out.native_histogram_min_bucket_factor = in.native_histogram_min_bucket_factor;
  out.body_size_limit = in.body_size_limit.bytes();
  out.target_limit = limit(in.target_limit);
  out.label_limit = limit(in.label_limit);
  out.label_name_length_limit = limit(in.label_name_length_limit);
  out.label_value_length_limit = limit(in.label_value_length_limit);
  out.keep_dropped_targets = limit(in.keep_dropped_targets);
  out.track_timestamps_staleness = in.track_timestamps_staleness;
  // Optional settings lose the difference between unset and default here: a missing protocol list
  // and an empty one both arrive empty, and a missing switch arrives as false.
  out.scrape_protocols = in.scrape_protocols.value_or(std::vector<std::string>());
  out.fallback_scrape_protocol = in.fallback_scrape_protocol;
  out.scrape_native_histograms = in.scrape_native_histograms.value_or(false);
  out.convert_classic_histograms_to_nhcb = in.convert_classic_histograms_to_nhcb.value_or(false);
  out.extra_scrape_metrics = in.extra_scrape_metrics.value_or(false);
  out.metric_name_validation_scheme = in.metric_name_validation_scheme;
  out.metric_name_escaping_scheme = in.metric_name_escaping_scheme;
  out.scrape_failure_log_file = in.scrape_failure_log_file;
  out.http_client_config = ToEngineHTTPClient(in.http_client_config);

  // Target rules are compiled before metric rules, so when both lists contain a bad rule, the
  // error is about relabel_configs.
  auto relabels = CompileRules(in.relabel_configs, "relabel_configs");
  if (!relabels) return Fail(relabels.error());
  out.relabel_configs = std::move(*relabels);
  auto metric_relabels = CompileRules(in.metric_relabel_configs, "metric_relabel_configs");
  if (!metric_relabels) return Fail(metric_relabels.error());
  out.metric_relabel_configs = std::move(*metric_relabels);
  return out;
}

// Discoverer::Consume() calls this for every group of an update while holding its lock, so it
// should stay a plain copy that does not block.
scrape::TargetGroup ToEngineTargetGroup(const prometheus::TargetGroup& group) {
  return scrape::TargetGroup{.targets = group.targets, .labels = group.labels, .source = group.source};
}

}  // namespace quorv::discovery
