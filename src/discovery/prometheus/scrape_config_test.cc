#include "discovery/prometheus/scrape_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/config/load.h"
#include "core/config/testing/env.h"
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
  EXPECT_EQ(c.http_client_config.proxy_url.Value(), "http://proxy:3128");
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

TEST(ScrapeConfig, RefusalsNameWhatIsWrong) {
  struct Case {
    std::string yaml;
    std::string err;
  };
  const Case cases[] = {
      {"- \n", "discovery.prometheus.scrape_configs[0]: scrape config cannot be empty"},
      {"- job_name: ''\n", "discovery.prometheus.scrape_configs[0]: job_name is empty"},
      {"- job_name: a\n- job_name: a\n", "found multiple scrape configs with job name \"a\""},
      {"- job_name: a\n  consul_sd_configs: [{server: x}]\n",
       "discovery.prometheus.scrape_configs[0]: service discovery consul_sd_configs is not supported; use "
       "static_configs or file_sd_configs"},
      {"- job_name: a\n  kubernetes_sd_configs: [{role: pod}]\n",
       "discovery.prometheus.scrape_configs[0]: service discovery kubernetes_sd_configs is not supported; use "
       "static_configs or file_sd_configs"},
      {"- job_name: a\n  oauth2: {client_id: x}\n",
       "discovery.prometheus.scrape_configs[0]: oauth2 is not supported in Prometheus scrape configurations"},
      {"- job_name: a\n  scrape_intervall: 1m\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 2: field scrape_intervall not found "
       "in type prometheus.ScrapeConfig"},
      {"- job_name: a\n  tls_config: {ca: x}\n",
       "discovery.prometheus.scrape_configs[0]: yaml: unmarshal errors:\n  line 3: field ca not found in type "
       "prometheus.TLSConfig"},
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
      // refused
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
