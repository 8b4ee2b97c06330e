/*
 * Checks Consul discovery at two levels: the parsing functions on literal JSON, and a running
 * discoverer against a fake HTTP source. In the second kind, YAML text becomes a config, the
 * config a discoverer with shortened waits, and the tests wait on the updates it sends or the
 * requests the source has seen. The fixture's atomics are the shared state: the handler reads them
 * for its answers, and a test changes them to move the catalog on. A handler has to be installed
 * before the discoverer starts, or the first queries meet other answers.
 */
#include "discovery/prometheus/sd/consul.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "discovery/prometheus/sd/testing/fake_source.h"
#include "discovery/prometheus/sd/testing/source_fakes.h"
#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using testing::FakeAnswer;
using ::testing::HasSubstr;
using testing::LabelMap;

constexpr std::string_view kHealth =
    R"([{"Node":{"Node":"n1","Address":"127.0.0.1","TaggedAddresses":{"lan":"127.0.0.1"},"Meta":{"rack":"r1"}},)"
    R"("Service":{"ID":"web-1","Service":"web","Tags":["prod"],"Address":"","Port":9100,"Meta":{"version":"1"}},)"
    R"("Checks":[{"CheckID":"serfHealth","Status":"passing"}]}])";

// Errors from decoding the YAML and from checking the values both come out of this one call, as
// the cases below show.
Result<ConsulSDConfig> Load(const std::string& yaml) { return testing::LoadSDConfig<ConsulSDConfig>(yaml); }

TEST(ConsulSDConfigTest, LoadErrorsAndDefaults) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // A server of blanks counts as missing, and credentials given in two ways are refused rather
  // than one of them winning. The unknown key is reported under the config's kGoTypeName.
  const Case cases[] = {
      {"server: '  '", "consul SD configuration requires a server address"},
      {"{username: u, basic_auth: {username: v}}",
       "at most one of consul SD configuration username and password and basic auth can be configured"},
      {"{token: t, authorization: {credentials: c}}",
       "at most one of consul SD token, authorization, or oauth2 can be configured"},
      {"{refresh_interval: 0s}", "consul_sd_configs: refresh_interval must be greater than 0"},
      {"{servers: [a]}", "field servers not found in type consul.plain"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.yaml);
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.yaml;
  }
  auto d = Load("{}");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->server, "localhost:8500");
  EXPECT_EQ(d->scheme, "http");
  EXPECT_EQ(d->tag_separator, ",");
  EXPECT_TRUE(d->allow_stale);
  EXPECT_EQ(d->refresh_interval.get(), std::chrono::seconds(30));
  // The older credential keys become basic auth, and the password never prints.
  auto old = Load("{username: u, password: p, token: secret-token}");
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(old->http_client_config.basic_auth.has_value());
  EXPECT_EQ(old->http_client_config.basic_auth->username, "u");
  auto yaml = config::ToYAML(*old);
  ASSERT_TRUE(yaml.has_value());
  EXPECT_THAT(*yaml, ::testing::Not(HasSubstr("secret-token")));
  // Looks for a YAML value that is exactly "p" at a line's end; a bare "p" would also match key
  // names such as "password".
  EXPECT_THAT(*yaml, ::testing::Not(HasSubstr(": p\n")));
}

