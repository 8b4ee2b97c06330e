/*
 * Checks Docker Swarm discovery in three layers: loading the configuration, building groups from
 * canned JSON, and a running discoverer against a fake HTTP source. The canned bodies refer to one
 * another by ID: task t1 belongs to service s1 and runs on node n1, while the network, also called
 * n1, is attached to the task and the service. Changing an ID in one body therefore breaks the
 * joins expected elsewhere. The last test serves the same bodies over HTTP and compares the
 * requests of each role in order.
 */
#include "discovery/prometheus/sd/dockerswarm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/source_fakes.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using fakes::AsMap;
using fakes::FakeSource;
using fakes::Metrics;
using fakes::OnlyTarget;
using fakes::RunningDiscoverer;
using ::testing::HasSubstr;
using Target = std::map<std::string, std::string>;

// A manager node, so the manager labels have a source; the dot in the label key zone.name must
// come out as zone_name.
constexpr std::string_view kNodes =
    R"([{"ID":"n1","Spec":{"Role":"manager","Availability":"active","Labels":{"zone.name":"a"}},"Description":{)"
    R"("Hostname":"h1","Platform":{"Architecture":"x86_64","OS":"linux"},"Engine":{"EngineVersion":"24.0.2"}},)"
    R"("Status":{"State":"ready","Addr":"127.0.0.1"},"ManagerStatus":{"Leader":true,"Reachability":"reachable",)"
    R"("Addr":"127.0.0.1:2377"}}])";
// The TCP port gives a target and the UDP port 53 must give none. The virtual IP carries a /24
// that has to be cut off before the port is added.
constexpr std::string_view kServices =
    R"([{"ID":"s1","Spec":{"Name":"web","Labels":{"tier":"front"},"Mode":{"Replicated":{"Replicas":1}},)"
    R"("TaskTemplate":{"ContainerSpec":{"Image":"img","Hostname":"web-host"}}},"UpdateStatus":{"State":"updating"},)"
    R"("Endpoint":{"Ports":[{"Protocol":"tcp","TargetPort":9100,"PublishedPort":9100,"PublishMode":"ingress",)"
    R"("Name":"metrics"},{"Protocol":"udp","PublishedPort":53}],"VirtualIPs":[{"NetworkID":"n1",)"
    R"("Addr":"127.0.0.7/24"}]}}])";
// One host port and one network attachment, so this single task yields two targets with different
// addresses.
constexpr std::string_view kTasks =
    R"([{"ID":"t1","ServiceID":"s1","NodeID":"n1","Slot":1,"DesiredState":"running","Status":{"State":"running",)"
    R"("ContainerStatus":{"ContainerID":"c1"},"PortStatus":{"Ports":[{"Protocol":"tcp","PublishedPort":8080,)"
    R"("PublishMode":"host"}]}},"Spec":{"ContainerSpec":{"Labels":{"com.x":"y"}}},"NetworksAttachments":[{"Network":)"
    R"({"ID":"n1"},"Addresses":["127.0.0.8/24"]}]}])";
// Networks spell their key "Id", unlike the "ID" of services, tasks and nodes.
constexpr std::string_view kNetworks =
    R"([{"Id":"n1","Name":"ingress","Scope":"swarm","Internal":false,"Ingress":true,"Labels":{}}])";

TEST(DockerSwarmConfigTest, LoadErrors) {
  // An empty second string means the entry must load. "Nodes" with a capital shows that roles are
  // compared by case.
  fakes::ExpectLoads<DockerSwarmSDConfig>({
      {"host: tcp://h:2375\nrole: tasks", ""},
      {"role: nodes", "host missing"},
      {"host: tcp://h:2375", "role missing (one of: tasks, services, nodes)"},
      {"host: tcp://h:2375\nrole: Nodes", "invalid role Nodes, expected tasks, services, or nodes"},
      {"host: tcp://h:2375\nrole: nodes\nrefresh_interval: 0s", "refresh_interval must be greater than 0"},
      {"host: tcp://h:2375\nrole: nodes\nmatch_first_network: true", "field match_first_network not found"},
  });
}

