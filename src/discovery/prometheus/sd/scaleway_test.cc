/*
 * Loads Scaleway configs from YAML and runs their refresh against a fake HTTP API. The load test
 * pins which error comes first when several settings are wrong. The two refresh tests, one for
 * each role, compare whole label maps and the requests the fake has seen, then change the fake's
 * surroundings and run the same config again to get an error. Each test has its own fake and
 * config, so they share only the constants and the Base helper.
 */
#include "discovery/prometheus/sd/scaleway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_api.h"
#include "discovery/prometheus/sd/testing/load.h"
#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using apifakes::FakeAnswer;
using ::testing::HasSubstr;

constexpr std::string_view kProject = "cb334986-b054-4725-9d3a-40850fdc6015";
constexpr std::string_view kSecret = "11111111-2222-3333-4444-555555555555";

// A config for the role that passes every load check as it stands. It ends in a newline so that a
// test can append further keys, as in Base("instance") + "zone: paris".
std::string Base(std::string_view role) {
  return fmt::format("role: {}\nproject_id: {}\naccess_key: SCWXXXXXXXXXXXXXXXXX\nsecret_key: {}\n", role, kProject,
                     kSecret);
}

// Most of the early cases add the setting the one before lacked, so each error also proves that
// the earlier checks passed. With both a malformed secret and project "p" the secret is reported;
// with secret_key_file in its place there is no secret to check at load, and the project ID is
// reported.
TEST(ScalewayTest, LoadChecksInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"zone: fr-par-1", "role missing (one of: instance, baremetal)"},
      {"role: vm", R"(unknown role "vm")"},
      {"role: instance", "project_id is mandatory"},
      {"role: instance\nproject_id: p", "one of secret_key & secret_key_file must be configured"},
      {"role: instance\nproject_id: p\nsecret_key: s\nsecret_key_file: f",
       "at most one of secret_key & secret_key_file must be configured"},
      {"role: instance\nproject_id: p\nsecret_key: s", "access_key is mandatory"},
      {"role: instance\nproject_id: p\nsecret_key: s\naccess_key: AK",
       "scaleway-sdk-go: invalid access key format 'AK', expected SCWXXXXXXXXXXXXXXXXX format"},
      {"role: instance\nproject_id: p\nsecret_key: not-a-uuid\naccess_key: SCWXXXXXXXXXXXXXXXXX",
       "scaleway-sdk-go: invalid secret key format, expected a UUID: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"},
      {"role: instance\nproject_id: p\nsecret_key_file: f\naccess_key: SCWXXXXXXXXXXXXXXXXX",
       "scaleway-sdk-go: invalid project ID format 'p', expected a UUID: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"},
      {Base("instance") + "zone: paris", "scaleway-sdk-go: invalid default zone format 'paris', available zones are:"},
      {Base("instance") + "api_url: nope", "scaleway-sdk-go: invalid url nope"},
      {Base("instance") + "api_url: https://api.example/",
       "scaleway-sdk-go: invalid url https://api.example/ it should not have a trailing slash"},
      {Base("instance") + "refresh_interval: 0s", "scaleway_sd_configs: refresh_interval must be greater than 0"},
      {Base("baremetal") + "tags_filter: [a, b]\nname_filter: web", ""},
  };
  for (const auto& [yaml, want] : cases) {
    const std::string got = apifakes::LoadError<ScalewaySDConfig>(yaml);
    // An empty want has to be compared exactly: every string contains the empty string, so
    // HasSubstr would accept any error here.
    if (want.empty()) {
      EXPECT_EQ(got, "") << yaml;
    } else {
      EXPECT_THAT(got, HasSubstr(want)) << yaml;
    }
    // The secret's value must not show up in a load error, even when the secret itself is what is
    // wrong. The case with the secret "not-a-uuid" is the one this guards.
    EXPECT_THAT(got, ::testing::Not(HasSubstr("not-a-uuid")));
  }
}

