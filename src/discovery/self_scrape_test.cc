/*
 * Checks the helpers that compute the self-scrape's subdomain, labels and job, without starting a
 * scraper. Each test builds a small configuration or environment in place and compares the
 * returned values, error texts included.
 */
#include "discovery/self_scrape.h"

#include <gtest/gtest.h>

#include "core/instrument/build_vars.h"

namespace quorv::discovery {
namespace {

TEST(SelfScrapeTest, ParseHostSubdomain) {
  struct Case {
    std::string host;
    std::string want;  // empty: an error
  };
  // A port belongs to the last part: "gw.eu.quorvant.com:443" has four parts and keeps "gw.eu",
  // while "quorvant.com:443" has two and fails.
  const std::vector<Case> cases = {
      {"localhost", "localhost"},
      {"localhost:9000", "localhost"},
      {"a.b.c.d", "a.b"},
      {"gw.eu.quorvant.com:443", "gw.eu"},
      {"gw.quorvant.com", "gw"},
      {"quorvant.com:443", ""},
      {"gateway", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseHostSubdomain(c.host);
    if (c.want.empty()) {
      // ASSERT stops the test here, because the next line reads an error that exists only on
      // failure.
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().Message(), "host missing subdomain: value='" + c.host + "'");
    } else {
      ASSERT_TRUE(got) << c.host;
      EXPECT_EQ(*got, c.want) << c.host;
    }
  }
}

TEST(SelfScrapeTest, SubdomainFallBacks) {
  config::BackendConfiguration b;
  b.type = "gateway";
  b.gateway.address = "gw.quorvant.com:443";
  EXPECT_EQ(*SelfScrapeSubdomain(b, ""), "gw");

  // An empty address never parses, so the calls below reach the wrapped error, the test fall-back
  // and the local fall-back in turn.
  b.gateway.address = "";
  auto bad = SelfScrapeSubdomain(b, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "gateway address is invalid: host missing subdomain: value=''");
  EXPECT_EQ(*SelfScrapeSubdomain(b, "1"), kIntegrationTestSubdomain);
  b.type = "local";
  EXPECT_EQ(*SelfScrapeSubdomain(b, ""), "minikube");
}

TEST(SelfScrapeTest, LabelsFollowWhereTheCollectorRuns) {
  env::Env e;
  // The cluster name stays empty. Comparing the whole map then proves that no "tenant_k8s_cluster"
  // key was added.
  e.kubernetes_namespace_name = "ns";
  auto tenant = SelfScrapeLabels("gw", "c/ns/pod/uuid", e);
  EXPECT_EQ(tenant, (std::map<std::string, std::string>{
                        {"service", "quorvcollector"},
                        {"subdomain", "gw"},
                        {"collector_id", "c/ns/pod/uuid"},
                        {"collector_version", std::string(instrument::Version)},
                        {"collector_revision", std::string(instrument::Revision)},
                        {"tenant_k8s_namespace", "ns"},
                    }));
  // The environment is otherwise unchanged, so the flag alone switches the key prefix and brings
  // in the empty cluster label.
  e.running_in_quorvant = true;
  auto vendor = SelfScrapeLabels("gw", "id", e);
  EXPECT_EQ(vendor.at("quorvant_k8s_namespace"), "ns");
  EXPECT_EQ(vendor.at("quorvant_k8s_cluster"), "");  // present even when empty
  EXPECT_FALSE(vendor.contains("tenant_k8s_namespace"));
}

TEST(SelfScrapeTest, Job) {
  env::Env e;
  e.kubernetes_pod_name = "pod-1";
  // The zero interval must turn into 60 s; the last check shows that a positive one, 15 s, is
  // kept.
  Job j = SelfScrapeJob("127.0.0.1:8080", e, std::chrono::nanoseconds(0));
  EXPECT_EQ(j.name, "self_scrape");
  ASSERT_EQ(j.targets.size(), 1u);
  EXPECT_EQ(j.targets[0].address, "127.0.0.1:8080");
  EXPECT_EQ(j.targets[0].instance_name, "pod-1");
  EXPECT_EQ(j.options.path, "/metrics-extended");
  EXPECT_EQ(j.options.scheme, "http");
  EXPECT_EQ(j.options.scrape_interval, std::chrono::seconds(60));
  EXPECT_EQ(j.options.scrape_timeout, std::chrono::seconds(5));
  EXPECT_TRUE(j.config_rule.prom);
  EXPECT_EQ(SelfScrapeJob("h:1", e, std::chrono::seconds(15)).options.scrape_interval, std::chrono::seconds(15));
}

}  // namespace
}  // namespace quorv::discovery
