#include "discovery/prometheus/scrape_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/config/load.h"
#include "core/config/testing/env.h"
#include "core/http/testing/test_keys.h"
#include "discovery/engine_config.h"
#include "discovery/prometheus/sd/http.h"
#include "discovery/prometheus/testing/parse_util.h"

namespace quorv::discovery::prometheus {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::ParseAndComplete;
using testing::RawEntries;

std::string ErrorOf(std::string_view list_yaml) {
  auto got = ParseAndComplete(list_yaml);
  return got ? std::string("<accepted>") : got.error().Message();
}

TEST(ScrapeConfig, DefaultsOfAMinimalJob) {
  auto got = ParseAndComplete("- job_name: a\n");
  ASSERT_TRUE(got) << got.error().Message();
  const ScrapeConfig& c = got->at(0);
  EXPECT_EQ(c.metrics_path, "/metrics");
  EXPECT_EQ(c.scheme, "http");
  EXPECT_FALSE(c.honor_labels);
  EXPECT_TRUE(c.honor_timestamps);
  EXPECT_TRUE(c.enable_compression);
  EXPECT_TRUE(c.http_client_config.follow_redirects);
  EXPECT_TRUE(c.http_client_config.enable_http2);
  EXPECT_EQ(c.scrape_interval.get(), seconds(10));
  EXPECT_EQ(c.scrape_timeout.get(), seconds(10));
  EXPECT_EQ(c.sample_limit, 0u);
  EXPECT_EQ(c.body_size_limit.bytes(), 0);
  EXPECT_FALSE(c.http_client_config.authorization.has_value());
}

TEST(ScrapeConfig, DecodesEveryKeyAndKeepsExplicitFalse) {
  auto got = ParseAndComplete(R"(
- job_name: node
  scrape_interval: 1m
  scrape_timeout: 30s
  metrics_path: /probe
  scheme: https
  params: {module: [http_2xx, other]}
  honor_labels: true
  honor_timestamps: false
  enable_compression: false
  follow_redirects: false
  enable_http2: false
  body_size_limit: 10MB
  sample_limit: 1000
  label_limit: 30
  label_name_length_limit: 200
  label_value_length_limit: 2048
  target_limit: 5
  native_histogram_bucket_limit: 160
  basic_auth: {username: u, password_file: pw.txt}
  tls_config: {ca_file: ca.pem, cert_file: /abs/c.pem, key_file: k.pem, server_name: n, insecure_skip_verify: true,
               min_version: TLS12}
  proxy_url: http://proxy:3128
  static_configs:
  - targets: [a:9100, b:9100]
    labels: {env: prod}
  - targets: [c:9100]
  file_sd_configs:
  - files: [targets/*.json, more.yml]
    refresh_interval: 30s
  relabel_configs:
  - source_labels: [__address__]
    regex: (.*):9100
    target_label: host
    replacement: $1
  metric_relabel_configs:
  - action: labeldrop
    regex: tmp_.*
)",
                              "/etc/quorv");
  ASSERT_TRUE(got) << got.error().Message();
  const ScrapeConfig& c = got->at(0);
  EXPECT_EQ(c.scrape_interval.get(), minutes(1));
  EXPECT_EQ(c.scrape_timeout.get(), seconds(30));
  EXPECT_EQ(c.metrics_path, "/probe");
  EXPECT_EQ(c.scheme, "https");
  EXPECT_EQ(c.params.at("module"), (std::vector<std::string>{"http_2xx", "other"}));
  EXPECT_TRUE(c.honor_labels);
  EXPECT_FALSE(c.honor_timestamps);
  EXPECT_FALSE(c.enable_compression);
  EXPECT_FALSE(c.http_client_config.follow_redirects);
  EXPECT_FALSE(c.http_client_config.enable_http2);
  EXPECT_EQ(c.body_size_limit.bytes(), 10 << 20);
  EXPECT_EQ(c.sample_limit, 1000u);
  EXPECT_EQ(c.label_limit, 30u);
  EXPECT_EQ(c.label_name_length_limit, 200u);
  EXPECT_EQ(c.label_value_length_limit, 2048u);
  EXPECT_EQ(c.target_limit, 5u);
  EXPECT_EQ(c.native_histogram_bucket_limit, 160u);
  // Relative file names are joined to the configuration's directory; absolute ones stay.
  EXPECT_EQ(c.http_client_config.basic_auth->password_file, "/etc/quorv/pw.txt");
  EXPECT_EQ(c.http_client_config.tls_config.ca_file, "/etc/quorv/ca.pem");
  EXPECT_EQ(c.http_client_config.tls_config.cert_file, "/abs/c.pem");
  EXPECT_EQ(c.http_client_config.tls_config.min_version.Minor(), 12);
  EXPECT_EQ(c.file_sd_configs.at(0).files,
            (std::vector<std::string>{"/etc/quorv/targets/*.json", "/etc/quorv/more.yml"}));
  EXPECT_EQ(c.file_sd_configs.at(0).refresh_interval.get(), seconds(30));
  EXPECT_EQ(c.http_client_config.proxy.proxy_url.Value(), "http://proxy:3128");
  ASSERT_EQ(c.relabel_configs.size(), 1u);
  EXPECT_EQ(c.relabel_configs[0].rule.source_labels, std::optional(std::vector<std::string>{"__address__"}));
  EXPECT_EQ(c.relabel_configs[0].rule.regex, "(.*):9100");
  EXPECT_EQ(c.relabel_configs[0].rule.replacement, "$1");
  EXPECT_FALSE(c.relabel_configs[0].rule.separator.has_value());  // the rule builder fills the defaults
  EXPECT_EQ(c.metric_relabel_configs.at(0).rule.action, "labeldrop");

  auto groups = StaticTargetGroups(c);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].source, "0");
  EXPECT_EQ((*groups)[1].source, "1");
  EXPECT_EQ((*groups)[0].labels, labels::Labels::FromStrings("env", "prod"));
  EXPECT_EQ((*groups)[0].targets.at(1), labels::Labels::FromStrings("__address__", "b:9100"));
}

TEST(ScrapeConfig, BearerTokenBecomesAuthorizationAndSecretsNeverPrint) {
  auto got = ParseAndComplete(R"(
- job_name: a
  bearer_token: tok-123
  proxy_url: http://user:pa55@proxy:3128/
- job_name: b
  authorization: {type: '  Token ', credentials: cred-456}
- job_name: c
  basic_auth: {username: u, password: pw-789}
- job_name: d
  bearer_token_file: tok.txt
)");
  ASSERT_TRUE(got) << got.error().Message();
  const auto& a = got->at(0).http_client_config;
  ASSERT_TRUE(a.authorization.has_value());
  EXPECT_EQ(a.authorization->type, "Bearer");
  EXPECT_EQ(a.authorization->credentials.Reveal(), "tok-123");
  EXPECT_TRUE(a.bearer_token.empty());
  EXPECT_EQ(got->at(1).http_client_config.authorization->type, "Token");
  EXPECT_EQ(got->at(3).http_client_config.authorization->credentials_file, "tok.txt");
  EXPECT_EQ(got->at(3).http_client_config.authorization->type, "Bearer");

  for (const auto& c : *got) {
    auto text = ScrapeConfigYAML(c);
    ASSERT_TRUE(text) << text.error().Message();
    for (const char* secret : {"tok-123", "pa55", "cred-456", "pw-789"}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << *text;
    }
  }
  auto text = ScrapeConfigYAML(got->at(0));
  EXPECT_NE(text->find("credentials: <secret>"), std::string::npos) << *text;
  EXPECT_NE(text->find("http://user:xxxxx@proxy:3128/"), std::string::npos) << *text;
  EXPECT_NE(text->find("scrape_interval: 10s"), std::string::npos) << *text;
}

TEST(ScrapeConfig, EveryClientKeyLoadsAndReachesTheEngine) {
  auto got = ParseAndComplete(R"(
- job_name: token
  oauth2:
    client_id: id
    client_secret: oauth-secret
    scopes: [read, write]
    token_url: https://auth.example/token
    endpoint_params: {audience: metrics, n: 1}
    tls_config: {ca_file: oauth-ca.pem, cert: OAUTH-CERT, key: oauth-key-pem, max_version: TLS12}
    proxy_url: http://oauth-proxy:3128
    no_proxy: auth.internal
    proxy_connect_header: {Proxy-Tag: [oauth-pch]}
  http_headers:
    X-Tenant: {values: [a, b], secrets: [header-secret], files: [tenant.txt, /abs/t.txt]}
  proxy_url: http://proxy:3128
  no_proxy: 10.0.0.0/8,.local
  proxy_connect_header: {Proxy-Auth-Extra: [pch-1, pch-2]}
  tls_config: {ca: CA-PEM, cert: CERT-PEM, key: key-pem, server_name: s, min_version: TLS12, max_version: TLS13}
  enable_http2: false
- job_name: basic
  basic_auth: {username_file: user.txt, password: basic-pw}
  proxy_from_environment: true
  proxy_connect_header: {X: [env-pch]}
  oauth2: null
- job_name: secret-file
  oauth2: {client_id: id, client_secret_file: secret.txt, token_url: 'http://t/'}
)",
                              "/etc/quorv");
  ASSERT_TRUE(got) << got.error().Message();

  auto token = discovery::ToEngineScrapeConfig(got->at(0));
  ASSERT_TRUE(token) << token.error().Message();
  const scrape::HTTPClientConfig& h = token->http_client_config;
  ASSERT_TRUE(h.oauth2.has_value());
  EXPECT_EQ(*h.oauth2, (scrape::OAuth2{
                           .client_id = "id",
                           .client_secret = config::Secret("oauth-secret"),
                           .scopes = {"read", "write"},
                           .token_url = "https://auth.example/token",
                           .endpoint_params = {{"audience", "metrics"}, {"n", "1"}},
                           .tls_config = {.ca_file = "/etc/quorv/oauth-ca.pem",
                                          .cert = "OAUTH-CERT",
                                          .key = config::Secret("oauth-key-pem"),
                                          .max_version = "TLS12"},
                           .proxy = {.proxy_url = "http://oauth-proxy:3128",
                                     .no_proxy = "auth.internal",
                                     .proxy_connect_header = {{"Proxy-Tag", {config::Secret("oauth-pch")}}}},
                       }));
  EXPECT_TRUE(h.HasAuthentication());
  EXPECT_EQ(h.http_headers,
            (std::map<std::string, scrape::Header>{{"X-Tenant",
                                                    {.values = {"a", "b"},
                                                     .secrets = {config::Secret("header-secret")},
                                                     .files = {"/etc/quorv/tenant.txt", "/abs/t.txt"}}}}));
  EXPECT_EQ(h.proxy,
            (scrape::ProxyConfig{
                .proxy_url = "http://proxy:3128",
                .no_proxy = "10.0.0.0/8,.local",
                .proxy_connect_header = {{"Proxy-Auth-Extra", {config::Secret("pch-1"), config::Secret("pch-2")}}}}));
  EXPECT_EQ(h.tls_config, (scrape::TLSConfig{.ca = "CA-PEM",
                                             .cert = "CERT-PEM",
                                             .key = config::Secret("key-pem"),
                                             .server_name = "s",
                                             .min_version = "TLS12",
                                             .max_version = "TLS13"}));
  EXPECT_FALSE(h.enable_http2);

  auto basic = discovery::ToEngineScrapeConfig(got->at(1));
  ASSERT_TRUE(basic) << basic.error().Message();
  EXPECT_EQ(basic->http_client_config.basic_auth->username_file, "/etc/quorv/user.txt");
  EXPECT_FALSE(basic->http_client_config.oauth2.has_value());
  EXPECT_TRUE(basic->http_client_config.proxy.proxy_from_environment);
  EXPECT_TRUE(basic->http_client_config.proxy.proxy_url.empty());
  auto secret_file = discovery::ToEngineScrapeConfig(got->at(2));
  ASSERT_TRUE(secret_file) << secret_file.error().Message();
  EXPECT_EQ(secret_file->http_client_config.oauth2->client_secret_file, "/etc/quorv/secret.txt");

  // Shown, no secret appears: the client secret, inline keys, header secrets and CONNECT header values.
  for (const auto& c : *got) {
    auto text = ScrapeConfigYAML(c);
    ASSERT_TRUE(text) << text.error().Message();
    for (const char* secret : {"oauth-secret", "oauth-key-pem", "oauth-pch", "header-secret", "pch-1", "pch-2",
                               "key-pem", "env-pch", "basic-pw"}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in\n" << *text;
    }
  }
  auto text = ScrapeConfigYAML(got->at(0));
  ASSERT_TRUE(text);
  for (const char* shown : {"client_id: id", "OAUTH-CERT", "CA-PEM", "tenant.txt", "client_secret: <secret>"}) {
    EXPECT_NE(text->find(shown), std::string::npos) << shown << " not in\n" << *text;
  }
}

TEST(ScrapeConfig, ProtocolsAndNameSchemesTakeTheirDefaults) {
  const std::vector<std::string> text = {"OpenMetricsText1.0.0", "OpenMetricsText0.0.1", "PrometheusText1.0.0",
                                         "PrometheusText0.0.4"};
  std::vector<std::string> proto_first = text;
  proto_first.insert(proto_first.begin(), "PrometheusProto");
  struct Case {
    std::string job;
    std::vector<std::string> protocols;
    std::string validation, escaping;
  };
  const Case cases[] = {
      {"{job_name: a}", text, "utf8", "allow-utf-8"},
      {"{job_name: a, scrape_protocols: null}", text, "utf8", "allow-utf-8"},
      {"{job_name: a, scrape_native_histograms: true}", proto_first, "utf8", "allow-utf-8"},
      {"{job_name: a, scrape_native_histograms: true, scrape_protocols: [PrometheusText0.0.4]}",
       {"PrometheusText0.0.4"},
       "utf8",
       "allow-utf-8"},
      {"{job_name: a, metric_name_validation_scheme: legacy}", text, "legacy", "underscores"},
      {"{job_name: a, metric_name_validation_scheme: legacy, metric_name_escaping_scheme: values}", text, "legacy",
       "values"},
      {"{job_name: a, metric_name_validation_scheme: '', metric_name_escaping_scheme: dots}", text, "utf8", "dots"},
  };
  for (const auto& c : cases) {
    auto got = ParseAndComplete("- " + c.job + "\n");
    ASSERT_TRUE(got) << c.job << ": " << got.error().Message();
    const ScrapeConfig& job = got->at(0);
    EXPECT_EQ(job.scrape_protocols, c.protocols) << c.job;
    EXPECT_EQ(job.metric_name_validation_scheme, c.validation) << c.job;
    EXPECT_EQ(job.metric_name_escaping_scheme, c.escaping) << c.job;
    EXPECT_EQ(job.extra_scrape_metrics, std::optional(false)) << c.job;
  }
}

TEST(ScrapeConfig, JWTBearerGrantLoadsAndReachesTheEngine) {
  const http::testing::TestKey key;
  const std::string& pem = key.pem();
  std::string indented;
  for (size_t start = 0; start < pem.size();) {
    const size_t end = pem.find('\n', start);
    indented += "      " + pem.substr(start, end - start) + "\n";
    start = end + 1;
  }
  auto got = ParseAndComplete(R"(
- job_name: inline
  oauth2:
    grant_type: urn:ietf:params:oauth:grant-type:jwt-bearer
    client_id: collector
    client_certificate_key: |
)" + indented + R"(    signature_algorithm: RS384
    iss: collector@example
    audience: https://idp.example/
    claims: {sub: svc, n: 1, nested: {list: [a, 2]}}
    scopes: [metrics]
    token_url: https://idp.example/token
- job_name: file
  oauth2:
    grant_type: urn:ietf:params:oauth:grant-type:jwt-bearer
    client_id: collector
    client_certificate_key_file: keys/jwt.pem
    token_url: https://idp.example/token
)",
                              "/etc/quorv");
  ASSERT_TRUE(got) << got.error().Message();
  auto inline_key = discovery::ToEngineScrapeConfig(got->at(0));
  ASSERT_TRUE(inline_key) << inline_key.error().Message();
  EXPECT_EQ(*inline_key->http_client_config.oauth2,
            (scrape::OAuth2{.grant_type = "urn:ietf:params:oauth:grant-type:jwt-bearer",
                            .client_id = "collector",
                            .client_certificate_key = config::Secret(pem),
                            .signature_algorithm = "RS384",
                            .iss = "collector@example",
                            .audience = "https://idp.example/",
                            .claims = {{"sub", "svc"}, {"n", 1}, {"nested", {{"list", {"a", 2}}}}},
                            .scopes = {"metrics"},
                            .token_url = "https://idp.example/token"}));
  auto file = discovery::ToEngineScrapeConfig(got->at(1));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->http_client_config.oauth2->client_certificate_key_file, "/etc/quorv/keys/jwt.pem");

  auto text = ScrapeConfigYAML(got->at(0));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->find("PRIVATE KEY"), std::string::npos) << *text;
  for (const char* shown : {"client_certificate_key: <secret>", "signature_algorithm: RS384", "sub: svc"}) {
    EXPECT_NE(text->find(shown), std::string::npos) << shown << " not in\n" << *text;
  }
  // The grant's settings take part in the reload comparison.
  auto other = *got;
  other[0].http_client_config.oauth2->claims["sub"] = "other";
  EXPECT_FALSE(*discovery::ToEngineScrapeConfig(other[0]) == *inline_key);
}

// Keys the engine does not act on still decide whether a pool is reloaded: each must reach the engine's record and
// its comparison.
TEST(ScrapeConfig, EveryKeyTakesPartInTheReloadComparison) {
  const std::string base = "- job_name: a\n";
  auto engine = [](const std::string& yaml) {
    auto got = ParseAndComplete(yaml);
    EXPECT_TRUE(got) << yaml << ": " << got.error().Message();
    auto e = discovery::ToEngineScrapeConfig(got->at(0));
    EXPECT_TRUE(e) << e.error().Message();
    return *e;
  };
  const scrape::ScrapeConfig plain = engine(base);
  EXPECT_EQ(plain, engine(base));
  const std::string changes[] = {
      "scrape_protocols: [PrometheusProto]",
      "fallback_scrape_protocol: PrometheusText0.0.4",
      "scrape_native_histograms: true",
      "always_scrape_classic_histograms: true",
      "scrape_classic_histograms: true",
      "convert_classic_histograms_to_nhcb: true",
      "extra_scrape_metrics: true",
      "metric_name_validation_scheme: legacy",
      "metric_name_escaping_scheme: dots",
      "scrape_failure_log_file: failures.log",
      "track_timestamps_staleness: true",
      "body_size_limit: 1KB",
      "keep_dropped_targets: 3",
      "target_limit: 3",
      "label_limit: 3",
      "label_name_length_limit: 3",
      "label_value_length_limit: 3",
      "native_histogram_bucket_limit: 3",
      "native_histogram_min_bucket_factor: 1.5",
      "enable_http2: false",
      "http_headers: {X-A: {files: [a.txt]}}",
      "proxy_url: http://p:1\n  no_proxy: h",
      "proxy_from_environment: true",
      "proxy_url: http://p:1\n  proxy_connect_header: {X: [v]}",
      "oauth2: {client_id: c, client_secret: s, token_url: 'http://t/', endpoint_params: {k: v}}",
      "tls_config: {ca: pem}",
      "tls_config: {max_version: TLS12}",
      "basic_auth: {username_file: u.txt}",
  };
  for (const auto& change : changes) EXPECT_FALSE(plain == engine(base + "  " + change + "\n")) << change;
}

TEST(ScrapeConfig, DiscoveryEntriesAreDecodedByTheirMechanism) {
  auto got = ParseAndComplete(R"(
- job_name: a
  http_sd_configs:
  - url: http://one.example/targets
    basic_auth: {username: u, password: sd-pass, password_file: ''}
  - url: http://two.example/targets
    refresh_interval: 15s
    authorization: {credentials_file: token.txt}
  static_configs: [{targets: ['x:1']}]
- job_name: b
  http_sd_configs: []
)",
                              "/etc/quorv");
  ASSERT_TRUE(got) << got.error().Message();
  const auto& a = got->at(0).sd_configs;
  ASSERT_EQ(a.size(), 2U);
  EXPECT_TRUE(got->at(1).sd_configs.empty());
  const auto* one = dynamic_cast<const sd::SDConfigOf<sd::HTTPSDConfig>*>(a[0].get());
  const auto* two = dynamic_cast<const sd::SDConfigOf<sd::HTTPSDConfig>*>(a[1].get());
  ASSERT_TRUE(one != nullptr && two != nullptr);
  EXPECT_EQ(one->Name(), "http");
  EXPECT_EQ(one->config().url, "http://one.example/targets");
  EXPECT_EQ(one->config().refresh_interval.get(), seconds(60));
  EXPECT_EQ(two->config().refresh_interval.get(), seconds(15));
  // Validation completed the settings, and relative files are joined to the configuration's directory.
  EXPECT_EQ(two->config().http_client_config.authorization->type, "Bearer");
  EXPECT_EQ(two->config().http_client_config.authorization->credentials_file, "/etc/quorv/token.txt");
  EXPECT_FALSE(a[0]->Equal(*a[1]));
  EXPECT_TRUE(a[0]->Equal(*a[0]));

  auto text = ScrapeConfigYAML(got->at(0));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->find("sd-pass"), std::string::npos) << *text;
  const size_t file_sd = text->find("file_sd_configs:");
  const size_t http_sd = text->find("http_sd_configs:");
  ASSERT_NE(http_sd, std::string::npos) << *text;
  EXPECT_LT(file_sd, http_sd) << *text;
  for (const char* shown : {"url: http://one.example/targets", "url: http://two.example/targets",
                            "refresh_interval: 15s", "password: <secret>", "/etc/quorv/token.txt"}) {
    EXPECT_NE(text->find(shown), std::string::npos) << shown << " not in\n" << *text;
  }
  // What is shown loads again as the same entries.
  auto again = ParseAndComplete("- " + [&] {
    std::string indented;
    for (size_t i = 0; i < text->size(); ++i) {
      indented += (*text)[i];
      if ((*text)[i] == '\n' && i + 1 < text->size()) indented += "  ";
    }
    return indented;
  }());
  ASSERT_TRUE(again) << again.error().Message() << "\n" << *text;
  ASSERT_EQ(again->at(0).sd_configs.size(), 2U);
  EXPECT_TRUE(again->at(0).sd_configs[1]->Equal(*a[1]));
}

TEST(ScrapeConfig, RefusalsNameWhatIsWrong) {
  const std::string kJWT = "urn:ietf:params:oauth:grant-type:jwt-bearer";
  struct Case {
    std::string yaml;
    std::string err;
  };
  const Case cases[] = {
      {"- job_name: a\n- \n", "scrape config cannot be empty"},
      {"- job_name: ''\n", "discovery.prometheus.scrape_configs[0]: job_name is empty"},
      {"- job_name: a\n- job_name: a\n", "found multiple scrape configs with job name \"a\""},
      {"- job_name: a\n  stackit_sd_configs: [{server: x}]\n",
       "discovery.prometheus.scrape_configs[0]: service discovery stackit_sd_configs is not supported; use "
       "static_configs or file_sd_configs"},
      {"- job_name: a\n  http_sd_configs: [{url: 'http://sd/'}, null]\n",
       "discovery.prometheus.scrape_configs[0]: empty or null section in http_sd_configs"},
      {"- job_name: a\n  http_sd_configs: {url: 'http://sd/'}\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into "
       "[]*http.SDConfig"},
      {"- job_name: a\n  http_sd_configs: [{}]\n", "discovery.prometheus.scrape_configs[0]: URL is missing"},
      {"- job_name: a\n  http_sd_configs: [{url: 'ftp://sd/'}]\n",
       "discovery.prometheus.scrape_configs[0]: URL scheme must be 'http' or 'https'"},
      {"- job_name: a\n  http_sd_configs: [{url: 'http:///x'}]\n",
       "discovery.prometheus.scrape_configs[0]: host is missing in URL"},
      {"- job_name: a\n  http_sd_configs: [{url: 'http://sd/', refresh_interval: 0s}]\n",
       "discovery.prometheus.scrape_configs[0]: http_sd_configs: refresh_interval must be greater than 0"},
      {"- job_name: a\n  http_sd_configs:\n  - url: 'http://sd/'\n    urll: x\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 4: field urll not found in type "
       "http.plain"},
      {"- job_name: a\n  http_sd_configs: [{url: 'http://sd/', basic_auth: {username: u}, bearer_token: t}]\n",
       "discovery.prometheus.scrape_configs[0]: at most one of basic_auth, oauth2, bearer_token & bearer_token_file "
       "must be configured"},
      // Types are named as Prometheus's own decoder names them.
      {"- job_name: a\n  ec2_sd_configs:\n  - region: r\n    regoin: x\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 4: field regoin not found in type "
       "aws.plain"},
      {"- job_name: a\n  ec2_sd_configs:\n  - region: r\n    filters: [{name: n, value: v}]\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 6: field value not found in type "
       "aws.EC2Filter"},
      {"- job_name: a\n  dockerswarm_sd_configs: {host: 'http://d'}\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into "
       "[]*moby.DockerSwarmSDConfig"},
      {"- job_name: a\n  nerve_sd_configs: [x]\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `x` into "
       "zookeeper.plain"},
      {"- job_name: a\n  kuma_sd_configs:\n  - server: 'http://k'\n    severs: x\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 4: field severs not found in type "
       "xds.plainKumaConf"},
      // An error of the job's own keys comes before its discovery entries are looked at.
      {"- job_name: a\n  http_sd_configs: [{}]\n  scrape_intervall: 1m\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 4: field scrape_intervall not found "
       "in type prometheus.ScrapeConfig"},
      {"- job_name: a\n  scrape_intervall: 1m\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 2: field scrape_intervall not found "
       "in type prometheus.ScrapeConfig"},
      {"- job_name: a\n  tls_config: {ca_filee: x}\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 3: field ca_filee not found in type "
       "config.plain"},
      {"- job_name: a\n  scrape_interval: 1.5m\n",
       "discovery.prometheus.scrape_configs[0]: unknown unit \".\" in duration \"1.5m\""},
      {"- job_name: a\n  body_size_limit: 100\n",
       "discovery.prometheus.scrape_configs[0]: units: unknown unit  in 100"},
      {"- job_name: a\n  scrape_interval: 10s\n  scrape_timeout: 15s\n",
       "scrape config \"a\" is invalid: scrape timeout cannot be greater than scrape interval"},
      {"- job_name: a\n  static_configs: [null]\n",
       "discovery.prometheus.scrape_configs[0]: empty or null section in static_configs"},
      {"- job_name: a\n  relabel_configs: [null]\n",
       "discovery.prometheus.scrape_configs[0]: empty or null target relabeling rule in scrape config"},
      {"- job_name: a\n  metric_relabel_configs: [~]\n",
       "discovery.prometheus.scrape_configs[0]: empty or null metric relabeling rule in scrape config"},
      {"- job_name: a\n  static_configs: [{targets: ['http://a:80/metrics']}]\n",
       "discovery.prometheus.scrape_configs[0]: \"http://a:80/metrics\" is not a valid hostname"},
      {"- job_name: a\n  static_configs: [{targets: [a], labels: {1x: v}}]\n",
       "discovery.prometheus.scrape_configs[0]: \"1x\" is not a valid label name"},
      {"- job_name: a\n  file_sd_configs: [{files: []}]\n",
       "discovery.prometheus.scrape_configs[0]: file service discovery config must contain at least one path name"},
      {"- job_name: a\n  file_sd_configs: [{files: [x/*/t.json]}]\n",
       "discovery.prometheus.scrape_configs[0]: path name \"x/*/t.json\" is not valid for file discovery"},
      {"- job_name: a\n  bearer_token: x\n  bearer_token_file: y\n",
       "discovery.prometheus.scrape_configs[0]: at most one of bearer_token & bearer_token_file must be configured"},
      {"- job_name: a\n  basic_auth: {username: u, password: p, password_file: f}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of basic_auth password, password_file & password_ref "
       "must be configured"},
      {"- job_name: a\n  authorization: {type: Basic, credentials: x}\n",
       "discovery.prometheus.scrape_configs[0]: authorization type cannot be set to \"basic\", use \"basic_auth\" "
       "instead"},
      {"- job_name: a\n  tls_config: {cert_file: c.pem}\n",
       "discovery.prometheus.scrape_configs[0]: exactly one of key or key_file must be configured when a client "
       "certificate is configured"},
      {"- job_name: a\n  tls_config: {min_version: TLS14}\n",
       "discovery.prometheus.scrape_configs[0]: unknown TLS version: TLS14"},
      {"- job_name: a\n  proxy_url: 'proxy:3128'\n",
       "discovery.prometheus.scrape_configs[0]: invalid proxy_url \"proxy:3128\": want scheme://host[:port]"},
      {"- job_name: a\n  relabel_configs: [{source_labels: [a-b], target_label: x}]\n",
       "discovery.prometheus.scrape_configs[0]: \"a-b\" is not a valid label name"},
      {"- job_name: a\n  oauth2: {token_url: 'http://t/'}\n",
       "discovery.prometheus.scrape_configs[0]: oauth2 client_id must be configured"},
      {"- job_name: a\n  oauth2: {client_id: c, token_url: 'http://t/'}\n",
       "discovery.prometheus.scrape_configs[0]: either oauth2 client_secret or client_secret_file must be configured"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s}\n",
       "discovery.prometheus.scrape_configs[0]: oauth2 token_url must be configured"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s, client_secret_file: f, token_url: 'http://t/'}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of oauth2 client_secret, client_secret_file & "
       "client_secret_ref must be configured using "
       "grant-type=client_credentials"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/'}\n  bearer_token: x\n",
       "discovery.prometheus.scrape_configs[0]: at most one of basic_auth, oauth2, bearer_token & bearer_token_file "
       "must be configured"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/'}\n  basic_auth: {username: "
       "u}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of basic_auth, oauth2 & authorization must be configured"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/'}\n  authorization: "
       "{credentials: x}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of basic_auth, oauth2 & authorization must be configured"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/', no_proxy: h}\n",
       "discovery.prometheus.scrape_configs[0]: if no_proxy is configured, proxy_url must also be configured"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/', tls_config: {key: k}}\n",
       "discovery.prometheus.scrape_configs[0]: exactly one of cert or cert_file must be configured when a client key "
       "is configured"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/', grant_type: x}\n",
       "discovery.prometheus.scrape_configs[0]: unknown oauth2 grant_type \"x\", must be client_credentials or "
       "urn:ietf:params:oauth:grant-type:jwt-bearer"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/', scope: x}\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 6: field scope not found in type "
       "config.OAuth2"},
      {"- job_name: a\n  oauth2: {client_id: c, token_url: 'http://t/', grant_type: " + kJWT + "}\n",
       "discovery.prometheus.scrape_configs[0]: oauth2 client_certificate_key or client_certificate_key_file must be "
       "configured using grant-type=" +
           kJWT},
      {"- job_name: a\n  oauth2: {client_id: c, token_url: 'http://t/', grant_type: " + kJWT +
           ", client_certificate_key: k, client_certificate_key_file: f}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of oauth2 client_certificate_key & "
       "client_certificate_key_file must be configured using grant-type=" +
           kJWT},
      {"- job_name: a\n  oauth2: {client_id: c, token_url: 'http://t/', grant_type: " + kJWT +
           ", client_certificate_key_file: f, signature_algorithm: ES256}\n",
       "discovery.prometheus.scrape_configs[0]: unknown oauth2 signature_algorithm \"ES256\", must be RS256, RS384 or "
       "RS512"},
      {"- job_name: a\n  oauth2: {client_id: c, token_url: 'http://t/', grant_type: " + kJWT +
           ", client_certificate_key: not-a-key}\n",
       "discovery.prometheus.scrape_configs[0]: oauth2 client_certificate_key: private key should be a PEM or plain "
       "PKCS1 or PKCS8"},
      {"- job_name: a\n  oauth2: {client_id: c, token_url: 'http://t/', grant_type: " + kJWT +
           ", client_certificate_key_file: f, claims: [a]}\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 8: cannot unmarshal !!seq into "
       "map[string]interface {}"},
      // Keys that name a secret manager's secrets count as sources, then are refused by name.
      {"- job_name: a\n  basic_auth: {username: u, username_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of basic_auth username, username_file & username_ref must "
       "be configured"},
      {"- job_name: a\n  basic_auth: {username: u, password_file: f, password_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of basic_auth password, password_file & password_ref "
       "must be configured"},
      {"- job_name: a\n  basic_auth: {username_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: basic_auth username_ref cannot be used: no secret manager is "
       "available to resolve it"},
      {"- job_name: a\n  basic_auth: {username: u, password_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: basic_auth password_ref cannot be used: no secret manager is "
       "available to resolve it"},
      {"- job_name: a\n  authorization: {credentials: c, credentials_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of authorization credentials & credentials_file must be "
       "configured"},
      {"- job_name: a\n  authorization: {credentials_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: authorization credentials_ref cannot be used: no secret manager is "
       "available to resolve it"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s, client_secret_ref: r, token_url: 'http://t/'}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of oauth2 client_secret, client_secret_file & "
       "client_secret_ref must be configured using grant-type=client_credentials"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret_ref: r, token_url: 'http://t/'}\n",
       "discovery.prometheus.scrape_configs[0]: oauth2 client_secret_ref cannot be used: no secret manager is "
       "available to resolve it"},
      {"- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/', tls_config: {ca_ref: r}}\n",
       "discovery.prometheus.scrape_configs[0]: oauth2 tls_config ca_ref cannot be used: no secret manager is "
       "available to resolve it"},
      {"- job_name: a\n  tls_config: {ca_file: f, ca_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of ca, ca_file & ca_ref must be configured"},
      {"- job_name: a\n  tls_config: {cert: c, cert_ref: r, key: k}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of cert, cert_file & cert_ref must be configured"},
      {"- job_name: a\n  tls_config: {cert: c, key: k, key_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of key and key_file must be configured"},
      {"- job_name: a\n  tls_config: {cert_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: exactly one of key or key_file must be configured when a client "
       "certificate is configured"},
      {"- job_name: a\n  tls_config: {key_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: exactly one of cert or cert_file must be configured when a client key "
       "is configured"},
      {"- job_name: a\n  tls_config: {ca_ref: r}\n",
       "discovery.prometheus.scrape_configs[0]: tls_config ca_ref cannot be used: no secret manager is available to "
       "resolve it"},
      {"- job_name: a\n  tls_config: {cert_ref: c, key_file: k}\n",
       "discovery.prometheus.scrape_configs[0]: tls_config cert_ref cannot be used: no secret manager is available "
       "to resolve it"},
      {"- job_name: a\n  http_sd_configs: [{url: 'http://sd/', tls_config: {key_ref: k, cert: c}}]\n",
       "discovery.prometheus.scrape_configs[0]: tls_config key_ref cannot be used: no secret manager is available to "
       "resolve it"},
      {"- job_name: a\n  proxy_connect_header: {X: [v]}\n",
       "discovery.prometheus.scrape_configs[0]: if proxy_connect_header is configured, proxy_url or "
       "proxy_from_environment must also be configured"},
      {"- job_name: a\n  proxy_from_environment: true\n  proxy_url: 'http://p:1'\n",
       "discovery.prometheus.scrape_configs[0]: if proxy_from_environment is configured, proxy_url must not be "
       "configured"},
      {"- job_name: a\n  proxy_from_environment: true\n  no_proxy: h\n",
       "discovery.prometheus.scrape_configs[0]: if proxy_from_environment is configured, no_proxy must not be "
       "configured"},
      {"- job_name: a\n  no_proxy: h\n",
       "discovery.prometheus.scrape_configs[0]: if no_proxy is configured, proxy_url must also be configured"},
      {"- job_name: a\n  http_headers: {authorization: {values: [x]}}\n",
       "discovery.prometheus.scrape_configs[0]: setting header \"Authorization\" is not allowed"},
      {"- job_name: a\n  http_headers: {x-amz-content-sha256: {values: [x]}}\n",
       "discovery.prometheus.scrape_configs[0]: setting header \"X-Amz-Content-Sha256\" is not allowed"},
      {"- job_name: a\n  http_headers: {X: {value: [x]}}\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 4: field value not found in type "
       "config.Header"},
      {"- job_name: a\n  basic_auth: {username: u, username_file: f}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of basic_auth username, username_file & username_ref must "
       "be configured"},
      {"- job_name: a\n  tls_config: {ca: x, ca_file: y}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of ca, ca_file & ca_ref must be configured"},
      {"- job_name: a\n  tls_config: {cert: x, cert_file: y, key: k}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of cert, cert_file & cert_ref must be configured"},
      {"- job_name: a\n  tls_config: {cert: x, key: k, key_file: y}\n",
       "discovery.prometheus.scrape_configs[0]: at most one of key and key_file must be configured"},
      {"- job_name: a\n  tls_config: {cert: x}\n",
       "discovery.prometheus.scrape_configs[0]: exactly one of key or key_file must be configured when a client "
       "certificate is configured"},
      {"- job_name: a\n  tls_config: {min_version: TLS13, max_version: TLS12}\n",
       "discovery.prometheus.scrape_configs[0]: tls_config.max_version must be greater than or equal to "
       "tls_config.min_version if both are specified"},
      {"- job_name: a\n  scrape_protocols: []\n",
       "discovery.prometheus.scrape_configs[0]: scrape_protocols cannot be empty for scrape config with job name "
       "\"a\""},
      {"- job_name: a\n  scrape_protocols: [PrometheusProto, prometheusproto]\n",
       "discovery.prometheus.scrape_configs[0]: duplicated protocol in scrape_protocols, got [PrometheusProto "
       "prometheusproto] for scrape config with job name \"a\""},
      {"- job_name: a\n  scrape_protocols: [prometheusproto]\n",
       "discovery.prometheus.scrape_configs[0]: scrape_protocols: unknown scrape protocol prometheusproto, supported: "
       "[OpenMetricsText0.0.1 "
       "OpenMetricsText1.0.0 PrometheusProto PrometheusText0.0.4 PrometheusText1.0.0] for scrape config with job "
       "name \"a\""},
      {"- job_name: a\n  fallback_scrape_protocol: Text\n",
       "discovery.prometheus.scrape_configs[0]: invalid fallback_scrape_protocol for scrape config with job name "
       "\"a\": unknown scrape protocol Text, "
       "supported: [OpenMetricsText0.0.1 OpenMetricsText1.0.0 PrometheusProto PrometheusText0.0.4 "
       "PrometheusText1.0.0]"},
      {"- job_name: a\n  metric_name_validation_scheme: UTF8\n",
       "discovery.prometheus.scrape_configs[0]: unknown scrape config name validation method specified, must be either "
       "'', 'legacy' or 'utf8', got UTF8"},
      {"- job_name: a\n  metric_name_escaping_scheme: dashes\n",
       "discovery.prometheus.scrape_configs[0]: unknown scrape config name escaping method specified, must be one of "
       "'allow-utf-8', 'underscores', "
       "'dots', or 'values', got \"dashes\""},
      {"- job_name: a\n  metric_name_validation_scheme: legacy\n  metric_name_escaping_scheme: allow-utf-8\n",
       "discovery.prometheus.scrape_configs[0]: utf8 metric names requested but validation scheme is not set to UTF8"},
      {"- job_name: a\n  scrape_native_histograms: maybe\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into "
       "bool"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.yaml), c.err) << c.yaml;
}

