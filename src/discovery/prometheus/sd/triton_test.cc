#include "discovery/prometheus/sd/triton.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_api.h"
#include "discovery/prometheus/sd/testing/load.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kBase = "account: acct\ndns_suffix: triton.example\nendpoint: 127.0.0.1\n";

// The first case also lacks an account yet expects the role message, which pins the role check
// ahead of the account check.
TEST(TritonTest, LoadChecksInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"role: vm", "triton SD configuration requires role to be 'container' or 'cn'"},
      {"dns_suffix: d\nendpoint: e", "triton SD configuration requires an account"},
      {"account: a\nendpoint: e", "triton SD configuration requires a dns_suffix"},
      {"account: a\ndns_suffix: d", "triton SD configuration requires an endpoint"},
      {std::string(kBase) + "refresh_interval: 0s",
       "triton SD configuration requires RefreshInterval to be a positive integer"},
      {std::string(kBase) + "tls_config: {cert_file: c.pem}", "exactly one of key or key_file must be configured"},
      {std::string(kBase) + "role: cn\nversion: 2", ""},
  };
  for (const auto& [yaml, want] : cases) {
    const std::string got = apifakes::LoadError<TritonSDConfig>(yaml);
    // An empty want means the load must succeed. HasSubstr of an empty string would match any
    // error, so this case needs an exact comparison.
    if (want.empty()) {
      EXPECT_EQ(got, "") << yaml;
    } else {
      EXPECT_THAT(got, HasSubstr(want)) << yaml;
    }
  }
  auto c = apifakes::Load<TritonSDConfig>(kBase);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->port, 9163);
  EXPECT_EQ(c->role, "container");
  EXPECT_EQ(c->DiscoveryURL(), "https://127.0.0.1:9163/v1/discover");
}

TEST(TritonTest, ContainersAndComputeNodes) {
  apifakes::FakeAPI api;
  api.JSON("GET /v1/discover", R"({"containers":[{"vm_uuid":"u1","vm_alias":"a","vm_brand":"lx","vm_image_uuid":"i",
    "server_uuid":"s","groups":["g1","g2"]},{"vm_uuid":"u2","groups":[]}]})");
  api.JSON("GET /v2/gz/discover", R"({"cns":[{"server_uuid":"s1","server_hostname":"cn1"}]})");
  // Two groups, one with a space, exercise the query escaping: the comma between them becomes %2C
  // and the space %20.
  auto c = apifakes::Load<TritonSDConfig>(fmt::format("{}port: {}\ngroups: [g1, 'g 2']\n", kBase, api.Port()));
  ASSERT_TRUE(c.has_value());
  c->scheme = "http";
  apifakes::RefreshRunner run;
  auto groups = run.Run(*c);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  const std::string port = std::to_string(api.Port());
  EXPECT_EQ((*groups)[0].source, "http://127.0.0.1:" + port + "/v1/discover?groups=g1%2Cg%202");
  EXPECT_EQ(api.Requests().at(0).target, "/v1/discover?groups=g1%2Cg%202");
  // Fields missing from u2 give empty labels, but its empty group list gives no groups label at
  // all. Where groups exist, the list has a comma at both ends, so a search for ",g1," finds a
  // whole name.
  const std::vector<std::map<std::string, std::string>> want = {
      {{"__address__", "u1.triton.example:" + port},
       {"__meta_triton_machine_id", "u1"},
       {"__meta_triton_machine_alias", "a"},
       {"__meta_triton_machine_brand", "lx"},
       {"__meta_triton_machine_image", "i"},
       {"__meta_triton_server_id", "s"},
       {"__meta_triton_groups", ",g1,g2,"}},
      {{"__address__", "u2.triton.example:" + port},
       {"__meta_triton_machine_id", "u2"},
       {"__meta_triton_machine_alias", ""},
       {"__meta_triton_machine_brand", ""},
       {"__meta_triton_machine_image", ""},
       {"__meta_triton_server_id", ""}},
  };
  EXPECT_EQ(apifakes::Targets(*groups), want);

  // The groups from the YAML are still set, yet the expected source has no query: the cn role
  // leaves them out.
  c->role = "cn";
  c->version = 2;
  auto cns = run.Run(*c);
  ASSERT_TRUE(cns.has_value()) << cns.error().Message();
  EXPECT_EQ((*cns)[0].source, "http://127.0.0.1:" + port + "/v2/gz/discover");
  EXPECT_EQ(apifakes::Targets(*cns),
            (std::vector<std::map<std::string, std::string>>{{{"__address__", "s1.triton.example:" + port},
                                                              {"__meta_triton_machine_id", "s1"},
                                                              {"__meta_triton_machine_alias", "cn1"}}}));
}

TEST(TritonTest, ErrorAnswersKeepTheTargets) {
  const std::pair<int, std::string> cases[] = {
      {500, "status 500"},  // even a body that would parse
      {200, "an error occurred unmarshaling the discovery response json"},
  };
  for (const auto& [status, want] : cases) {
    apifakes::FakeAPI api;
    // With status 500 the body would decode to zero targets, so a refresh that ignored the status
    // would succeed and fail the assertion below.
    api.JSON("GET /v1/discover", status == 200 ? "{oops" : R"({"containers":[]})", status);
    auto c = apifakes::Load<TritonSDConfig>(fmt::format("{}port: {}\n", kBase, api.Port()));
    ASSERT_TRUE(c.has_value());
    c->scheme = "http";
    apifakes::RefreshRunner run;
    auto groups = run.Run(*c);
    ASSERT_FALSE(groups.has_value()) << want;
    EXPECT_THAT(groups.error().Message(), HasSubstr(want));
  }
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