TEST(DockerSwarmGroupTest, Services) {
  auto g = SwarmServicesGroup(80, kServices, kNetworks);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->source, "DockerSwarm");
  // The whole map is compared, so an extra label fails as surely as a missing one, and OnlyTarget
  // expects a single target although the service lists two ports.
  EXPECT_EQ(OnlyTarget(*g), (Target{
                                {"__address__", "127.0.0.7:9100"},
                                {"__meta_dockerswarm_service_id", "s1"},
                                {"__meta_dockerswarm_service_name", "web"},
                                {"__meta_dockerswarm_service_mode", "replicated"},
                                {"__meta_dockerswarm_service_updating_status", "updating"},
                                {"__meta_dockerswarm_service_label_tier", "front"},
                                {"__meta_dockerswarm_service_task_container_hostname", "web-host"},
                                {"__meta_dockerswarm_service_task_container_image", "img"},
                                {"__meta_dockerswarm_service_endpoint_port_name", "metrics"},
                                {"__meta_dockerswarm_service_endpoint_port_publish_mode", "ingress"},
                                {"__meta_dockerswarm_network_id", "n1"},
                                {"__meta_dockerswarm_network_name", "ingress"},
                                {"__meta_dockerswarm_network_scope", "swarm"},
                                {"__meta_dockerswarm_network_internal", "false"},
                                {"__meta_dockerswarm_network_ingress", "true"},
                            }));
  // No TCP port: the VIP on the fallback port; no VIP: nothing; no container spec: no task template labels.
  auto other = SwarmServicesGroup(
      9323,
      R"([{"ID":"g","Spec":{"Mode":{"Global":{}}},"Endpoint":{"VirtualIPs":[{"NetworkID":"x","Addr":"fd00::1/64"}]}},)"
      R"({"ID":"novip","Spec":{},"Endpoint":{"Ports":[{"Protocol":"tcp","PublishedPort":1}]}}])",
      kNetworks);
  ASSERT_TRUE(other) << other.error().Message();
  auto t = OnlyTarget(*other);
  // The prefix length is dropped and the IPv6 address bracketed: fd00::1/64 with port 9323 gives
  // [fd00::1]:9323.
  EXPECT_EQ(t["__address__"], "[fd00::1]:9323");
  EXPECT_EQ(t["__meta_dockerswarm_service_mode"], "global");
  EXPECT_FALSE(t.contains("__meta_dockerswarm_service_task_container_image"));
  EXPECT_FALSE(t.contains("__meta_dockerswarm_service_endpoint_port_name"));
  // The virtual IP names network "x", which kNetworks lacks; the target is kept, without the
  // network labels.
  EXPECT_FALSE(t.contains("__meta_dockerswarm_network_name"));

  // The address has no prefix length such as /24. That fails the whole group instead of skipping
  // the one service.
  auto bad = SwarmServicesGroup(80, R"([{"ID":"s","Endpoint":{"VirtualIPs":[{"Addr":"10.0.0.1"}]}}])", kNetworks);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("error while parsing address 10.0.0.1"));
}

TEST(DockerSwarmGroupTest, Tasks) {
  auto g = SwarmTasksGroup(80, kTasks, kServices, kNodes, kNetworks);
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->targets.size(), 2u);
  // Keyed by address, so the test does not depend on the order of the two targets.
  std::map<std::string, Target> by_address;
  for (const auto& t : g->targets) {
    auto m = AsMap(t);
    by_address[m["__address__"]] = m;
  }
  // What both targets of t1 carry. As whole maps are compared, this also fixes what tasks do not
  // get: the container hostname and image of the service, and the engine and manager labels of the
  // node.
  const Target common{
      {"__meta_dockerswarm_task_id", "t1"},
      {"__meta_dockerswarm_task_desired_state", "running"},
      {"__meta_dockerswarm_task_state", "running"},
      {"__meta_dockerswarm_task_slot", "1"},
      {"__meta_dockerswarm_task_container_id", "c1"},
      {"__meta_dockerswarm_container_label_com_x", "y"},
      {"__meta_dockerswarm_service_id", "s1"},
      {"__meta_dockerswarm_service_name", "web"},
      {"__meta_dockerswarm_service_mode", "replicated"},
      {"__meta_dockerswarm_service_updating_status", "updating"},
      {"__meta_dockerswarm_service_label_tier", "front"},
      {"__meta_dockerswarm_node_id", "n1"},
      {"__meta_dockerswarm_node_role", "manager"},
      {"__meta_dockerswarm_node_address", "127.0.0.1"},
      {"__meta_dockerswarm_node_availability", "active"},
      {"__meta_dockerswarm_node_hostname", "h1"},
      {"__meta_dockerswarm_node_platform_architecture", "x86_64"},
      {"__meta_dockerswarm_node_platform_os", "linux"},
      {"__meta_dockerswarm_node_status", "ready"},
      {"__meta_dockerswarm_node_label_zone_name", "a"},
  };
  Target host_port = common;
  host_port["__address__"] = "127.0.0.1:8080";
  host_port["__meta_dockerswarm_task_port_publish_mode"] = "host";
  EXPECT_EQ(by_address["127.0.0.1:8080"], host_port);
  Target attached = common;
  attached["__address__"] = "127.0.0.8:9100";
  attached["__meta_dockerswarm_task_port_publish_mode"] = "ingress";
  // Copied from the result for services, which holds both roles to the same network labels.
  for (const auto& [k, v] : AsMap(SwarmServicesGroup(80, kServices, kNetworks)->targets[0])) {
    if (k.starts_with("__meta_dockerswarm_network_")) attached[k] = v;
  }
  EXPECT_EQ(by_address["127.0.0.8:9100"], attached);
}