TEST(ConsulServiceGroupTest, HealthEntriesBecomeTargets) {
  auto g = consul::ServiceGroup(kHealth, "web", "dc1", ",");
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(g->source, "web");
  EXPECT_EQ(LabelMap(g->labels),
            (std::map<std::string, std::string>{{"__meta_consul_service", "web"}, {"__meta_consul_dc", "dc1"}}));
  ASSERT_EQ(g->targets.size(), 1u);
  // The whole map is compared, so an extra label fails the test as much as a lost one. Labels with
  // empty values are expected to be present. The tag list has the separator at both ends, so
  // ",prod," can be matched the same way wherever a tag stands in the list.
  EXPECT_EQ(LabelMap(g->targets[0]), (std::map<std::string, std::string>{
                                         {"__address__", "127.0.0.1:9100"},
                                         {"__meta_consul_address", "127.0.0.1"},
                                         {"__meta_consul_node", "n1"},
                                         {"__meta_consul_namespace", ""},
                                         {"__meta_consul_partition", ""},
                                         {"__meta_consul_tags", ",prod,"},
                                         {"__meta_consul_service_address", ""},
                                         {"__meta_consul_service_port", "9100"},
                                         {"__meta_consul_service_id", "web-1"},
                                         {"__meta_consul_health", "passing"},
                                         {"__meta_consul_metadata_rack", "r1"},
                                         {"__meta_consul_service_metadata_version", "1"},
                                         {"__meta_consul_tagged_address_lan", "127.0.0.1"},
                                     }));
  // Keys in any case, a service address over the node's, no tags at all, sanitised keys.
  auto other = consul::ServiceGroup(
      R"([{"node":{"address":"10.0.0.1","meta":{"a.é":"x"}},"SERVICE":{"address":"::1","port":80}}])", "db", "dc1",
      ";");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  ASSERT_EQ(other->targets.size(), 1u);
  EXPECT_EQ(other->targets[0].Get("__address__"), "[::1]:80");
  // No tags still give both outer separators, with nothing between them.
  EXPECT_EQ(other->targets[0].Get("__meta_consul_tags"), ";;");
  // In "a.é" the dot and the é each become one underscore, giving "a__". Replacement is by
  // character: é is two bytes in UTF-8, so going by bytes would give three underscores.
  EXPECT_EQ(other->targets[0].Get("__meta_consul_metadata_a__"), "x");

  struct Case {
    const char* checks;
    const char* health;
  };
  // The worst status wins, whatever the order: maintenance, then critical, warning and passing. No
  // checks at all count as passing. Maintenance is recognised by the CheckID, so even the status
  // "odd" on such a check doesn't matter, while on an ordinary check it makes the health empty.
  const Case cases[] = {
      {"[]", "passing"},
      {R"([{"Status":"passing"},{"Status":"warning"}])", "warning"},
      {R"([{"Status":"warning"},{"Status":"critical"}])", "critical"},
      {R"([{"Status":"critical"},{"CheckID":"_service_maintenance:web-1","Status":"critical"}])", "maintenance"},
      {R"([{"CheckID":"_node_maintenance","Status":"odd"},{"Status":"passing"}])", "maintenance"},
      {R"([{"Status":"passing"},{"Status":"odd"}])", ""},
  };
  for (const auto& c : cases) {
    // The entry has neither Node nor Service, so this also requires that their absence is no error
    // and still yields a target.
    auto h = consul::ServiceGroup(std::string(R"([{"Checks":)") + c.checks + "}]", "s", "dc", ",");
    ASSERT_TRUE(h.has_value()) << c.checks;
    EXPECT_EQ(h->targets.at(0).Get("__meta_consul_health"), c.health) << c.checks;
  }
  // A top-level object, a port given as a string, an entry that is no object, and plain text: each
  // fails the whole answer instead of giving a group with fewer targets.
  for (const char* bad : {R"({"a":1})", R"([{"Service":{"Port":"80"}}])", "[1]", "not json"}) {
    EXPECT_FALSE(consul::ServiceGroup(bad, "s", "dc", ",").has_value()) << bad;
  }
}

TEST(ConsulAgentTest, DatacenterMustBeAString) {
  EXPECT_EQ(consul::ParseAgentDatacenter(R"({"Config":{"Datacenter":"dc1"}})").value(), "dc1");
  // An absent key is reported as '<nil>', and a value of the wrong type by its own text, as with 5
  // below.
  EXPECT_EQ(consul::ParseAgentDatacenter(R"({"Config":{}})").error().Message(),
            "invalid value '<nil>' for Config.Datacenter");
  EXPECT_EQ(consul::ParseAgentDatacenter(R"({"Config":{"Datacenter":5}})").error().Message(),
            "invalid value '5' for Config.Datacenter");
}

class ConsulDiscoveryTest : public ::testing::Test {
 protected:
  ConsulDiscoveryTest() {
    source_.Set("/v1/agent/self", {.status = 200, .body = R"({"Config":{"Datacenter":"dc1"}})", .headers = {}});
  }

