/*
 * Checks the loading of the config and runs refreshes of both roles against a fake HTTP API, whose
 * URL replaces the endpoint fields. The canned answers pass through the client, paging and label
 * code, and the results are compared with expected label maps. The fake also records the requests,
 * which lets the tests check query strings and headers.
 */
#include "discovery/prometheus/sd/hetzner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_api.h"
#include "discovery/prometheus/sd/testing/load.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using apifakes::FakeAnswer;
using ::testing::HasSubstr;

// Pairs a YAML text with the exact load error; an empty error means that it must load. The
// interval case carries a valid role because Validate looks at the role first and would stop
// there.
TEST(HetznerTest, LoadChecks) {
  const std::pair<std::string, std::string> cases[] = {
      {"port: 80", "role missing (one of: robot, hcloud)"},
      {"role: cloud", R"(unknown role "cloud")"},
      {"role: hcloud\nrefresh_interval: 0s", "hetzner_sd_configs: refresh_interval must be greater than 0"},
      {"role: robot\nbasic_auth: {username: u, password: p}", ""},
      {"role: hcloud\nauthorization: {credentials: t}\nlabel_selector: env=prod", ""},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(apifakes::LoadError<HetznerSDConfig>(yaml), want) << yaml;
}

// Covers a full Cloud refresh: two server pages, the network lookup, the labels of a complete and
// of a nearly empty server, and the requests sent.
TEST(HetznerTest, CloudServersPagesAndNetworks) {
  apifakes::FakeAPI api;
  api.Route("GET /v1/servers", [](const apifakes::SeenRequest& r) {
    // The trailing "&" makes the match exact, since "page=1" alone would also be found in page=10.
    // Any other page number gets the second answer.
    if (r.target.find("page=1&") != std::string::npos) {
      return FakeAnswer{.body = R"({"servers":[{"id":42,"name":"my-server","status":"running",
        "public_net":{"ipv4":{"ip":"1.2.3.4"},"ipv6":{"ip":"2001:db8::/64"}},"private_net":[{"network":4711,"ip":"10.0.0.2"}],
        "server_type":{"name":"cx22","cores":2,"cpu_type":"shared","memory":4.5,"disk":40},
        "datacenter":{"name":"fsn1-dc14","location":{"name":"fsn1","network_zone":"eu-central"}},
        "image":{"name":"ubuntu-24.04","description":"Ubuntu 24.04","os_flavor":"ubuntu","os_version":"24.04"},
        "labels":{"my-key":"v"}}],"meta":{"pagination":{"page":1,"next_page":2}}})"};
    }
    // This server has null where the first has addresses and an image, and its null next_page ends
    // the paging.
    return FakeAnswer{.body = R"({"servers":[{"id":43,"public_net":{"ipv4":null,"ipv6":null},"image":null}],
      "meta":{"pagination":{"page":2,"next_page":null}}})"};
  });
  // The id matches the private_net entry of the first server, and the dot in the name shows that
  // label names are sanitized to my_net.
  api.JSON("GET /v1/networks",
           R"({"networks":[{"id":4711,"name":"my.net"}],"meta":{"pagination":{"next_page":null}}})");
  auto c = apifakes::Load<HetznerSDConfig>("role: hcloud\nauthorization: {credentials: tok}\nlabel_selector: env=prod");
  ASSERT_TRUE(c.has_value());
  // The version prefix belongs to the endpoint, so the listing goes to /v1/servers on the fake.
  c->hcloud_endpoint = api.URL("/v1");
  apifakes::RefreshRunner run;
  auto groups = run.Run(*c);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  EXPECT_EQ((*groups)[0].source, "hetzner");
  const auto targets = apifakes::Targets(*groups);
  ASSERT_EQ(targets.size(), 2u);
  const std::map<std::string, std::string> want = {
      {"__address__", "1.2.3.4:80"},
      {"__meta_hetzner_role", "hcloud"},
      {"__meta_hetzner_server_id", "42"},
      {"__meta_hetzner_server_name", "my-server"},
      {"__meta_hetzner_server_status", "running"},
      {"__meta_hetzner_public_ipv4", "1.2.3.4"},
      {"__meta_hetzner_public_ipv6_network", "2001:db8::/64"},
      {"__meta_hetzner_datacenter", "fsn1-dc14"},
      {"__meta_hetzner_hcloud_image_name", "ubuntu-24.04"},
      {"__meta_hetzner_hcloud_image_description", "Ubuntu 24.04"},
      {"__meta_hetzner_hcloud_image_os_flavor", "ubuntu"},
      {"__meta_hetzner_hcloud_image_os_version", "24.04"},
      {"__meta_hetzner_hcloud_datacenter_location", "fsn1"},
      {"__meta_hetzner_hcloud_datacenter_location_network_zone", "eu-central"},
      {"__meta_hetzner_hcloud_server_type", "cx22"},
      {"__meta_hetzner_hcloud_cpu_cores", "2"},
      {"__meta_hetzner_hcloud_cpu_type", "shared"},
      {"__meta_hetzner_hcloud_memory_size_gb", "4"},
      {"__meta_hetzner_hcloud_disk_size_gb", "40"},
      {"__meta_hetzner_hcloud_private_ipv4_my_net", "10.0.0.2"},
      {"__meta_hetzner_hcloud_labelpresent_my_key", "true"},
      {"__meta_hetzner_hcloud_label_my_key", "v"},
  };
  // Comparing the whole map also catches extra labels. There is no hcloud_location here because
  // the server has no location of its own, only that of its datacenter.
  EXPECT_EQ(targets[0], want);
  EXPECT_EQ(targets[1].at("__address__"), "<nil>:80");
  EXPECT_EQ(targets[1].at("__meta_hetzner_public_ipv6_network"), "<nil>");
  // A null image drops its labels, whereas a missing address becomes "<nil>".
  EXPECT_FALSE(targets[1].contains("__meta_hetzner_hcloud_image_name"));
  const auto pages = api.RequestsTo("/v1/servers");
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].target, "/v1/servers?page=1&per_page=50&label_selector=env%3Dprod");
  // The second request must repeat the selector, or later pages would list unfiltered servers.
  EXPECT_EQ(pages[1].target, "/v1/servers?page=2&per_page=50&label_selector=env%3Dprod");
  EXPECT_EQ(pages[0].Header("Authorization"), "Bearer tok");
  // The selector must not reach the network listing.
  EXPECT_EQ(api.RequestsTo("/v1/networks").at(0).target, "/v1/networks?page=1&per_page=50");
}

