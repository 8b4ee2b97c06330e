/*
 * Checks the Docker mechanism from the inside out: loading and comparing configs, building the
 * filter query, turning literal JSON bodies into a target group, and finally running a discoverer
 * against a fake engine. kContainers and kNetworks feed both the conversion tests and the two fake
 * engines, so an edit to either constant changes what several tests expect. The discoverer tests
 * run once over HTTP and once over a unix socket, and look at the requests sent as well as the
 * targets found.
 */
#include "discovery/prometheus/sd/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "discovery/prometheus/sd/testing/source_fakes.h"
#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using fakes::AsMap;
using fakes::FakeSource;
using fakes::Metrics;
using fakes::OnlyTarget;
using fakes::RunningDiscoverer;
using ::testing::HasSubstr;
using Target = std::map<std::string, std::string>;

constexpr std::string_view kContainers =
    R"([{"Id":"c1","Names":["/web"],"Labels":{"com.example.job":"web"},"Ports":[{"PrivatePort":9100,"Type":"tcp"}],)"
    R"("HostConfig":{"NetworkMode":"bridge"},"NetworkSettings":{"Networks":{"bridge":{"NetworkID":"n1",)"
    R"("IPAddress":"127.0.0.1"}}}}])";
constexpr std::string_view kNetworks =
    R"([{"Id":"n1","Name":"bridge","Scope":"local","Internal":false,"Ingress":false,"Labels":{"a.b":"c"}}])";

TEST(DockerConfigTest, LoadErrorsAndDefaults) {
  // The last case gives `values` a scalar instead of a list, so it fails while decoding, whereas
  // "host missing" and the zero interval are rules about values that decode well.
  fakes::ExpectLoads<DockerSDConfig>({
      {"host: unix:///var/run/docker.sock", ""},
      {"host: tcp://h:2375\nfilters: [{name: name, values: [a]}]", ""},
      {"port: 80", "host missing"},
      {"host: 'http://a b'", "parse"},
      {"host: http://h\nrefresh_interval: 0s", "refresh_interval must be greater than 0"},
      {"host: http://h\nfilters: [{name: a, value: b}]", "field value not found"},
  });
  auto c = fakes::Load<DockerSDConfig>("host: tcp://h:2375");
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.host_networking_host, "localhost");
  EXPECT_TRUE(c.match_first_network);
  EXPECT_EQ(c.refresh_interval.get(), std::chrono::seconds(60));
  Metrics m;
  // Assigning the host directly bypasses loading, so the unsupported scheme reaches NewDiscoverer,
  // which has to report it as an error instead of returning a discoverer.
  c.host = "ssh://h";
  auto d = c.NewDiscoverer(fakes::Options(m));
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Message(), HasSubstr("error setting up docker client"));
}

TEST(DockerConfigTest, EqualityCoversSecretsAndFilters) {
  auto a = fakes::Load<DockerSDConfig>("host: http://h\nbasic_auth: {username: u, password: one}");
  auto b = fakes::Load<DockerSDConfig>("host: http://h\nbasic_auth: {username: u, password: two}");
  EXPECT_EQ(a, a);
  EXPECT_FALSE(a == b);  // differing only in a secret: not the same source
  // The same filter name with different values must also compare unequal; the defaulted operator==
  // descends into the vector of DockerFilter.
  auto f1 = fakes::Load<DockerSDConfig>("host: http://h\nfilters: [{name: n, values: [a]}]");
  auto f2 = fakes::Load<DockerSDConfig>("host: http://h\nfilters: [{name: n, values: [b]}]");
  EXPECT_FALSE(f1 == f2);
}