  // The extra text is spliced into a YAML flow mapping after refresh_interval, so it must be empty
  // or begin with a comma.
  std::unique_ptr<testing::RunningDiscoverer> Start(const std::string& extra) {
    return StartOn(source_.HostPort(), extra);
  }
  std::unique_ptr<testing::RunningDiscoverer> StartOn(const std::string& server, const std::string& extra) {
    auto c = Load("{server: '" + server + "', refresh_interval: 10ms" + extra + "}");
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    // The one-second wait appears in the queries as "wait=1000ms", so changing it here means
    // changing the exact query strings expected below. The short retry lets the failure tests see
    // several attempts quickly.
    auto d = consul::NewDiscoverer(*c, opts_.options,
                                   {.retry = std::chrono::milliseconds(20), .wait = std::chrono::seconds(1)});
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return std::make_unique<testing::RunningDiscoverer>(std::move(*d));
  }

  // Serves the catalog and the web service's health at the index the test sets; blocking queries are answered
  // at once with the current index.
  void ServeIndexed() {
    source_.SetHandler([this](const testing::SeenRequest& r) -> FakeAnswer {
      // Read once and before web_listed_, so an answer that carries a new index also shows the
      // catalog change a test made before raising it.
      const std::string index = std::to_string(index_.load());
      if (r.path == "/v1/agent/self")
        return {.status = 200, .body = R"({"Config":{"Datacenter":"dc1"}})", .headers = {}};
      if (r.path == "/v1/catalog/services") {
        // A failure carries no index header, so it gives the discoverer nothing to block on.
        if (fail_catalog_) return {.status = 500, .body = "", .headers = {}};
        return {.status = 200,
                .body = web_listed_ ? R"({"web":["prod"],"db":[]})" : R"({"db":[]})",
                .headers = {{"X-Consul-Index", index}}};
      }
      if (r.path == "/v1/health/service/web")
        return {.status = 200, .body = std::string(kHealth), .headers = {{"X-Consul-Index", index}}};
      // Health queries for services other than web land here and get no instances, which the tests
      // see as a group with zero targets.
      return {.status = 200, .body = "[]", .headers = {{"X-Consul-Index", index}}};
    });
  }

  testing::FakeSource source_;
  testing::TestOptions opts_;
  // Atomic because the test body writes these while the handler may be reading them for a request.
  std::atomic<int> index_{1};
  std::atomic<bool> fail_catalog_{false};
  std::atomic<bool> web_listed_{true};
};

// Searches every update received so far, not just the last one. Zero targets means that a group
// was sent empty; a source that was never sent doesn't match.
bool HasGroup(const std::vector<std::vector<TargetGroup>>& updates, const std::string& source, size_t targets) {
  for (const auto& u : updates) {
    for (const auto& g : u) {
      if (g.source == source && g.targets.size() == targets) return true;
    }
  }
  return false;
}