TEST(HetznerTest, CloudErrorBodyBecomesTheError) {
  apifakes::FakeAPI api;
  api.JSON("GET /v1/servers", R"({"error":{"code":"unauthorized","message":"unable to authenticate"}})", 401);
  // Filled in by hand and not loaded from YAML, so no credentials are given; the fake answers 401
  // regardless.
  HetznerSDConfig c;
  c.role = "hcloud";
  c.hcloud_endpoint = api.URL("/v1");
  apifakes::RefreshRunner run;
  auto groups = run.Run(c);
  ASSERT_FALSE(groups.has_value());
  // A substring match, because the refresh puts its own "could not list the servers" message
  // around the API's error.
  EXPECT_THAT(groups.error().Message(), HasSubstr("unable to authenticate (unauthorized, 401)"));
}

// Covers the Robot role: labels, port override, request headers, and then a failed poll.
TEST(HetznerTest, RobotServers) {
  apifakes::FakeAPI api;
  // The IPv4 subnet comes first to show that it is passed over, dc is in upper case to show the
  // lowering, and server_number is a number that has to come out as text.
  api.JSON("GET /server", R"([{"server":{"server_ip":"123.123.123.123","server_number":321,"server_name":"server1",
    "product":"DS 3000","dc":"NBG1-DC1","status":"ready","cancelled":false,
    "subnet":[{"ip":"123.123.123.0","mask":"29"},{"ip":"2a01:4f8:111:4221::","mask":"64"}]}}])");
  auto c = apifakes::Load<HetznerSDConfig>("role: robot\nbasic_auth: {username: u, password: p}\nport: 9100");
  ASSERT_TRUE(c.has_value());
  c->robot_endpoint = api.URL();
  apifakes::RefreshRunner run;
  auto groups = run.Run(*c);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  const std::map<std::string, std::string> want = {
      {"__address__", "123.123.123.123:9100"},
      {"__meta_hetzner_role", "robot"},
      {"__meta_hetzner_server_id", "321"},
      {"__meta_hetzner_server_name", "server1"},
      {"__meta_hetzner_server_status", "ready"},
      {"__meta_hetzner_public_ipv4", "123.123.123.123"},
      {"__meta_hetzner_datacenter", "nbg1-dc1"},
      {"__meta_hetzner_robot_datacenter", "nbg1-dc1"},
      {"__meta_hetzner_robot_product", "DS 3000"},
      {"__meta_hetzner_robot_cancelled", "false"},
      {"__meta_hetzner_public_ipv6_network", "2a01:4f8:111:4221::/64"},
  };
  EXPECT_EQ(apifakes::Targets(*groups), (std::vector{want}));
  const auto seen = api.Requests();
  EXPECT_EQ(seen.at(0).Header("User-Agent"), "Prometheus/2.45.6");
  EXPECT_EQ(seen.at(0).Header("Authorization"), "Basic dTpw");

  // Answers the same path with a failure for the second run. The error body does not show up in
  // the message, since the Robot role reports the status alone.
  api.JSON("GET /server", R"({"error":{"status":401}})", 401);
  auto failed = run.Run(*c);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "non 2xx status '401' response during hetzner service discovery with role robot");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