TEST(DockerSwarmGroupTest, Nodes) {
  auto g = SwarmNodesGroup(9100, kNodes);
  ASSERT_TRUE(g) << g.error().Message();
  auto t = OnlyTarget(*g);
  EXPECT_EQ(t["__address__"], "127.0.0.1:9100");
  EXPECT_EQ(t["__meta_dockerswarm_node_engine_version"], "24.0.2");
  EXPECT_EQ(t["__meta_dockerswarm_node_manager_leader"], "true");
  EXPECT_EQ(t["__meta_dockerswarm_node_manager_reachability"], "reachable");
  EXPECT_EQ(t["__meta_dockerswarm_node_manager_address"], "127.0.0.1:2377");
  // No ManagerStatus in the body, so the manager labels must be absent, not "false".
  auto worker = SwarmNodesGroup(80, R"([{"ID":"w","Status":{"Addr":"10.1.1.1"}}])");
  ASSERT_TRUE(worker);
  EXPECT_FALSE(OnlyTarget(*worker).contains("__meta_dockerswarm_node_manager_leader"));
  // A single object where a list is expected is an error, not an empty group.
  EXPECT_FALSE(SwarmNodesGroup(80, R"({"ID":"w"})"));
}

TEST(DockerSwarmDiscovererTest, RequestsPerRole) {
  FakeSource source([](const http::Request& req, http::Response& res) {
    if (req.path == "/_ping") {
      // The version announced here becomes the path prefix of later requests; a request under
      // another prefix gets the 404 below.
      res.headers().Set("API-Version", "1.43");
      return;
    }
    const std::map<std::string, std::string_view> bodies{{"/v1.43/nodes", kNodes},
                                                         {"/v1.43/services", kServices},
                                                         {"/v1.43/tasks", kTasks},
                                                         {"/v1.43/networks", kNetworks}};
    auto it = bodies.find(req.path);
    if (it == bodies.end()) {
      res.SetStatus(404);
      return;
    }
    res.Write(it->second);
  });
  // Compared as ordered lists: the role's own resource comes first and alone carries the filters,
  // and the requests for the joined resources go without them.
  const std::map<std::string, std::vector<std::string>> want{
      {"services", {"/v1.43/services?filters=x", "/v1.43/networks"}},
      {"tasks", {"/v1.43/tasks?filters=x", "/v1.43/services", "/v1.43/nodes", "/v1.43/networks"}},
      {"nodes", {"/v1.43/nodes?filters=x"}},
  };
  for (const auto& [role, paths] : want) {
    Metrics metrics;
    // One source serves the three roles in turn, so this count marks where the requests of the
    // current role start.
    const size_t before = source.Requests().size();
    // With a one-minute interval a second refresh, which would repeat the paths, does not fall
    // into the short run.
    auto c = fakes::Load<DockerSwarmSDConfig>("host: " + source.URL() + "\nrole: " + role +
                                              "\nfilters: [{name: x, values: ['1']}]\nrefresh_interval: 1m");
    auto d = c.NewDiscoverer(fakes::Options(metrics));
    ASSERT_TRUE(d) << d.error().Message();
    {
      // The inner scope destroys the running discoverer before the request log is read.
      RunningDiscoverer run(std::move(*d));
      ASSERT_TRUE(run.WaitFor([](const auto& g) { return g.contains("DockerSwarm"); })) << role;
      EXPECT_FALSE(run.Latest().at("DockerSwarm").targets.empty()) << role;
    }
    std::vector<std::string> seen;
    auto reqs = source.Requests();
    for (size_t i = before; i < reqs.size(); ++i) {
      if (reqs[i].path == "/_ping") continue;
      seen.push_back(reqs[i].path + (reqs[i].query.empty() ? "" : "?filters=x"));
      if (!reqs[i].query.empty()) {
        // Percent-decoded this is {"x":{"1":true}}: the filter name maps to an object with each
        // value as a key set to true.
        EXPECT_EQ(reqs[i].query, "filters=%7B%22x%22%3A%7B%221%22%3Atrue%7D%7D");
      }
    }
    EXPECT_EQ(seen, paths) << role;
  }
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