TEST_F(ConsulDiscoveryTest, WatchesTheCatalogAndEachServiceWithBlockingQueries) {
  ServeIndexed();
  auto run = Start(", token: tok, tags: [prod], node_meta: {rack_name: '2304'}");
  ASSERT_TRUE(run->WaitFor([](const auto& u) { return HasGroup(u, "web", 1); }));
  // db lacks the tag: not watched.
  EXPECT_TRUE(source_.RequestsTo("/v1/health/service/db").empty());
  const auto catalog = source_.RequestsTo("/v1/catalog/services");
  ASSERT_FALSE(catalog.empty());
  // The first query has no index. Parameters come in key order, the colon is escaped as %3A, and
  // stale is a key with an empty value. The tag filter is not sent to the catalog; it appears in
  // the health query below.
  EXPECT_EQ(catalog[0].query, "node-meta=rack_name%3A2304&stale=&wait=1000ms");
  EXPECT_EQ(catalog[0].headers.at("x-consul-token"), "tok");
  // By the third request the second answer, whose index is unchanged, has been handled, so the
  // count of web updates below would show a repeated send.
  ASSERT_TRUE(run->WaitFor([&](const auto&) { return source_.RequestsTo("/v1/health/service/web").size() >= 3; }));
  const auto health = source_.RequestsTo("/v1/health/service/web");
  EXPECT_EQ(health[0].query, "node-meta=rack_name%3A2304&stale=&tag=prod&wait=1000ms");
  // Later queries block on the index seen; with the index unchanged nothing more is sent.
  EXPECT_EQ(health[1].query, "index=1&node-meta=rack_name%3A2304&stale=&tag=prod&wait=1000ms");
  size_t web_updates = 0;
  for (const auto& u : run->Updates())
    web_updates += std::count_if(u.begin(), u.end(), [](const auto& g) { return g.source == "web"; });
  EXPECT_EQ(web_updates, 1u);

  // The service leaves the catalog: its group is emptied.
  web_listed_ = false;
  // Raised only after web is delisted. In the other order an answer could carry index 2 with web
  // still listed, and the discoverer would then take the later answers at index 2 as unchanged and
  // keep the group.
  index_ = 2;
  ASSERT_TRUE(run->WaitFor([](const auto& u) { return HasGroup(u, "web", 0); }));
}

TEST_F(ConsulDiscoveryTest, FailuresAreCountedAndSendNothing) {
  ServeIndexed();
  fail_catalog_ = true;
  auto run = Start("");
  // Two failures, not one, show that the discoverer tries again after the first.
  ASSERT_TRUE(run->WaitFor([&](const auto&) { return opts_.Counter("prometheus_sd_consul_rpc_failures_total") >= 2; }));
  EXPECT_TRUE(run->Updates().empty());
  fail_catalog_ = false;
  // It recovers without a restart, and db is sent as well although it has no instances.
  ASSERT_TRUE(run->WaitFor([](const auto& u) { return HasGroup(u, "web", 1) && HasGroup(u, "db", 0); }));
}

TEST_F(ConsulDiscoveryTest, NamedServicesSkipTheCatalog) {
  ServeIndexed();
  auto run = Start(", services: [web], datacenter: east, allow_stale: false");
  ASSERT_TRUE(run->WaitFor([](const auto& u) { return HasGroup(u, "web", 1); }));
  auto groups = run->Updates();
  // The configured datacenter is used for the label as it stands, which is why no agent query is
  // expected below. The health query carries it as dc, and has no stale key because allow_stale is
  // off.
  EXPECT_EQ(groups.at(0).at(0).labels.Get("__meta_consul_dc"), "east");
  EXPECT_TRUE(source_.RequestsTo("/v1/catalog/services").empty());
  EXPECT_TRUE(source_.RequestsTo("/v1/agent/self").empty());
  EXPECT_EQ(source_.RequestsTo("/v1/health/service/web").at(0).query, "dc=east&wait=1000ms");
}

// Linux lists one entry per thread of the process in this directory, so the number of entries is
// the thread count.
size_t ThreadsOfTheProcess() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST_F(ConsulDiscoveryTest, ManyServicesAreWatchedWithoutAThreadEach) {
  ServeIndexed();
  std::string services;
  // Builds "s0, s1, ..., s39", with the separator left out before the first name.
  for (int i = 0; i < 40; ++i) services += (i ? ", s" : "s") + std::to_string(i);
  // Taken before the start, so threads that already run drop out of the comparison. With a thread
  // for each of the 40 services the count would go far past the margin of 3.
  const size_t before = ThreadsOfTheProcess();
  auto run = Start(", services: [" + services + "]");
  ASSERT_TRUE(run->WaitFor([](const auto& u) {
    for (int i = 0; i < 40; ++i) {
      if (!HasGroup(u, "s" + std::to_string(i), 0)) return false;
    }
    return true;
  }));
  // Every service's query keeps blocking on its index, and then on the next one.
  ASSERT_TRUE(run->WaitFor([&](const auto&) { return source_.RequestsTo("/v1/health/service/s39").size() >= 3; }));
  EXPECT_EQ(source_.RequestsTo("/v1/health/service/s39").at(1).query, "index=1&stale=&wait=1000ms");
  // The runner's own thread, and at most a thread or two of the HTTP client's.
  EXPECT_LE(ThreadsOfTheProcess(), before + 3);
}

