/*
 * Checks the IONOS source in two ways: loading settings from YAML, and refreshing against a fake
 * API that serves canned JSON. The refresh tests point api_url at the fake, run one refresh
 * through RefreshRunner, and compare the resulting groups or error. No polling loop is involved,
 * so nothing here waits on a timer.
 */
#include "discovery/prometheus/sd/ionos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_api.h"
#include "discovery/prometheus/sd/testing/load.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::HasSubstr;

// LoadError gives an empty string when the settings load, as in the last case. The first case sets
// a valid port alone, which shows that the id is required.
TEST(IonosTest, LoadChecks) {
  EXPECT_EQ(apifakes::LoadError<IonosSDConfig>("port: 80"), "datacenter id can't be empty");
  EXPECT_EQ(apifakes::LoadError<IonosSDConfig>("datacenter_id: dc\nrefresh_interval: 0s"),
            "ionos_sd_configs: refresh_interval must be greater than 0");
  EXPECT_EQ(apifakes::LoadError<IonosSDConfig>("datacenter_id: dc\nbasic_auth: {username: u, password: p}"), "");
}

TEST(IonosTest, LastNicFirstAndLabels) {
  apifakes::FakeAPI api;
  // The route is registered without a query, while the request carries one; the full target is
  // checked at the end. The first two NICs have no name and the third is called "metrics", so both
  // the order and the grouping by name show in the labels.
  api.JSON("GET /cloudapi/v6/datacenters/dc1/servers", R"({"id":"dc1/servers","type":"collection","items":[
    {"id":"s1","type":"server","metadata":{"state":"AVAILABLE"},
     "properties":{"name":"srv1","availabilityZone":"AUTO","cpuFamily":"INTEL_SKYLAKE","vmState":"RUNNING",
                   "type":"ENTERPRISE","bootVolume":{"id":"vol1"}},
     "entities":{"nics":{"items":[{"properties":{"ips":["85.215.238.118"]}},{"properties":{"ips":["185.56.150.9"]}},
                                   {"properties":{"name":"metrics","ips":["85.215.243.177"]}}]},
                 "volumes":{"items":[{"properties":{"image":"img1"}}]}}},
    {"id":"s2","metadata":{"state":"AVAILABLE"},"properties":{"name":"noip"},"entities":{"nics":{"items":[]}}}]})");
  auto c = apifakes::Load<IonosSDConfig>("datacenter_id: dc1\nauthorization: {credentials: t}");
  ASSERT_TRUE(c.has_value());
  // Replaces the public address, keeping the path prefix that the route above expects.
  c->api_url = api.URL("/cloudapi/v6");
  apifakes::RefreshRunner run;
  auto groups = run.Run(*c);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  EXPECT_EQ((*groups)[0].source, "ionos");
  const auto targets = apifakes::Targets(*groups);
  ASSERT_EQ(targets.size(), 1u);  // the server without addresses is dropped
  // The whole map is compared, so an unexpected label fails too: there is no boot_cdrom_id, as the
  // server has no bootCdrom. Port 80 is the default, and the lists of addresses begin and end with
  // a comma.
  const std::map<std::string, std::string> want = {
      {"__address__", "85.215.243.177:80"},
      {"__meta_ionos_server_id", "s1"},
      {"__meta_ionos_server_name", "srv1"},
      {"__meta_ionos_server_availability_zone", "AUTO"},
      {"__meta_ionos_server_cpu_family", "INTEL_SKYLAKE"},
      {"__meta_ionos_server_state", "RUNNING"},
      {"__meta_ionos_server_lifecycle", "AVAILABLE"},
      {"__meta_ionos_server_type", "ENTERPRISE"},
      {"__meta_ionos_server_servers_id", "dc1/servers"},
      {"__meta_ionos_server_ip", ",85.215.243.177,185.56.150.9,85.215.238.118,"},
      {"__meta_ionos_server_nic_ip_metrics", ",85.215.243.177,"},
      {"__meta_ionos_server_nic_ip_unnamed", ",185.56.150.9,85.215.238.118,"},
      {"__meta_ionos_server_boot_volume_id", "vol1"},
      {"__meta_ionos_server_boot_image_id", "img1"},
  };
  EXPECT_EQ(targets[0], want);
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/cloudapi/v6/datacenters/dc1/servers?depth=3&limit=1000&offset=0&pretty=true");
  // Credentials given without a type go out as a bearer token.
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer t");
}

// An answer that is valid JSON but lacks items must fail the refresh, not pass as a data center
// with no servers. The text is matched in part because the refresh puts its own words in front.
TEST(IonosTest, ACollectionWithoutItemsFails) {
  apifakes::FakeAPI api;
  api.JSON("GET /cloudapi/v6/datacenters/dc1/servers", R"({"id":"dc1/servers"})");
  IonosSDConfig c;
  c.datacenter_id = "dc1";
  c.api_url = api.URL("/cloudapi/v6");
  apifakes::RefreshRunner run;
  auto groups = run.Run(c);
  ASSERT_FALSE(groups.has_value());
  EXPECT_THAT(groups.error().Message(), HasSubstr("no items"));
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