TEST(ScrapeConfig, DecodesWhatTheConfigurationLoaderKept) {
  config::Configuration cfg;
  auto loaded = config::ReadConfiguration(cfg,
                                          "discovery:\n  prometheus:\n    enabled: true\n    scrape_configs:\n"
                                          "    - job_name: ${JOB}\n"
                                          "      basic_auth:\n        username: u\n        password: ${PASSWORD}\n"
                                          "      relabel_configs:\n"
                                          "      - source_labels: [__address__]\n"
                                          "        target_label: __address__\n"
                                          "        replacement: $${1}:9100\n"
                                          "    - job_name: broken\n"
                                          "      scrape_interval: 1m\n"
                                          "      typo: 1\n",
                                          config::testing::FakeEnv({{"JOB", "node"}, {"PASSWORD", "pw"}}));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const auto& raw = cfg.discovery.prometheus.scrape_configs;
  auto got = ParseScrapeConfigs(std::span(raw).first(1), "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at(0).job_name, "node");
  EXPECT_EQ(got->at(0).http_client_config.basic_auth->password.Reveal(), "pw");
  EXPECT_EQ(got->at(0).relabel_configs.at(0).rule.replacement, "${1}:9100");
  // The second entry's error names the entry (its line counts lines of the document as the loader re-wrote it).
  auto bad = ParseScrapeConfigs(raw, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "discovery.prometheus.scrape_configs[1]: yaml: unmarshal errors:\n"
            "  line 16: field typo not found in type prometheus.ScrapeConfig");
}

TEST(CompleteScrapeConfigs, IntervalAndTimeoutFromTheCollectorDefaults) {
  struct Case {
    std::string yaml;
    std::optional<config::Duration> default_interval, default_timeout;
    config::Duration want_interval, want_timeout;
  };
  const Case cases[] = {
      {"- job_name: a\n", {}, {}, seconds(10), seconds(10)},
      {"- job_name: a\n", seconds(30), {}, seconds(30), seconds(10)},
      {"- job_name: a\n  scrape_interval: 5s\n", {}, {}, seconds(5), seconds(5)},
      {"- job_name: a\n", seconds(30), seconds(20), seconds(30), seconds(20)},
      {"- job_name: a\n  scrape_timeout: 10s\n", {}, {}, seconds(10), seconds(10)},  // equal is fine
  };
  for (const auto& c : cases) {
    auto raw = RawEntries(c.yaml);
    auto configs = ParseScrapeConfigs(*raw, "");
    ASSERT_TRUE(configs) << configs.error().Message();
    config::ScrapeOptionsConfiguration defaults;
    defaults.scrape_interval = c.default_interval;
    defaults.scrape_timeout = c.default_timeout;
    defaults.metrics_path = "/ignored";  // only interval and timeout are read
    ASSERT_TRUE(CompleteScrapeConfigs(*configs, defaults));
    EXPECT_EQ(configs->at(0).scrape_interval.get(), c.want_interval) << c.yaml;
    EXPECT_EQ(configs->at(0).scrape_timeout.get(), c.want_timeout) << c.yaml;
    EXPECT_EQ(configs->at(0).metrics_path, "/metrics");
  }
}

// promtool's decision on a document holding these scrape configurations under the collector's defaults.
std::optional<bool> PromtoolAccepts(const std::filesystem::path& dir, std::string_view list_yaml) {
  const auto file = dir / "prometheus.yml";
  std::ofstream(file) << "global:\n  scrape_interval: 10s\n  scrape_timeout: 10s\nscrape_configs:\n" << list_yaml;
  const std::string cmd = "promtool check config --syntax-only " + file.string() + " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return std::nullopt;
  return WEXITSTATUS(rc) == 0;
}

// The documents below use only keys that every Prometheus since 2.42 reads, so that the package's promtool can
// judge them; refusals that are this collector's own (other discovery mechanisms) are tested above.
TEST(ScrapeConfig, AcceptsAndRefusesLikePromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  const std::string cases[] = {
      // accepted
      "- job_name: a\n",
      "- job_name: a\n  scrape_interval: 1d\n  scrape_timeout: 1h\n",
      "- job_name: a\n  scrape_interval: 2w\n",
      "- job_name: a\n  scrape_interval: 0\n",
      "- job_name: a\n  scrape_interval: 30s\n  scrape_timeout: 30s\n",
      "- job_name: a\n  body_size_limit: 1KB\n  sample_limit: 10\n  target_limit: 1\n  label_limit: 2\n",
      "- job_name: a\n  static_configs: [{targets: [h:1], labels: {__tmp: x, a_b: c}}]\n",
      "- job_name: a\n  static_configs: [{}]\n",
      "- job_name: a\n  relabel_configs: [{target_label: __address__, replacement: x}]\n"
      "  static_configs: [{targets: ['http://h/p']}]\n",
      "- job_name: a\n  file_sd_configs: [{files: [t/*.json, u.YML, v.yaml]}]\n",
      "- job_name: a\n  file_sd_configs: [{files: [t/a*b.json], refresh_interval: 1m}]\n",
      "- job_name: a\n  file_sd_configs: [{files: [a*b*.json]}]\n",
      "- job_name: a\n  basic_auth: {username: u, password: p}\n",
      "- job_name: a\n  authorization: {credentials: c}\n",
      "- job_name: a\n  authorization: {type: Token, credentials_file: c.txt}\n",
      "- job_name: a\n  bearer_token_file: t.txt\n",
      "- job_name: a\n  tls_config: {cert_file: c.pem, key_file: k.pem, insecure_skip_verify: true}\n",
      "- job_name: a\n  proxy_url: http://p:3128\n  follow_redirects: false\n  enable_http2: false\n",
      "- job_name: a\n  params: {x: [1, 2]}\n  honor_labels: true\n  honor_timestamps: false\n",
      "- job_name: a\n- job_name: b\n",
      "- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/', scopes: [x], endpoint_params: "
      "{k: v}, tls_config: {insecure_skip_verify: true, max_version: TLS13}, proxy_url: 'http://p:1'}\n",
      "- job_name: a\n  oauth2: {client_id: c, client_secret_file: s.txt, token_url: 'http://t/'}\n",
      "- job_name: a\n  oauth2: null\n  basic_auth: {username: u}\n",
      "- job_name: a\n  proxy_url: http://p:1\n  proxy_connect_header: {X: [v, w]}\n",
      // refused
      "- job_name: a\n  oauth2: {client_id: c, token_url: 'http://t/'}\n",
      "- job_name: a\n  oauth2: {client_secret: s, token_url: 'http://t/'}\n",
      "- job_name: a\n  oauth2: {client_id: c, client_secret: s}\n",
      "- job_name: a\n  oauth2: {client_id: c, client_secret: s, client_secret_file: f, token_url: 'http://t/'}\n",
      "- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/'}\n  basic_auth: {username: "
      "u}\n",
      "- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/'}\n  bearer_token_file: f\n",
      "- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/', tls_config: {min_version: "
      "x}}\n",
      "- job_name: a\n  oauth2: {client_id: c, client_secret: s, token_url: 'http://t/', scope: x}\n",
      "- job_name: a\n  proxy_connect_header: {X: [v]}\n",
      "- job_name: a\n- job_name: a\n",
      "- scrape_interval: 1m\n",
      "- job_name: a\n  unknown_key: 1\n",
      "- job_name: a\n  scrape_interval: 1.5m\n",
      "- job_name: a\n  scrape_interval: -1s\n",
      "- job_name: a\n  scrape_interval: 1m1h\n",
      "- job_name: a\n  scrape_interval: 30\n",
      "- job_name: a\n  scrape_timeout: 20s\n",
      "- job_name: a\n  scrape_interval: 5s\n  scrape_timeout: 6s\n",
      "- job_name: a\n  body_size_limit: 100\n",
      "- job_name: a\n  sample_limit: -1\n",
      "- job_name: a\n  static_configs: [{targets: ['http://h/p']}]\n",
      "- job_name: a\n  static_configs: [{targets: [h], labels: {0a: x}}]\n",
      "- job_name: a\n  static_configs: [{targets: [h], extra: 1}]\n",
      "- job_name: a\n  static_configs: [null]\n",
      "- job_name: a\n  file_sd_configs: [{files: []}]\n",
      "- job_name: a\n  file_sd_configs: [{files: [t.txt]}]\n",
      "- job_name: a\n  file_sd_configs: [{files: ['*/t.json']}]\n",
      "- job_name: a\n  file_sd_configs: [{files: [t.Json]}]\n",
      "- job_name: a\n  relabel_configs: [null]\n",
      "- job_name: a\n  bearer_token: x\n  bearer_token_file: y\n",
      "- job_name: a\n  basic_auth: {username: u}\n  bearer_token: x\n",
      "- job_name: a\n  authorization: {credentials: c}\n  bearer_token: x\n",
      "- job_name: a\n  authorization: {credentials: c, credentials_file: f}\n",
      "- job_name: a\n  authorization: {type: basic}\n",
      "- job_name: a\n  authorization: {credentials: c}\n  basic_auth: {username: u}\n",
      "- job_name: a\n  tls_config: {key_file: k.pem}\n",
      "- job_name: a\n  tls_config: {min_version: TLS9}\n",
      "- job_name: a\n  tls_config: {ca_filee: x}\n",
      "- job_name: a\n  honor_labels: maybe\n",
      "- job_name: a\n  static_configs: {targets: [h]}\n",
  };
  char tmpl[] = "/tmp/prometheus-sd-oracle-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  for (const auto& c : cases) {
    auto oracle = PromtoolAccepts(dir, c);
    ASSERT_TRUE(oracle.has_value()) << "promtool did not run";
    auto ours = ParseAndComplete(c, dir.string());
    EXPECT_EQ(bool(ours), *oracle) << c << (ours ? std::string("we accept") : "we refuse: " + ours.error().Message());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorv::discovery::prometheus
