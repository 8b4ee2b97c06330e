/*
 * Tests how scrape options are compiled and laid over a base configuration, and how a target is
 * written as JSON. The compile tests check error texts by prefix where the cause comes from
 * another component, and in full where the text is made here. The apply tests start each case from
 * a fresh copy of one base, so a value that survives can be told from one that was overwritten.
 */
#include "discovery/job_config.h"

#include <gtest/gtest.h>

#include "discovery/job.h"

namespace quorv::discovery {
namespace {

// Sets only two fields; the rest keep their defaults, and the tests rely on such a rule compiling,
// since they dereference the result unchecked.
labels::Configuration Rule(std::string target, std::string replacement) {
  labels::Configuration c;
  c.target_label = std::move(target);
  c.replacement = std::move(replacement);
  return c;
}

TEST(JobConfigTest, CompileErrors) {
  config::JobConfiguration a{.name = "a"};
  EXPECT_EQ(ProcessJobConfigs({a, a}).error().Message(), "duplicate job config name: a");

  config::ScrapeOptionsConfiguration bad_proxy;
  // The bracket opening the IPv6 host is never closed, so parsing must fail.
  bad_proxy.http = config::ScrapeHTTPOptionsConfiguration{.proxy_url = "http://[::1:80"};
  auto r = NewJobConfigFromOptions(bad_proxy);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("could not parse proxy URL: ")) << r.error().Message();

  config::ScrapeOptionsConfiguration bad_rule;
  labels::Configuration unknown;
  unknown.action = "explode";
  // The bad rule sits in the metric list while the other list is absent, which proves that the
  // second list is compiled as well.
  bad_rule.metric_relabels = std::vector{unknown};
  r = NewJobConfigFromOptions(bad_rule);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("cannot create relabel config: ")) << r.error().Message();

  config::ScrapeOptionsConfiguration empty_proxy;
  // The section is present but names no proxy, which must succeed and leave proxy_url absent.
  empty_proxy.http = config::ScrapeHTTPOptionsConfiguration{};
  r = NewJobConfigFromOptions(empty_proxy);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->proxy_url.has_value());
}

TEST(JobConfigTest, ApplyScrapeOptions) {
  scrape::ScrapeConfig base = DefaultScrapeConfig();
  // The base carries one recognisable rule, so the checks below can tell "kept" from "replaced".
  base.relabel_configs = {*relabel::NewConfig(Rule("kept", "1"))};

  // An empty rule list keeps what is there.
  config::ScrapeOptionsConfiguration o;
  o.relabels = std::vector<labels::Configuration>{};
  o.metrics_path = "/m";
  o.params = std::map<std::string, std::string>{{"q", "1"}};
  o.scrape_interval = std::chrono::seconds(30);
  o.honor_labels = true;
  o.enable_compression = false;
  o.scrape_classic_histograms = true;
  scrape::ScrapeConfig cfg = base;
  ApplyScrapeOptions(*NewJobConfigFromOptions(o), cfg);
  ASSERT_EQ(cfg.relabel_configs.size(), 1u);
  EXPECT_EQ(cfg.relabel_configs[0].target_label, "kept");
  EXPECT_EQ(cfg.metrics_path, "/m");
  EXPECT_EQ(cfg.params, (std::map<std::string, std::vector<std::string>>{{"q", {"1"}}}));
  EXPECT_EQ(cfg.scrape_interval, std::chrono::seconds(30));
  // The timeout was not set in the options, so the base's 10 seconds must survive even though the
  // interval changed to 30.
  EXPECT_EQ(cfg.scrape_timeout, kDefaultScrapeTimeout);
  EXPECT_TRUE(cfg.honor_labels);
  EXPECT_FALSE(cfg.enable_compression);
  EXPECT_TRUE(cfg.always_scrape_classic_histograms);

  // One rule replaces them all.
  o.relabels = std::vector{Rule("new", "2")};
  // ApplyScrapeOptions changes cfg in place, so the copy is renewed to drop the results of the
  // previous case.
  cfg = base;
  ApplyScrapeOptions(*NewJobConfigFromOptions(o), cfg);
  ASSERT_EQ(cfg.relabel_configs.size(), 1u);
  EXPECT_EQ(cfg.relabel_configs[0].target_label, "new");

  // The service-account token verifies the server against the cluster's CA; a tls section replaces that.
  config::ScrapeOptionsConfiguration h;
  h.http = config::ScrapeHTTPOptionsConfiguration{.service_account_bearer_token = true,
                                                  .proxy_url = "http://proxy:3128",
                                                  .tls = config::TLSConfiguration{.ca_file = "/ca.pem"}};
  cfg = base;
  ApplyScrapeOptions(*NewJobConfigFromOptions(h), cfg);
  EXPECT_FALSE(cfg.http_client_config.tls_config.insecure_skip_verify);
  EXPECT_EQ(cfg.http_client_config.tls_config.ca_file, "/ca.pem");
  // The tls section replaces only the TLS record; the token file chosen by the service-account
  // option stays.
  EXPECT_EQ(cfg.http_client_config.bearer_token_file, config::kServiceAccountTokenFile);
  EXPECT_EQ(cfg.http_client_config.proxy.proxy_url, "http://proxy:3128");

  // With the tls section gone, the cluster's CA file must remain, while the explicit token file
  // still wins over the service account's because it is applied later.
  h.http->tls.reset();
  h.http->bearer_token_file = "/own";
  cfg = base;
  ApplyScrapeOptions(*NewJobConfigFromOptions(h), cfg);
  EXPECT_FALSE(cfg.http_client_config.tls_config.insecure_skip_verify);
  EXPECT_EQ(cfg.http_client_config.tls_config.ca_file, "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt");
  EXPECT_EQ(cfg.http_client_config.bearer_token_file, "/own");
}

TEST(JobTest, TargetJSON) {
  maps::ImmutableMapBuilder<std::string> b(&maps::StringHasher());
  b.Set("__meta_x", "<a&b>");
  Target t{.port = 80, .address = "10.0.0.1:80", .namespace_name = "ns", .instance_name = "pod"};
  t.meta_labels.Append(b.Map());
  // 7 matches no enumerator; the enum has a fixed underlying type, so the cast is well defined and
  // String must fall through to "invalid".
  t.source_type = static_cast<TargetSourceType>(7);
  auto j = t.MarshalJSON();
  ASSERT_TRUE(j.has_value());
  // The full text is compared, so the order of the keys is part of what is tested.
  EXPECT_EQ(*j, R"({"Port":80,"Address":"10.0.0.1:80","Namespace":"ns","InstanceName":"pod",)"
                R"("MetaLabels":{"__meta_x":"\u003ca\u0026b\u003e"},"Labels":null,"SourceType":"invalid"})");
  EXPECT_EQ(String(TargetSourceType::kServiceMonitorEndpoint), "servicemonitor_endpoints");
}

}  // namespace
}  // namespace quorv::discovery
