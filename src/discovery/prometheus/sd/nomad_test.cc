/*
 * Checks the Nomad mechanism through its public surface: loading YAML, then running a discoverer
 * against a fake server that answers by path. The fixture's Refresh helper builds a discoverer,
 * waits for the first success or failure and returns the groups, empty when the refresh failed.
 * The server and the metrics live in the fixture, so requests and counts add up across several
 * calls within one test.
 */
#include "discovery/prometheus/sd/nomad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_source.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::HasSubstr;
using testing::LabelMap;

Result<NomadSDConfig> Load(const std::string& yaml) { return testing::LoadSDConfig<NomadSDConfig>(yaml); }

TEST(NomadSDConfigTest, LoadErrorsAndDefaults) {
  // The blank server is quoted so that YAML keeps its space. The last case shows that errors of
  // the embedded HTTP client settings come out of the same loader.
  const std::pair<std::string, std::string> cases[] = {
      {"server: ' '", "nomad SD configuration requires a server address"},
      {"{refresh_interval: 0s}", "nomad_sd_configs: refresh_interval must be greater than 0"},
      {"{token: x}", "field token not found in type nomad.plain"},
      {"{basic_auth: {username: u}, bearer_token: t}", "at most one of basic_auth"},
  };
  for (const auto& [yaml, error] : cases) {
    auto r = Load(yaml);
    ASSERT_FALSE(r.has_value()) << yaml;
    EXPECT_THAT(r.error().Message(), HasSubstr(error)) << yaml;
  }
  // An empty mapping is valid, because every setting has a default, the server among them.
  auto d = Load("{}");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->server, "http://localhost:4646");
  EXPECT_EQ(d->namespace_, "default");
  EXPECT_EQ(d->region, "global");
  EXPECT_EQ(d->refresh_interval.get(), std::chrono::seconds(60));
}

class NomadDiscoveryTest : public ::testing::Test {
 protected:
  // The text in extra goes inside the braces of the YAML mapping, so it has to start with a comma,
  // as in ", allow_stale: false".
  std::vector<TargetGroup> Refresh(const std::string& extra = "") {
    // The path after the URL must be dropped by the discoverer. If it were kept, requests would
    // not reach the paths the tests set up.
    auto c = Load("{server: '" + source_.URL() + "/ignored/path'" + extra + "}");
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    auto d = c->NewDiscoverer(opts_.options);
    EXPECT_TRUE(d.has_value());
    // This counter belongs to the general refresh code and is tagged by mechanism; it is not the
    // Nomad failure counter that the tests check.
    auto failures = opts_.scope.Tagged({{"mechanism", "nomad"}}).Counter("prometheus_sd_refresh_failures_total");
    // Read before the discoverer starts. An earlier call in the same test may have left a count,
    // so only a rise above this value means that the new refresh failed.
    const int64_t before = failures.Value();
    testing::RunningDiscoverer run(std::move(*d));
    // A failed refresh sends nothing: wait for the failure count to move, or for an update.
    EXPECT_TRUE(run.WaitFor([&](const auto& u) { return !u.empty() || failures.Value() > before; }));
    auto u = run.Updates();
    // No update means that the refresh failed, which is told apart from an update by the empty
    // list.
    return u.empty() ? std::vector<TargetGroup>{} : u[0];
  }

  // Declared in the fixture, so both outlive the discoverer that Refresh runs and are fresh for
  // each test.
  testing::FakeSource source_;
  testing::TestOptions opts_;
};

TEST_F(NomadDiscoveryTest, ServicesBecomeOneGroup) {
  // Two services in one namespace entry lead to two further requests, one for each name, answered
  // below.
  source_.Set("/v1/services",
              {.status = 200,
               .body = R"([{"Namespace":"default","Services":[{"ServiceName":"hashicups","Tags":["metrics"]},)"
                       R"({"ServiceName":"bare","Tags":[]}]}])",
               .headers = {}});
  source_.Set("/v1/service/hashicups",
              {.status = 200,
               .body = R"([{"ID":"_nomad-task-1","ServiceName":"hashicups","Namespace":"default","NodeID":"d92f",)"
                       R"("Datacenter":"dc1","JobID":"dashboard","AllocID":"6a1d","Tags":["metrics"],)"
                       R"("Address":"127.0.0.1","Port":30456}])",
               .headers = {}});
  // Leaves out most fields, which is allowed, and uses an IPv6 address to check the brackets.
  source_.Set("/v1/service/bare",
              {.status = 200, .body = R"([{"ServiceName":"bare","Address":"::1","Port":1}])", .headers = {}});
  auto groups = Refresh();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].source, "Nomad");
  // The targets come in the order of the service list: hashicups first, then bare.
  ASSERT_EQ(groups[0].targets.size(), 2u);
  EXPECT_EQ(LabelMap(groups[0].targets[0]), (std::map<std::string, std::string>{
                                                {"__address__", "127.0.0.1:30456"},
                                                {"__meta_nomad_address", "127.0.0.1"},
                                                {"__meta_nomad_service_address", "127.0.0.1"},
                                                {"__meta_nomad_service_port", "30456"},
                                                {"__meta_nomad_service", "hashicups"},
                                                {"__meta_nomad_service_id", "_nomad-task-1"},
                                                {"__meta_nomad_namespace", "default"},
                                                {"__meta_nomad_node_id", "d92f"},
                                                {"__meta_nomad_dc", "dc1"},
                                                {"__meta_nomad_tags", ",metrics,"},
                                            }));
  // No tags: no tag label.
  EXPECT_EQ(groups[0].targets[1].Get("__address__"), "[::1]:1");
  EXPECT_FALSE(groups[0].targets[1].Has("__meta_nomad_tags"));
  const auto list = source_.RequestsTo("/v1/services");
  ASSERT_FALSE(list.empty());
  // The parameters stand in a fixed order, and the same query is sent with the list and with each
  // service request.
  EXPECT_EQ(list[0].query, "namespace=default&region=global&stale=");
  EXPECT_EQ(source_.RequestsTo("/v1/service/hashicups").at(0).query, "namespace=default&region=global&stale=");
}

TEST_F(NomadDiscoveryTest, AFailedRequestFailsTheRefresh) {
  // The list succeeds, so the failure has to come from the second step, the request for the
  // service itself.
  source_.Set("/v1/services", {.status = 200, .body = R"([{"Services":[{"ServiceName":"x"}]}])", .headers = {}});
  source_.Set("/v1/service/x", {.status = 500, .body = "boom", .headers = {}});
  // Turning stale reads off must remove the parameter, which the query below shows.
  EXPECT_TRUE(Refresh(", allow_stale: false").empty());
  // One failed refresh adds one. The default interval of 60 seconds keeps a second refresh from
  // adding to it.
  EXPECT_EQ(opts_.Counter("prometheus_sd_nomad_failures_total"), 1);
  EXPECT_EQ(source_.RequestsTo("/v1/services").at(0).query, "namespace=default&region=global");
  // The status is fine now, but the port is a string where a number is needed. A decoding error
  // fails the refresh like an HTTP error and brings the count from 1 to 2.
  source_.Set("/v1/service/x", {.status = 200, .body = R"([{"Port":"80"}])", .headers = {}});
  EXPECT_TRUE(Refresh().empty());
  EXPECT_EQ(opts_.Counter("prometheus_sd_nomad_failures_total"), 2);
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
