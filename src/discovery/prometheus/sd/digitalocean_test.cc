/*
 * Exercises the DigitalOcean source from YAML to finished targets, with a fake HTTP server in
 * place of the real API. The first two tests work on the decoded configuration alone: defaults,
 * refused keys, equality and hidden secrets. The other two point api_url at the fake, run one
 * refresh and check either the groups and the requests seen, or the error.
 */
#include "discovery/prometheus/sd/digitalocean.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_api.h"
#include "discovery/prometheus/sd/testing/load.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using apifakes::FakeAnswer;
using apifakes::FakeAPI;
using ::testing::HasSubstr;

// Has a value for every label the source can set, and different public and private addresses, so
// that a mix-up between them shows in the comparison.
constexpr std::string_view kDroplet = R"({"id":3164444,"name":"web-1","status":"active","size_slug":"s-1vcpu-1gb",
  "vpc_uuid":"5a4981aa-9653-4bd1-bef5-d6bff52042e4","features":["private_networking"],"tags":["web"],
  "image":{"slug":"ubuntu-22-04-x64","name":"22.04 (LTS) x64"},"region":{"slug":"nyc3"},
  "networks":{"v4":[{"ip_address":"104.236.32.182","type":"public"},{"ip_address":"10.128.192.124","type":"private"}],
  "v6":[{"ip_address":"2604:a880:0:1010::18a:a001","type":"public"}]}})";

// The refused entries cover three separate checks: the source's own interval rule, strict decoding
// of unknown keys, and the shared HTTP settings, where two ways of authenticating are given at
// once.
TEST(DigitalOceanTest, LoadsKeysAndRefusesBadOnes) {
  auto c = apifakes::Load<DigitalOceanSDConfig>("authorization: {credentials: tok}\nport: 9100\n");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->port, 9100);
  EXPECT_EQ(c->refresh_interval.get(), std::chrono::seconds(60));
  // The YAML gives only credentials, so the type seen here is a default.
  EXPECT_EQ(c->http_client_config.authorization->type, "Bearer");

  const std::pair<std::string, std::string> bad[] = {
      {"refresh_interval: 0s", "digitalocean_sd_configs: refresh_interval must be greater than 0"},
      {"foo: 1", "field foo not found"},
      {"bearer_token: a\nbasic_auth: {username: u}", "at most one of"},
  };
  for (const auto& [yaml, want] : bad) {
    EXPECT_THAT(apifakes::LoadError<DigitalOceanSDConfig>(yaml), HasSubstr(want)) << yaml;
  }
}

TEST(DigitalOceanTest, SecretsAreHiddenAndTakePartInEquality) {
  auto a = apifakes::Load<DigitalOceanSDConfig>("authorization: {credentials: one}");
  auto b = apifakes::Load<DigitalOceanSDConfig>("authorization: {credentials: two}");
  ASSERT_TRUE(a && b);
  // Equal configurations share one discoverer, so two that differ only in their token must compare
  // unequal, or one account's droplets would be served for the other.
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a == *a);
  auto yaml = config::ToYAML(*a);
  ASSERT_TRUE(yaml.has_value());
  EXPECT_THAT(*yaml, HasSubstr("<secret>"));
  EXPECT_THAT(*yaml, ::testing::Not(HasSubstr("one")));
}

