/*
 * Checks the ZooKeeper mechanisms, serverset and nerve, without a ZooKeeper server. Config loading
 * and the connect string are tested for what they share, and each member parser is called directly
 * with a path and the znode's data. The parser tests compare full label maps for good data and
 * expect no target for data of the wrong shape.
 */
#include "discovery/prometheus/sd/serverset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/nerve.h"
#include "discovery/prometheus/sd/testing/source_fakes.h"
#include "discovery/prometheus/sd/zookeeper.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using fakes::AsMap;
using Target = std::map<std::string, std::string>;

// Both mechanisms take the same settings and differ only in the name at the start of their
// messages, so one table serves both.
TEST(ZookeeperConfigTest, LoadErrorsOfBothMechanisms) {
  const fakes::LoadCase cases[] = {
      // "%s": "serverset" or "nerve"
      {"servers: [zk1, 'zk2:2181']\npaths: [/services/web]", ""},
      {"paths: [/a]", "%s SD config must contain at least one Zookeeper server"},
      {"servers: [zk]", "%s SD config must contain at least one path"},
      {"servers: [zk]\npaths: [/a, b]", "%s SD config paths must begin with '/': b"},
      {"servers: [zk]\npaths: [/a]\nrefresh_interval: 1m", "field refresh_interval not found"},
  };
  for (std::string what : {"serverset", "nerve"}) {
    std::vector<fakes::LoadCase> named;
    // Copied by value, since the placeholder is replaced in the copy and the table must still hold
    // "%s" for the second mechanism. Cases without it, such as the unknown field, pass through
    // unchanged.
    for (auto c : cases) {
      if (auto at = c.error.find("%s"); at != std::string::npos) c.error.replace(at, 2, what);
      named.push_back(std::move(c));
    }
    if (what == "serverset") {
      fakes::ExpectLoads<ServersetSDConfig>(named);
    } else {
      fakes::ExpectLoads<NerveSDConfig>(named);
    }
  }
  EXPECT_EQ(fakes::Load<ServersetSDConfig>("servers: [zk]\npaths: [/a]").timeout.get(), std::chrono::seconds(10));
}

TEST(ZookeeperConfigTest, ConnectStringResolvesEveryHost) {
  auto ok = ZookeeperConnectString({"127.0.0.1", "127.0.0.2:2182", "[::1]:2183"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "127.0.0.1:2181,127.0.0.2:2182,[::1]:2183");
  EXPECT_FALSE(ZookeeperConnectString({"127.0.0.1", "unreachable.test"}));
}

// The additional endpoint spells its key "HOST", which must be read as host: keys match without
// regard to case. Its name "admin.http" has to come out as the suffix admin_http.
TEST(ServersetMemberTest, Labels) {
  auto t = ServersetMember(
      "/services/web/member_0000000001",
      R"({"serviceEndpoint":{"host":"10.0.0.1","port":8080},"additionalEndpoints":{"admin.http":{"HOST":"10.0.0.1",)"
      R"("port":9990}},"status":"ALIVE","shard":2})");
  ASSERT_TRUE(t);
  EXPECT_EQ(AsMap(*t), (Target{
                           {"__address__", "10.0.0.1:8080"},
                           {"__meta_serverset_path", "/services/web/member_0000000001"},
                           {"__meta_serverset_endpoint_host", "10.0.0.1"},
                           {"__meta_serverset_endpoint_port", "8080"},
                           {"__meta_serverset_endpoint_host_admin_http", "10.0.0.1"},
                           {"__meta_serverset_endpoint_port_admin_http", "9990"},
                           {"__meta_serverset_status", "ALIVE"},
                           {"__meta_serverset_shard", "2"},
                       }));
  // Zero values for a member of the right shape; data that is no member gives no target.
  auto zero = ServersetMember("/s", "null");
  ASSERT_TRUE(zero);
  EXPECT_EQ(AsMap(*zero).at("__address__"), ":0");
  EXPECT_EQ(AsMap(*zero).at("__meta_serverset_shard"), "0");
  // These fail in different ways: no JSON at all, JSON that is not an object, and an object whose
  // port is a string. Only null is taken as an empty member.
  for (std::string_view bad : {"", "not json", "[]", R"({"serviceEndpoint":{"port":"80"}})", "5"}) {
    EXPECT_FALSE(ServersetMember("/s", bad)) << bad;
  }
}

TEST(NerveMemberTest, Labels) {
  auto t = NerveMember("/nerve/web/m1", R"({"host":"::1","port":8080,"name":"web1"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(AsMap(*t), (Target{
                           {"__address__", "[::1]:8080"},
                           {"__meta_nerve_path", "/nerve/web/m1"},
                           {"__meta_nerve_endpoint_host", "::1"},
                           {"__meta_nerve_endpoint_port", "8080"},
                           {"__meta_nerve_endpoint_name", "web1"},
                       }));
  // An empty object is a valid member with zero values, while a fractional port or a numeric host
  // is a wrong type and gives no target.
  EXPECT_TRUE(NerveMember("/n", "{}"));
  for (std::string_view bad : {"", "{", R"({"port":8080.5})", R"({"host":1})"}) {
    EXPECT_FALSE(NerveMember("/n", bad)) << bad;
  }
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
