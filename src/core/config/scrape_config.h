/*
 * Holds the settings of scraping: how a target is requested, what is done with its samples, and
 * which discovered pods a job applies to. ScrapeOptionsConfiguration is used twice, as the
 * defaults of all jobs and as the options of one job, so the two layers have the same keys. The
 * Describe templates pair each key with its field for a visitor, which receives the fields by
 * non-const reference and can therefore assign them. Nothing is validated here; the few methods
 * only settle defaults.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/labels/relabel_config.h"
#include "base/labels/selector_config.h"
#include "core/config/retry_config.h"
#include "core/config/secret.h"

namespace quorv::config {

using Duration = std::chrono::nanoseconds;

// The service-account token file that `serviceAccountBearerToken` authenticates with.
inline constexpr std::string_view kServiceAccountTokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";

// The password can be given directly or through a file. Both fields may be set at once, as nothing
// here prefers one or refuses the pair.
struct BasicAuthConfiguration {
  std::string username;
  // Uses the Secret type where the file path beside it is a plain string, so keep it when changing
  // this field.
  Secret password;
  std::string password_file;
};

template <class V>
void Describe(V& v, BasicAuthConfiguration& c) {
  v("username", c.username);
  v("password", c.password);
  v("passwordFile", c.password_file);
}

// Empty strings mean that nothing was configured. The certificate of the target is verified unless
// `insecure_skip_verify` is set.
struct TLSConfiguration {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string server_name;
  bool insecure_skip_verify = false;
};

template <class V>
void Describe(V& v, TLSConfiguration& c) {
  v("caFile", c.ca_file);
  v("certFile", c.cert_file);
  v("keyFile", c.key_file);
  v("serverName", c.server_name);
  v("insecureSkipVerify", c.insecure_skip_verify);
}

// Authentication, TLS, proxy and redirects of the scrape client.
struct ScrapeHTTPOptionsConfiguration {
  bool service_account_bearer_token = false;  // the service-account token, target certificate not verified
  std::optional<BasicAuthConfiguration> basic_auth;
  Secret bearer_token;
  std::string bearer_token_file;
  std::string proxy_url;
  std::optional<TLSConfiguration> tls;
  // Kept optional so that an explicit false can be told from an absent key.
  std::optional<bool> follow_redirects;
};

// `basicAuth` and `tls` are handed over as optionals, so a visitor can keep an absent section
// apart from an empty one.
template <class V>
void Describe(V& v, ScrapeHTTPOptionsConfiguration& c) {
  v("serviceAccountBearerToken", c.service_account_bearer_token);
  v("basicAuth", c.basic_auth);
  v("bearerToken", c.bearer_token);
  v("bearerTokenFile", c.bearer_token_file);
  v("proxyURL", c.proxy_url);
  v("tls", c.tls);
  v("followRedirects", c.follow_redirects);
}

// Options of a scrape job. Every key is optional: an absent one leaves the value of the layer below (a job's
// options over `scrape.defaults`, those over the job builder's own values).
struct ScrapeOptionsConfiguration {
  // The optionals carry the layering: false, 0 or an empty list is a value that overrides the
  // layer below, and only an absent key lets it show through. With a plain bool, a job could not
  // turn off `honorLabels` once the defaults had turned it on.
  std::optional<std::string> metrics_path;
  std::optional<std::map<std::string, std::string>> params;
  std::optional<std::string> scheme;
  std::optional<Duration> scrape_interval;
  std::optional<Duration> scrape_timeout;
  std::optional<bool> honor_labels;
  std::optional<bool> honor_timestamps;
  std::optional<std::vector<labels::Configuration>> relabels;
  std::optional<std::vector<labels::Configuration>> metric_relabels;
  // Optional as a whole, so presence is recorded for the section and not for every field inside
  // it: its plain bools and strings cannot tell unset from false or empty.
  std::optional<ScrapeHTTPOptionsConfiguration> http;
  std::optional<int64_t> port;
  std::optional<bool> scrape_classic_histograms;
  std::optional<bool> enable_compression;
};

// A new option needs a field above and a line here; without the line no visitor sees it.
template <class V>
void Describe(V& v, ScrapeOptionsConfiguration& c) {
  v("metricsPath", c.metrics_path);
  v("params", c.params);
  v("scheme", c.scheme);
  v("scrapeInterval", c.scrape_interval);
  v("scrapeTimeout", c.scrape_timeout);
  v("honorLabels", c.honor_labels);
  v("honorTimestamps", c.honor_timestamps);
  v("relabels", c.relabels);
  v("metricRelabels", c.metric_relabels);
  v("http", c.http);
  v("port", c.port);
  v("scrapeClassicHistograms", c.scrape_classic_histograms);
  v("enableCompression", c.enable_compression);
}

struct NativeHistogramsConfiguration {
  bool enabled = false;
  std::optional<bool> dual_scrape_protobuf_and_text;

  // True unless explicitly false, and independent of `enabled`: it answers true even while native
  // histograms are off.
  bool DualScrapeProtobufAndTextOrDefault() const { return dual_scrape_protobuf_and_text.value_or(true); }
};

template <class V>
void Describe(V& v, NativeHistogramsConfiguration& c) {
  v("enabled", c.enabled);
  v("dualScrapeProtobufAndText", c.dual_scrape_protobuf_and_text);
}

struct ScrapeSanitizationConfiguration {
  std::optional<bool> drop_duplicate_series;

  // Dropping is on by default, so only an explicit false keeps duplicate series.
  bool DropDuplicateSeriesOrDefault() const { return drop_duplicate_series.value_or(true); }
};

template <class V>
void Describe(V& v, ScrapeSanitizationConfiguration& c) {
  v("dropDuplicateSeries", c.drop_duplicate_series);
}

// `scrape`.
struct ScrapeConfiguration {
  ScrapeOptionsConfiguration defaults;
  RetryConfiguration retry;
  bool enable_staleness_marker = false;
  NativeHistogramsConfiguration native_histograms;
  // Overrides the native histogram switch in both directions: false here with
  // `nativeHistograms.enabled` true gives false, and true here with the other false gives true.
  std::optional<bool> enable_protobuf_exposition;
  ScrapeSanitizationConfiguration sanitization;
  // Counted in nanoseconds, as every Duration in this header; zero unless configured.
  Duration scrape_timestamp_tolerance{0};

  // Whether native histograms (the protobuf exposition) are scraped: `enableProtobufExposition` when present,
  // else `nativeHistograms.enabled`.
  bool NativeHistogramsEnabled() const { return enable_protobuf_exposition.value_or(native_histograms.enabled); }
};

// The two settings behind NativeHistogramsEnabled are passed on separately, so a visitor sees what
// was written and not the combined answer.
template <class V>
void Describe(V& v, ScrapeConfiguration& c) {
  v("defaults", c.defaults);
  v("retry", c.retry);
  v("enableStalenessMarker", c.enable_staleness_marker);
  v("nativeHistograms", c.native_histograms);
  v("enableProtobufExposition", c.enable_protobuf_exposition);
  v("sanitization", c.sanitization);
  v("scrapeTimestampTolerance", c.scrape_timestamp_tolerance);
}

struct JobSelectorConfiguration {
  // Named differently from its key because `continue` is a reserved word in C++.
  bool continue_matching = false;  // key `continue`
  // Absent when the job gives no Kubernetes selector, which differs from a selector that is
  // present but empty.
  std::optional<labels::KubernetesSelectorConfiguration> kubernetes;
};

template <class V>
void Describe(V& v, JobSelectorConfiguration& c) {
  v("continue", c.continue_matching);
  v("kubernetes", c.kubernetes);
}

// One entry of `jobs`, matched against the discovered pods.
struct JobConfiguration {
  std::string name;
  JobSelectorConfiguration selector;
  ScrapeOptionsConfiguration options;
};

// Keeps the selector and the options under keys of their own, so the options of a job are nested
// one level below its name.
template <class V>
void Describe(V& v, JobConfiguration& c) {
  v("name", c.name);
  v("selector", c.selector);
  v("options", c.options);
}

}  // namespace quorv::config