TEST(DigitalOceanTest, FollowsPagesAndBuildsLabels) {
  FakeAPI api;
  // The first answer has a next link but no prev, so NextPage gives 2; the second has prev with
  // page=1 but no next, which ends the loop. The links name the public host, yet both requests
  // reach the fake, because the refresh builds its URLs from api_url and takes only page numbers
  // from links.
  api.Route("GET /v2/droplets", [&](const apifakes::SeenRequest& r) {
    if (r.target == "/v2/droplets") {
      return FakeAnswer{.body = std::string(R"({"droplets":[)") + std::string(kDroplet) +
                                R"(],"links":{"pages":{"next":"https://api.digitalocean.com/v2/droplets?page=2"}}})"};
    }
    // Droplet 2 has a private address only and must be kept; droplet 3 has no IPv4 list and must
    // be dropped.
    return FakeAnswer{.body = R"({"droplets":[{"id":2,"networks":{"v4":[{"ip_address":"10.0.0.9","type":"private"}]}},
      {"id":3,"networks":{}}],"links":{"pages":{"prev":"https://api.digitalocean.com/v2/droplets?page=1"}}})"};
  });
  auto c = apifakes::Load<DigitalOceanSDConfig>("authorization: {credentials: tok}");
  ASSERT_TRUE(c.has_value());
  c->api_url = api.URL();
  apifakes::RefreshRunner run;
  auto groups = run.Run(*c);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].source, "DigitalOcean");
  const auto targets = apifakes::Targets(*groups);
  ASSERT_EQ(targets.size(), 2u);  // the droplet without IPv4 networks is skipped
  const std::map<std::string, std::string> want = {
      {"__address__", "104.236.32.182:80"},
      {"__meta_digitalocean_droplet_id", "3164444"},
      {"__meta_digitalocean_droplet_name", "web-1"},
      {"__meta_digitalocean_image", "ubuntu-22-04-x64"},
      {"__meta_digitalocean_image_name", "22.04 (LTS) x64"},
      {"__meta_digitalocean_private_ipv4", "10.128.192.124"},
      {"__meta_digitalocean_public_ipv4", "104.236.32.182"},
      {"__meta_digitalocean_public_ipv6", "2604:a880:0:1010::18a:a001"},
      {"__meta_digitalocean_region", "nyc3"},
      {"__meta_digitalocean_size", "s-1vcpu-1gb"},
      {"__meta_digitalocean_status", "active"},
      {"__meta_digitalocean_vpc", "5a4981aa-9653-4bd1-bef5-d6bff52042e4"},
      {"__meta_digitalocean_features", ",private_networking,"},
      {"__meta_digitalocean_tags", ",web,"},
  };
  // Compares the whole map, so a label too many fails as well as a missing one. The list labels
  // carry a comma at both ends as well as between values.
  EXPECT_EQ(targets[0], want);
  // No public address leaves the host part empty while the configured port remains.
  EXPECT_EQ(targets[1].at("__address__"), ":80");
  EXPECT_EQ(targets[1].at("__meta_digitalocean_private_ipv4"), "10.0.0.9");

  const auto seen = api.Requests();
  // Exactly two requests: nothing is fetched after the page without a next link.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v2/droplets");
  EXPECT_EQ(seen[1].target, "/v2/droplets?page=2");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
}

TEST(DigitalOceanTest, BadAnswersFailTheRefresh) {
  // The last case needs its next link, although it is only "x": without one NextPage would report
  // the last page before looking at the broken prev link.
  const std::pair<FakeAnswer, std::string> cases[] = {
      {{.status = 401, .body = R"({"id":"unauthorized"})"}, "unexpected status 401"},
      {{.body = "<html>"}, "not valid JSON"},
      {{.body = R"({"droplets":[],"links":{"pages":{"next":"x","prev":"https://h/v2/droplets?page=zz"}}})"},
       "invalid previous page link"},
  };
  for (const auto& [answer, want] : cases) {
    FakeAPI api;
    api.Route("GET /v2/droplets", [answer](const apifakes::SeenRequest&) { return answer; });
    // Built directly instead of loaded from YAML, so it runs with the defaults and without
    // credentials.
    DigitalOceanSDConfig c;
    c.api_url = api.URL();
    apifakes::RefreshRunner run;
    auto groups = run.Run(c);
    ASSERT_FALSE(groups.has_value()) << want;
    // Each failure, whether from the request, the JSON or the links, must carry the number of the
    // page it happened on.
    EXPECT_THAT(groups.error().Message(), HasSubstr("error while listing droplets page 1"));
    EXPECT_THAT(groups.error().Message(), HasSubstr(want));
  }
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
