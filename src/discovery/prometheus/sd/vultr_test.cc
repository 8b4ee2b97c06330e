/*
 * Runs the Vultr refresh against a fake HTTP API and checks both the requests it sends and the
 * labels it builds. Each test routes the listing path, points api_url at the fake server and runs
 * one refresh through RefreshRunner; config loading is checked through the Load helpers.
 */
#include "discovery/prometheus/sd/vultr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_api.h"
#include "discovery/prometheus/sd/testing/load.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using apifakes::FakeAnswer;
using apifakes::FakeAPI;
using ::testing::HasSubstr;

// Serves two pages, so that the cursor handling and the merging of pages into one group are tested
// together.
TEST(VultrTest, FollowsCursorsAndBuildsLabels) {
  FakeAPI api;
  api.Route("GET /v2/instances", [](const apifakes::SeenRequest& r) {
    // Only the first request has no cursor, so the exact target tells the pages apart.
    if (r.target == "/v2/instances?per_page=100") {
      return FakeAnswer{.body = R"({"instances":[{"id":"dbdbd38c-9884-4c92-95fe-899e50dee717","os":"Ubuntu 22.04 x64",
        "ram":1024,"disk":25,"main_ip":"149.28.234.1","vcpu_count":1,"region":"ewr","plan":"vc2-1c-1gb",
        "allowed_bandwidth":1000,"v6_main_ip":"","label":"web","internal_ip":"","hostname":"web","os_id":1743,
        "server_status":"ok","features":["ipv6"],"tags":["prom"]}],"meta":{"total":2,"links":{"next":"b c","prev":""}}})"};
    }
    // An empty "next" ends the listing. This instance has few fields and an IPv6 address, which
    // exercises the brackets in "__address__".
    return FakeAnswer{.body = R"({"instances":[{"id":"x","main_ip":"2001:db8::1"}],"meta":{"links":{"next":""}}})"};
  });
  auto c = apifakes::Load<VultrSDConfig>("authorization: {credentials: key}");
  ASSERT_TRUE(c.has_value());
  // Set after loading, so that the requests go to the fake server.
  c->api_url = api.URL();
  apifakes::RefreshRunner run;
  auto groups = run.Run(*c);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  EXPECT_EQ((*groups)[0].source, "Vultr");
  const auto targets = apifakes::Targets(*groups);
  ASSERT_EQ(targets.size(), 2u);
  // The whole map is compared, so an extra label fails the test as well as a missing one. Numbers
  // such as 1743 arrive as text, and empty API fields still give labels with empty values.
  const std::map<std::string, std::string> want = {
      {"__address__", "149.28.234.1:80"},
      {"__meta_vultr_instance_id", "dbdbd38c-9884-4c92-95fe-899e50dee717"},
      {"__meta_vultr_instance_label", "web"},
      {"__meta_vultr_instance_os", "Ubuntu 22.04 x64"},
      {"__meta_vultr_instance_os_id", "1743"},
      {"__meta_vultr_instance_region", "ewr"},
      {"__meta_vultr_instance_plan", "vc2-1c-1gb"},
      {"__meta_vultr_instance_main_ip", "149.28.234.1"},
      {"__meta_vultr_instance_main_ipv6", ""},
      {"__meta_vultr_instance_internal_ip", ""},
      {"__meta_vultr_instance_hostname", "web"},
      {"__meta_vultr_instance_server_status", "ok"},
      {"__meta_vultr_instance_vcpu_count", "1"},
      {"__meta_vultr_instance_ram_mb", "1024"},
      {"__meta_vultr_instance_disk_gb", "25"},
      {"__meta_vultr_instance_allowed_bandwidth_gb", "1000"},
      {"__meta_vultr_instance_features", ",ipv6,"},
      {"__meta_vultr_instance_tags", ",prom,"},
  };
  EXPECT_EQ(targets[0], want);
  EXPECT_EQ(targets[1].at("__address__"), "[2001:db8::1]:80");
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The cursor "b c" holds a space to prove that it is escaped in the query.
  EXPECT_EQ(seen[1].target, "/v2/instances?per_page=100&cursor=b%20c");
  // Credentials given without a type are sent as a Bearer token.
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer key");
}

// Covers a refused request, whose status must show in the error, and the load-time check of the
// refresh interval.
TEST(VultrTest, ErrorsAndLoadChecks) {
  FakeAPI api;
  api.JSON("GET /v2/instances", R"({"error":"Invalid API token."})", 401);
  VultrSDConfig c;
  c.api_url = api.URL();
  apifakes::RefreshRunner run;
  auto groups = run.Run(c);
  ASSERT_FALSE(groups.has_value());
  EXPECT_THAT(groups.error().Message(), HasSubstr("unexpected status 401"));
  EXPECT_EQ(apifakes::LoadError<VultrSDConfig>("refresh_interval: 0s"),
            "vultr_sd_configs: refresh_interval must be greater than 0");
  // An empty string means that the config loaded without an error.
  EXPECT_EQ(apifakes::LoadError<VultrSDConfig>("port: 9100"), "");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