// Follows an instance refresh over two pages, with the token read from a file. Page 1 brings one
// server and a total of 2, so a second page is requested; after that three servers have been
// received, the total is reached and no page 3 is asked for.
TEST(ScalewayTest, InstancesPagedByTotalWithTokenFromFile) {
  apifakes::FakeAPI api;
  api.Route("GET /instance/v1/zones/fr-par-1/servers", [](const apifakes::SeenRequest& r) {
    if (r.target.find("page=1") != std::string::npos) {
      return FakeAnswer{
          .body = R"({"servers":[{"id":"93c18a61-b681-49d0-a1cc-62b43883ae89","name":"scw-1","hostname":"scw-1",
        "organization":"o1","project":"p1","commercial_type":"DEV1-S","state":"running","boot_type":"local",
        "zone":"fr-par-1","private_ip":"10.70.60.57","public_ip":{"address":"51.15.1.1","family":"inet"},"ipv6":null,
        "tags":["prom"],"image":{"arch":"x86_64","id":"img","name":"ubuntu"},"location":null,"security_group":{"id":"sg","name":"default"}}]})",
          .headers = {{"Content-Type", "application/json"}, {"X-Total-Count", "2"}}};
    }
    // The first server here has only an IPv6 address and must still become a target; the second
    // has none.
    return FakeAnswer{.body = R"({"servers":[{"id":"b","zone":"fr-par-1","private_ip":null,"public_ip":null,
      "ipv6":{"address":"2001:db8::5"}},{"id":"none","private_ip":null,"public_ip":null,"ipv6":null}]})"};
  });
  prometheus::testing::TempDir dir;
  // The trailing newline is deliberate input: the X-Auth-Token header is later compared with
  // kSecret, which has none, so it must be stripped.
  dir.WriteAtomic("secret", std::string(kSecret) + "\n");
  auto c = apifakes::Load<ScalewaySDConfig>(fmt::format(
      "role: instance\nproject_id: {}\naccess_key: SCWXXXXXXXXXXXXXXXXX\nsecret_key_file: secret\nname_filter: scw\n"
      "tags_filter: [a, b]\n",
      kProject));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  c->SetDirectory(dir.path().string());
  // Replaced after loading, so the load checks ran on the default URL and the refresh talks to the
  // fake.
  c->api_url = api.URL();
  apifakes::RefreshRunner run;
  auto groups = run.Run(*c);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  EXPECT_EQ((*groups)[0].source, "scaleway");
  const auto targets = apifakes::Targets(*groups);
  ASSERT_EQ(targets.size(), 2u);  // the server with no address at all is dropped
  // The whole map is compared, so a label too many fails as well: nothing may appear for the null
  // ipv6 and location. The private address is the one scraped although a public one exists, and
  // region "fr-par" is zone "fr-par-1" without its last part.
  const std::map<std::string, std::string> want = {
      {"__address__", "10.70.60.57:80"},
      {"__meta_scaleway_instance_boot_type", "local"},
      {"__meta_scaleway_instance_hostname", "scw-1"},
      {"__meta_scaleway_instance_id", "93c18a61-b681-49d0-a1cc-62b43883ae89"},
      {"__meta_scaleway_instance_name", "scw-1"},
      {"__meta_scaleway_instance_organization_id", "o1"},
      {"__meta_scaleway_instance_project_id", "p1"},
      {"__meta_scaleway_instance_status", "running"},
      {"__meta_scaleway_instance_type", "DEV1-S"},
      {"__meta_scaleway_instance_zone", "fr-par-1"},
      {"__meta_scaleway_instance_region", "fr-par"},
      {"__meta_scaleway_instance_image_arch", "x86_64"},
      {"__meta_scaleway_instance_image_id", "img"},
      {"__meta_scaleway_instance_image_name", "ubuntu"},
      {"__meta_scaleway_instance_security_group_id", "sg"},
      {"__meta_scaleway_instance_security_group_name", "default"},
      {"__meta_scaleway_instance_tags", ",prom,"},
      {"__meta_scaleway_instance_public_ipv4", "51.15.1.1"},
      {"__meta_scaleway_instance_private_ipv4", "10.70.60.57"},
  };
  EXPECT_EQ(targets[0], want);
  // An IPv6 address needs brackets in __address__, or its colons could not be told from the one
  // before the port.
  EXPECT_EQ(targets[1].at("__address__"), "[2001:db8::5]:80");
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // For instances the tags travel as one parameter joined by an escaped comma, and the filters are
  // repeated on the second page. The baremetal API gets one tags parameter per tag instead.
  EXPECT_EQ(seen[0].target, "/instance/v1/zones/fr-par-1/servers?name=scw&tags=a%2Cb&page=1");
  EXPECT_EQ(seen[1].target, "/instance/v1/zones/fr-par-1/servers?name=scw&tags=a%2Cb&page=2");
  EXPECT_EQ(seen[0].Header("X-Auth-Token"), kSecret);

  // The config stays the same and only the file goes, so the error shows that the token is read
  // when the refresh runs and is not kept from the earlier run.
  std::filesystem::remove(dir.File("secret"));
  auto gone = run.Run(*c);
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().Message(), HasSubstr("unable to read auth token file"));
}

