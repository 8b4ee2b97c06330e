/*
 * Runs the Linode refresh against a fake HTTP API and checks both the labels it makes and the
 * requests it sends. The fixture answers the instance, IP, range and event routes and points
 * LINODE_URL at the fake server, so a config with the default api_url ends up there. The instance
 * list has two pages, so each full refresh adds two requests to that route; the event test counts
 * them to tell a full refresh from a reused one.
 */
#include "discovery/prometheus/sd/linode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "discovery/prometheus/sd/testing/fake_api.h"
#include "discovery/prometheus/sd/testing/load.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using apifakes::FakeAnswer;
using ::testing::HasSubstr;

// The order of the IPv4 addresses matters: the first public one becomes the target's address, and
// the second public one has to turn up in extra_ips.
constexpr std::string_view kInstance = R"({"id":123,"label":"node-1","image":"linode/debian12",
  "ipv4":["45.33.82.151","192.168.170.51","45.33.82.152"],"ipv6":"2600:3c03::f03c:92ff:fe1a:1382/128",
  "region":"us-east","type":"g6-standard-1","status":"running","group":"","hypervisor":"kvm",
  "backups":{"enabled":false},"specs":{"disk":51200,"memory":2048,"vcpus":1,"transfer":2000,"gpus":0},
  "tags":["monitoring"]})";

// The rdns values cover a real name, JSON null, the text "null" and an empty string. The IPv6
// address has no "/128" here, unlike in the instance, so the match depends on the suffix being cut
// off.
constexpr std::string_view kIPs = R"({"data":[
  {"address":"45.33.82.151","public":true,"rdns":"li-151.members.linode.com","type":"ipv4","linode_id":123},
  {"address":"192.168.170.51","public":false,"rdns":null,"type":"ipv4","linode_id":123},
  {"address":"45.33.82.152","public":true,"rdns":"null","type":"ipv4","linode_id":123},
  {"address":"2600:3c03::f03c:92ff:fe1a:1382","public":true,"rdns":"","type":"ipv6","linode_id":123}],
  "page":1,"pages":1,"results":4})";

class LinodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Route("GET /v4/linode/instances", [](const apifakes::SeenRequest& r) {
      // Page 2 holds just an instance without IPv4 addresses. It shows that the second page is
      // fetched and that such an instance makes no target. "page_size=500" does not contain
      // "page=2", so the first request falls through to the answer below.
      if (r.target.find("page=2") != std::string::npos) {
        return FakeAnswer{.body = R"({"data":[{"id":9,"ipv4":[]}],"page":2,"pages":2,"results":2})"};
      }
      return FakeAnswer{.body = std::string(R"({"data":[)") + std::string(kInstance) + R"(],"page":1,"pages":2})"};
    });
    api_.JSON("GET /v4/networking/ips", std::string(kIPs));
    api_.JSON(
        "GET /v4/networking/ipv6/ranges",
        R"({"data":[{"range":"2600:3c03:e000:123::","prefix":64,"route_target":"2600:3c03::f03c:92ff:fe1a:1382"}],"pages":1})");
    // Reads the two fields at each request, so a test can change the event answer between
    // refreshes.
    api_.Route("GET /v4/account/events", [this](const apifakes::SeenRequest&) {
      return FakeAnswer{.status = events_status_, .body = events_body_};
    });
    ::setenv("LINODE_URL", api_.URL().c_str(), 1);
  }
  // The environment belongs to the whole process, so the variable must not outlive the fixture and
  // its server.
  void TearDown() override { ::unsetenv("LINODE_URL"); }

  apifakes::FakeAPI api_;
  int events_status_ = 200;
  // No events by default: a second refresh then reuses the groups.
  std::string events_body_ = R"({"data":[],"page":1,"pages":1})";
};