TEST(DockerFiltersTest, SortedJSONEscaped) {
  EXPECT_EQ(DockerFiltersQuery({}), "");
  // The values go in with mon_node-exporter first and come out with mon_grafana first, which shows
  // the sorting. Braces, quotes, colons and commas are escaped, while "_" and "-" stay as they
  // are.
  EXPECT_EQ(DockerFiltersQuery({{"name", {"mon_node-exporter", "mon_grafana"}}}),
            "filters=%7B%22name%22%3A%7B%22mon_grafana%22%3Atrue%2C%22mon_node-exporter%22%3Atrue%7D%7D");
  EXPECT_EQ(LowerDockerVersion("1.40", "1.43"), "1.40");
  EXPECT_EQ(LowerDockerVersion("1.45", "1.43"), "1.43");
  // Parts compare as numbers: 9 is below 24, so "1.9" is the lower version, although as text
  // "1.24" would sort first.
  EXPECT_EQ(LowerDockerVersion("1.9", "1.24"), "1.9");
}

TEST(DockerGroupTest, MinimalContainer) {
  DockerSDConfig c;
  auto g = DockerGroup(c, kContainers, kNetworks);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->source, "Docker");
  // The whole map is compared, so an extra label fails the test just as a missing one does. There
  // is no public port label because the port in kContainers has no PublicPort, and the dots in
  // "com.example.job" and "a.b" turn into underscores.
  EXPECT_EQ(OnlyTarget(*g), (Target{
                                {"__address__", "127.0.0.1:9100"},
                                {"__meta_docker_container_id", "c1"},
                                {"__meta_docker_container_name", "/web"},
                                {"__meta_docker_container_network_mode", "bridge"},
                                {"__meta_docker_container_label_com_example_job", "web"},
                                {"__meta_docker_network_ip", "127.0.0.1"},
                                {"__meta_docker_port_private", "9100"},
                                {"__meta_docker_network_id", "n1"},
                                {"__meta_docker_network_name", "bridge"},
                                {"__meta_docker_network_scope", "local"},
                                {"__meta_docker_network_internal", "false"},
                                {"__meta_docker_network_ingress", "false"},
                                {"__meta_docker_network_label_a_b", "c"},
                            }));
}