TEST_F(ConsulDiscoveryTest, AMissingIndexNeverProducesTargets) {
  source_.SetHandler([](const testing::SeenRequest& r) -> FakeAnswer {
    if (r.path == "/v1/agent/self") return {.status = 200, .body = R"({"Config":{"Datacenter":"dc1"}})", .headers = {}};
    // A successful answer that lists web but has no X-Consul-Index header. Waiting for three
    // catalog requests proves that such answers were received and asked for again, so the empty
    // update list is not just a matter of timing.
    return {.status = 200, .body = R"({"web":[]})", .headers = {}};
  });
  auto run = Start("");
  ASSERT_TRUE(run->WaitFor([&](const auto&) { return source_.RequestsTo("/v1/catalog/services").size() >= 3; }));
  EXPECT_TRUE(run->Updates().empty());
}

TEST_F(ConsulDiscoveryTest, OverAUnixSocket) {
  ServeIndexed();
  prometheus::testing::TempDir dir;
  const std::string sock = dir.File("consul.sock");
  const std::string hostport = source_.HostPort();
  // The relay needs the bare port, which is what follows the last colon of the source's address.
  fakes::UnixRelay relay(sock, static_cast<unsigned short>(std::stoi(hostport.substr(hostport.rfind(':') + 1))));
  // The HTTP client settings are for TCP servers: the socket is dialled without them (an unreadable CA file would
  // fail the discoverer's creation otherwise).
  auto run = StartOn("unix://" + sock, ", token: tok, tls_config: {ca_file: " + dir.File("absent.pem") + "}");
  ASSERT_TRUE(run->WaitFor([](const auto& u) { return HasGroup(u, "web", 1) && HasGroup(u, "db", 0); }));
  EXPECT_GT(relay.connections(), 0);
  // No datacenter is configured, so this label shows that the agent query went through the socket
  // too.
  EXPECT_EQ(run->Updates().at(0).at(0).labels.Get("__meta_consul_dc"), "dc1");
  ASSERT_FALSE(source_.RequestsTo("/v1/agent/self").empty());
  const auto catalog = source_.RequestsTo("/v1/catalog/services");
  ASSERT_FALSE(catalog.empty());
  EXPECT_EQ(catalog[0].Header("x-consul-token"), "tok");
  // A socket path has no host name to put in the Host header, so "localhost" stands in for it.
  EXPECT_EQ(catalog[0].Header("host"), "localhost");
  // Blocking queries on the index seen, as over TCP.
  ASSERT_TRUE(run->WaitFor([&](const auto&) { return source_.RequestsTo("/v1/health/service/web").size() >= 2; }));
  EXPECT_EQ(source_.RequestsTo("/v1/health/service/web").at(1).query, "index=1&stale=&wait=1000ms");
  web_listed_ = false;
  index_ = 2;
  ASSERT_TRUE(run->WaitFor([](const auto& u) { return HasGroup(u, "web", 0); }));
}

TEST_F(ConsulDiscoveryTest, UnixSocketFailures) {
  prometheus::testing::TempDir dir;
  // Nothing listens there: the agent query fails, is counted and retried, and nothing is sent.
  auto run = StartOn("unix://" + dir.File("none.sock"), "");
  ASSERT_TRUE(run->WaitFor([&](const auto&) { return opts_.Counter("prometheus_sd_consul_rpc_failures_total") >= 2; }));
  EXPECT_TRUE(run->Updates().empty());

  // Loading accepts both odd servers in this test; the server's scheme and socket path are checked
  // when the discoverer is created, so that is where the errors are expected.
  auto c = Load("{server: 'unix://'}");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto d = consul::NewDiscoverer(*c, opts_.options, {});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "consul SD: no socket path in server \"unix://\"");
  auto other = Load("{server: 'tcp://h:1'}");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(consul::NewDiscoverer(*other, opts_.options, {}).error().Message(), "Unknown protocol scheme: tcp");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