TEST_F(LinodeTest, FullRefreshLabelsAndRequests) {
  // The separator differs from the default comma, so the expected labels show that the configured
  // one is used.
  auto c = apifakes::Load<LinodeSDConfig>("authorization: {credentials: tok}\nregion: us-east\ntag_separator: ';'");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  apifakes::RefreshRunner run;
  auto groups = run.Run(*c);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  EXPECT_EQ((*groups)[0].source, "Linode");
  const auto targets = apifakes::Targets(*groups);
  ASSERT_EQ(targets.size(), 1u);  // the instance without IPv4 is skipped
  const std::map<std::string, std::string> want = {
      {"__address__", "45.33.82.151:80"},
      {"__meta_linode_instance_id", "123"},
      {"__meta_linode_instance_label", "node-1"},
      {"__meta_linode_image", "linode/debian12"},
      {"__meta_linode_private_ipv4", "192.168.170.51"},
      {"__meta_linode_public_ipv4", "45.33.82.151"},
      {"__meta_linode_public_ipv6", "2600:3c03::f03c:92ff:fe1a:1382"},
      {"__meta_linode_private_ipv4_rdns", ""},
      {"__meta_linode_public_ipv4_rdns", "li-151.members.linode.com"},
      {"__meta_linode_public_ipv6_rdns", ""},
      {"__meta_linode_region", "us-east"},
      {"__meta_linode_type", "g6-standard-1"},
      {"__meta_linode_status", "running"},
      {"__meta_linode_group", ""},
      {"__meta_linode_hypervisor", "kvm"},
      {"__meta_linode_backups", "disabled"},
      {"__meta_linode_specs_disk_bytes", "53687091200"},
      {"__meta_linode_specs_memory_bytes", "2147483648"},
      {"__meta_linode_specs_vcpus", "1"},
      {"__meta_linode_specs_transfer_bytes", "2097152000"},
      {"__meta_linode_gpus", "0"},
      {"__meta_linode_tags", ";monitoring;"},
      {"__meta_linode_extra_ips", ";45.33.82.152;"},
      {"__meta_linode_ipv6_ranges", ";2600:3c03:e000:123::/64;"},
  };
  // Compares the whole map, so a label too many fails the test just as a missing one does.
  EXPECT_EQ(targets[0], want);
  const auto pages = api_.RequestsTo("/v4/linode/instances");
  ASSERT_EQ(pages.size(), 2u);
  // The first request has no page number; only the later ones add it.
  EXPECT_EQ(pages[0].target, "/v4/linode/instances?page_size=500");
  EXPECT_EQ(pages[1].target, "/v4/linode/instances?page_size=500&page=2");
  EXPECT_EQ(pages[0].Header("X-Filter"), R"({"region":"us-east"})");
  EXPECT_EQ(pages[0].Header("Authorization"), "Bearer tok");
}

TEST_F(LinodeTest, EventPollingSkipsFullRefreshesUntilSomethingHappens) {
  LinodeSDConfig c;
  apifakes::RefreshRunner run;
  auto refresh = run.Refresh(c);
  ASSERT_TRUE(refresh);
  auto first = refresh(run.ctx());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Nothing has been kept yet that could be reused, so events are not asked for.
  EXPECT_TRUE(api_.RequestsTo("/v4/account/events").empty());

  auto quiet = refresh(run.ctx());
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(*quiet, *first);
  // These are the two pages of the first refresh.
  EXPECT_EQ(api_.RequestsTo("/v4/linode/instances").size(), 2u);  // no new listing
  const auto events = api_.RequestsTo("/v4/account/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "/v4/account/events?page=1&page_size=25");
  // Ten characters of date, a T and eight of time, with no zone suffix.
  EXPECT_THAT(events[0].Header("X-Filter"),
              ::testing::MatchesRegex(R"(\{"created":\{"\+gte":"[0-9-]{10}T[0-9:]{8}"\}\})"));

  events_body_ = R"({"data":[{"id":1,"action":"linode_boot"}],"page":1,"pages":1})";
  ASSERT_TRUE(refresh(run.ctx()).has_value());
  // Two more pages on top of the first two.
  EXPECT_EQ(api_.RequestsTo("/v4/linode/instances").size(), 4u);  // an event brings a full refresh

  events_status_ = 401;  // the token may not read events: polling stops for good
  ASSERT_TRUE(refresh(run.ctx()).has_value());
  ASSERT_TRUE(refresh(run.ctx()).has_value());
  // One request each for the quiet, the eventful and the refused poll. The last refresh sends
  // none.
  EXPECT_EQ(api_.RequestsTo("/v4/account/events").size(), 3u);
  // Both refreshes since the 401 listed everything: 4 + 2 + 2 = 8.
  EXPECT_EQ(api_.RequestsTo("/v4/linode/instances").size(), 8u);
}

TEST_F(LinodeTest, AFailedListFailsTheRefresh) {
  // Replaces the fixture's answer for one list. The instances are still listed, so the failure
  // comes at the second step.
  api_.JSON("GET /v4/networking/ips", R"({"errors":[{"reason":"Invalid Token"}]})", 401);
  LinodeSDConfig c;
  apifakes::RefreshRunner run;
  auto groups = run.Run(c);
  ASSERT_FALSE(groups.has_value());
  // The message must name the list that failed as well as the status behind it.
  EXPECT_THAT(groups.error().Message(), HasSubstr("could not list the IP addresses"));
  EXPECT_THAT(groups.error().Message(), HasSubstr("401"));
  // A zero interval is already refused while the config is loaded.
  EXPECT_EQ(apifakes::LoadError<LinodeSDConfig>("refresh_interval: 0s"),
            "linode_sd_configs: refresh_interval must be greater than 0");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