TEST(DockerGroupTest, PortsNetworksAndModes) {
  // Each container is one case, named by its Id. Of the network ids used here only "n1" is in
  // kNetworks.
  constexpr std::string_view kBody = R"([
    {"Id":"noports","Names":["/a"],"HostConfig":{"NetworkMode":"bridge"},
     "NetworkSettings":{"Networks":{"bridge":{"NetworkID":"n1","IPAddress":"172.19.0.3"}}}},
    {"Id":"host","Names":["/b"],"HostConfig":{"NetworkMode":"host"},
     "NetworkSettings":{"Networks":{"host":{"NetworkID":"nh","IPAddress":""}}}},
    {"Id":"shared","Names":["/c"],"HostConfig":{"NetworkMode":"container:noports"},"NetworkSettings":{"Networks":{}}},
    {"Id":"loop1","Names":["/d"],"HostConfig":{"NetworkMode":"container:loop2"}},
    {"Id":"loop2","Names":["/e"],"HostConfig":{"NetworkMode":"container:loop1"}},
    {"Id":"two","Names":["/f"],"Ports":[{"PrivatePort":80,"PublicPort":8080,"IP":"0.0.0.0","Type":"tcp"},
                                        {"PrivatePort":53,"Type":"udp"}],
     "HostConfig":{"NetworkMode":"custom"},"NetworkSettings":{"Networks":{
       "zeta":{"NetworkID":"nz","IPAddress":"10.0.0.2"},"alpha":{"NetworkID":"na","IPAddress":"10.0.1.2"}}}},
    {"Id":"v6","Names":["/g"],"HostConfig":{"NetworkMode":"v6"},
     "NetworkSettings":{"Networks":{"v6":{"NetworkID":"n6","IPAddress":"","GlobalIPv6Address":"fc00::2"}}}},
    {"Id":"nameless","Names":[],"NetworkSettings":{"Networks":{"bridge":{"IPAddress":"1.1.1.1"}}}}])";
  DockerSDConfig c;
  c.host_networking_host = "docker-host";
  auto byId = [](const TargetGroup& g) {
    // A multimap, because one container can give several targets; count() then tells how many it
    // gave.
    std::multimap<std::string, Target> out;
    for (const auto& t : g.targets) {
      auto m = AsMap(t);
      out.emplace(m["__meta_docker_container_id"], m);
    }
    return out;
  };
  auto g = DockerGroup(c, kBody, kNetworks);
  ASSERT_TRUE(g) << g.error().Message();
  auto t = byId(*g);
  // Without any port the container still gets a target, on the config's default port 80.
  EXPECT_EQ(t.find("noports")->second["__address__"], "172.19.0.3:80");
  EXPECT_EQ(t.find("noports")->second["__meta_docker_network_name"], "bridge");
  // Host networking uses host_networking_host as it stands, with no port added: "docker-host", not
  // "docker-host:80".
  EXPECT_EQ(t.find("host")->second["__address__"], "docker-host");
  EXPECT_EQ(t.find("host")->second["__meta_docker_network_ip"], "");
  // Network "nh" is not in kNetworks, so its labels are left out and the target is kept.
  EXPECT_FALSE(t.find("host")->second.contains("__meta_docker_network_name"));
  EXPECT_EQ(t.find("shared")->second["__address__"], "172.19.0.3:80");  // the referenced container's network
  EXPECT_EQ(t.count("loop1") + t.count("loop2"), 0u);                   // references that never end: no networks
  ASSERT_EQ(t.count("two"), 1u);                                        // the first network by name only
  const auto& two = t.find("two")->second;
  EXPECT_EQ(two.at("__address__"), "10.0.1.2:80");
  EXPECT_EQ(two.at("__meta_docker_port_public"), "8080");
  EXPECT_EQ(two.at("__meta_docker_port_public_ip"), "0.0.0.0");
  // With an empty IPAddress the IPv6 address is used, in brackets so that its colons stay apart
  // from the port.
  EXPECT_EQ(t.find("v6")->second["__address__"], "[fc00::2]:80");
  EXPECT_EQ(t.count("nameless"), 0u);

  // Now both networks count: one TCP port on "alpha" and on "zeta" makes two targets.
  c.match_first_network = false;
  auto all = DockerGroup(c, kBody, kNetworks);
  ASSERT_TRUE(all);
  EXPECT_EQ(byId(*all).count("two"), 2u);
}

TEST(DockerGroupTest, MalformedBodiesFail) {
  DockerSDConfig c;
  // Broken JSON, a string where Names needs a list, and a port number given as text: a wrong type
  // fails the whole list instead of skipping the container.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{", "error while listing containers"},
      {R"([{"Id":"a","Names":"x"}])", "error while listing containers"},
      {R"([{"Id":"a","Names":["/a"],"Ports":[{"PrivatePort":"80","Type":"tcp"}],)"
       R"("NetworkSettings":{"Networks":{"b":{"IPAddress":"1.1.1.1"}}}}])",
       "error while listing containers"},
  };
  for (const auto& [body, want] : cases) {
    auto g = DockerGroup(c, body, kNetworks);
    ASSERT_FALSE(g) << body;
    EXPECT_THAT(g.error().Message(), HasSubstr(want));
  }
  // The containers are valid here, so the error can only come from the network list, which is an
  // object instead of an array.
  auto g = DockerGroup(c, kContainers, R"({"Id":1})");
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().Message(), HasSubstr("error while computing network labels"));
}