// The server holds only ids, and the labels need names: offer_id "o1" is looked up among the
// offers to give the type "EM-A210R-HDD", and os_id "os1" among the systems to give "Ubuntu" and
// "22.04".
TEST(ScalewayTest, BaremetalJoinsOffersAndSystems) {
  apifakes::FakeAPI api;
  // The IPv6 address is listed first, yet __address__ must be the IPv4 one, so the choice can't
  // rest on the order of ips.
  api.JSON("GET /baremetal/v1/zones/fr-par-2/servers", R"({"servers":[{"id":"b1","name":"bm1","zone":"fr-par-2",
    "status":"ready","project_id":"p1","offer_id":"o1","tags":["t"],
    "ips":[{"id":"ip2","address":"2001:db8::2","version":"IPv6"},{"id":"ip1","address":"51.159.1.2","version":"IPv4"}],
    "install":{"os_id":"os1"}}],"total_count":1})");
  api.JSON("GET /baremetal/v1/zones/fr-par-2/offers",
           R"({"offers":[{"id":"o1","name":"EM-A210R-HDD"}],"total_count":1})");
  api.JSON("GET /baremetal/v1/zones/fr-par-2/os",
           R"({"os":[{"id":"os1","name":"Ubuntu","version":"22.04"}],"total_count":1})");
  auto c = apifakes::Load<ScalewaySDConfig>(Base("baremetal") + "zone: fr-par-2\ntags_filter: [a, b]\n");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  c->api_url = api.URL();
  apifakes::RefreshRunner run;
  auto groups = run.Run(*c);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  const std::map<std::string, std::string> want = {
      {"__address__", "51.159.1.2:80"},
      {"__meta_scaleway_baremetal_id", "b1"},
      {"__meta_scaleway_baremetal_name", "bm1"},
      {"__meta_scaleway_baremetal_zone", "fr-par-2"},
      {"__meta_scaleway_baremetal_status", "ready"},
      {"__meta_scaleway_baremetal_project_id", "p1"},
      {"__meta_scaleway_baremetal_type", "EM-A210R-HDD"},
      {"__meta_scaleway_baremetal_os_name", "Ubuntu"},
      {"__meta_scaleway_baremetal_os_version", "22.04"},
      {"__meta_scaleway_baremetal_tags", ",t,"},
      {"__meta_scaleway_baremetal_public_ipv4", "51.159.1.2"},
      {"__meta_scaleway_baremetal_public_ipv6", "2001:db8::2"},
  };
  EXPECT_EQ(apifakes::Targets(*groups), (std::vector{want}));
  EXPECT_EQ(api.RequestsTo("/baremetal/v1/zones/fr-par-2/servers").at(0).target,
            "/baremetal/v1/zones/fr-par-2/servers?tags=a&tags=b&page=1");

  // The servers route now answers with an unknown IP version, while the offers and systems stay as
  // they were. The error must fail the whole refresh, not just leave out the server.
  api.JSON("GET /baremetal/v1/zones/fr-par-2/servers",
           R"({"servers":[{"id":"b1","ips":[{"address":"x","version":"IPv5"}]}],"total_count":1})");
  auto bad = run.Run(*c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown IP version: IPv5");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
