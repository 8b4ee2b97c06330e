#include "discovery/engine_config.h"

#include <limits>

#include "scrape/relabel/config.h"

namespace quorv::discovery {

namespace {

// The engine keeps limits as signed numbers; a configured limit beyond them is as good as none being reached.
int64_t limit(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(v);
}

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
  // Validation has moved these into authorization already; carried over for records that skipped it.
  out.bearer_token = in.bearer_token;
  out.bearer_token_file = in.bearer_token_file;
  out.tls_config = scrape::TLSConfig{
      .ca_file = in.tls_config.ca_file,
      .cert_file = in.tls_config.cert_file,
      .key_file = in.tls_config.key_file,
      .server_name = in.tls_config.server_name,
      .insecure_skip_verify = in.tls_config.insecure_skip_verify,
      .min_version = std::string(in.tls_config.min_version.String()),
  };
  out.proxy.proxy_url = in.proxy_url.Value();
  out.follow_redirects = in.follow_redirects;
  out.enable_http2 = in.enable_http2;
  return out;
}

}  // namespace

Result<scrape::ScrapeConfig> ToEngineScrapeConfig(const prometheus::ScrapeConfig& in) {
  scrape::ScrapeConfig out;
  out.job_name = in.job_name;
  out.scrape_interval = in.scrape_interval.get();
  out.scrape_timeout = in.scrape_timeout.get();
  out.metrics_path = in.metrics_path;
  out.scheme = in.scheme;
  out.params = in.params;
  out.honor_labels = in.honor_labels;
  out.honor_timestamps = in.honor_timestamps;
  out.enable_compression = in.enable_compression;
  out.always_scrape_classic_histograms = in.always_scrape_classic_histograms;
  out.sample_limit = limit(in.sample_limit);
  out.native_histogram_bucket_limit = limit(in.native_histogram_bucket_limit);
  out.native_histogram_min_bucket_factor = in.native_histogram_min_bucket_factor;
  out.body_size_limit = in.body_size_limit.bytes();
  out.target_limit = limit(in.target_limit);
  out.label_limit = limit(in.label_limit);
  out.label_name_length_limit = limit(in.label_name_length_limit);
  out.label_value_length_limit = limit(in.label_value_length_limit);
  out.track_timestamps_staleness = in.track_timestamps_staleness;
  out.http_client_config = ToEngineHTTPClient(in.http_client_config);

  auto relabels = CompileRules(in.relabel_configs, "relabel_configs");
  if (!relabels) return Fail(relabels.error());
  out.relabel_configs = std::move(*relabels);
  auto metric_relabels = CompileRules(in.metric_relabel_configs, "metric_relabel_configs");
  if (!metric_relabels) return Fail(metric_relabels.error());
  out.metric_relabel_configs = std::move(*metric_relabels);
  return out;
}

scrape::TargetGroup ToEngineTargetGroup(const prometheus::TargetGroup& group) {
  return scrape::TargetGroup{.targets = group.targets, .labels = group.labels, .source = group.source};
}

}  // namespace quorv::discovery