// The Engine API as a daemon serves it: a version negotiated on /_ping, then the versioned lists.
fakes::FakeSource::Answer Engine(std::atomic<bool>& failing) {
  // The flag is captured by reference, so it must outlive the source; the test declares it first
  // for that reason.
  return [&failing](const http::Request& req, http::Response& res) {
    // Answered before the flag is looked at, so the ping works even while the lists fail. Version
    // 1.40 is below kMaxVersion, so later paths must start with /v1.40.
    if (req.path == "/_ping") {
      res.headers().Set("API-Version", "1.40");
      res.Write("OK");
      return;
    }
    if (failing) {
      res.SetStatus(500);
      res.Write(R"({"message":"daemon broke"})");
      return;
    }
    if (req.path == "/v1.40/containers/json") {
      res.Write(kContainers);
    } else if (req.path == "/v1.40/networks") {
      res.Write(kNetworks);
    } else {
      res.SetStatus(404);
      res.Write(R"({"message":"page not found"})");
    }
  };
}

TEST(DockerDiscovererTest, OverHTTPWithFilters) {
  std::atomic<bool> failing{false};
  FakeSource source(Engine(failing));
  Metrics metrics;
  auto c = fakes::Load<DockerSDConfig>("host: " + source.URL() +
                                       "\nrefresh_interval: 100ms\nfilters: [{name: label, values: [a=b]}]");
  auto d = c.NewDiscoverer(fakes::Options(metrics));
  ASSERT_TRUE(d) << d.error().Message();
  RunningDiscoverer run(std::move(*d));
  ASSERT_TRUE(run.WaitFor([](const auto& g) { return g.contains("Docker"); }));
  auto reqs = source.Requests();
  // At least three, not exactly three: with a 100ms interval more refreshes may already have run.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].path, "/_ping");
  // HEAD already supplied the version, so no GET /_ping comes between.
  EXPECT_EQ(reqs[1].path, "/v1.40/containers/json");
  EXPECT_EQ(reqs[1].query, "filters=%7B%22label%22%3A%7B%22a%3Db%22%3Atrue%7D%7D");
  EXPECT_EQ(reqs[1].Header("user-agent"), "Prometheus/test");
  EXPECT_EQ(reqs[2].path, "/v1.40/networks");
  // The filters narrow the container list only; networks are fetched whole.
  EXPECT_EQ(reqs[2].query, "");

  failing = true;
  EXPECT_GE(metrics.Counter("prometheus_sd_refresh_failures_total", {{"mechanism", "docker"}}, 1), 1);
  // A failed refresh leaves the last good group in place, so its one target is still there.
  EXPECT_EQ(run.Latest().at("Docker").targets.size(), 1u);
}

TEST(DockerDiscovererTest, OverUnixSocket) {
  prometheus::testing::TempDir dir;
  fakes::UnixSource source(dir.File("docker.sock"), [](const std::string& method, const std::string& target) {
    fakes::UnixSource::Reply r;
    if (target == "/_ping") {
      if (method == "HEAD") {
        r.status = 405;  // an old daemon: only GET answers
      } else {
        // Spelled differently from the header in Engine, since header names ignore case.
        r.headers = {{"Api-Version", "1.41"}};
        r.body = "OK";
      }
    } else if (target == "/v1.41/containers/json") {
      r.body = kContainers;
    } else if (target == "/v1.41/networks") {
      r.body = kNetworks;
    } else {
      r.status = 404;
    }
    return r;
  });
  Metrics metrics;
  // The one minute interval keeps a second refresh out of the test, so the exact request list
  // below can be compared.
  auto c = fakes::Load<DockerSDConfig>("host: unix://" + dir.File("docker.sock") + "\nrefresh_interval: 1m");
  auto d = c.NewDiscoverer(fakes::Options(metrics));
  ASSERT_TRUE(d) << d.error().Message();
  RunningDiscoverer run(std::move(*d));
  ASSERT_TRUE(run.WaitFor([](const auto& g) { return g.contains("Docker"); }));
  EXPECT_EQ(OnlyTarget(run.Latest().at("Docker")).at("__address__"), "127.0.0.1:9100");
  // The 405 on HEAD leads to a GET for the version, and both lists then use /v1.41.
  EXPECT_EQ(source.Requests(), (std::vector<std::string>{"HEAD /_ping", "GET /_ping", "GET /v1.41/containers/json",
                                                         "GET /v1.41/networks"}));
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
