/*
 * Checks how NewDeployedSlice turns an endpoint slice into addresses, ports and meta labels, and
 * that it fails once the service name label is gone. The first test edits a built slice so that
 * its two addresses differ in target, node and conditions, then reads their label maps through
 * Get.
 */
#include "discovery/kubernetes/endpoints/deployed_slice.h"

#include <gtest/gtest.h>

#include "discovery/kubernetes/testing/objects.h"

namespace quorv::discovery::kubernetes::endpoints {
namespace {

// Gives a missing map and a missing key distinct texts, so a failed expectation shows whether the
// port lookup or the label was at fault.
std::string Get(const common::MetaLabels* m, const std::string& k) {
  if (!m) return "<no map>";
  const std::string* v = (*m)->Get(k);
  return v ? *v : "<absent>";
}

TEST(DeployedSliceTest, AddressesAndPortMetaLabels) {
  auto s = testing::MakeSlice("shop", "web-abc", "web", {{"10.0.0.1", "web-1"}, {"10.0.0.2", ""}}, {{"http", 80}});
  s.endpoints[1].node_name.reset();
  // Unlike the first address, this one states its conditions, so serving and terminating get
  // labels of their own below.
  s.endpoints[1].conditions = resources::EndpointConditions{.ready = false, .serving = true, .terminating = false};
  s.ports.push_back(resources::EndpointPort{std::nullopt, "TCP", 81});  // unnamed: not a port here
  auto d = NewDeployedSlice(s);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ((*d)->ServiceName().String(), "shop/web");
  const auto& a = (*d)->Addresses();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(a[0].Ports().size(), 1u);
  EXPECT_TRUE(a[0].ready);  // no condition: ready

  const auto* m0 = a[0].MetaLabelsForPort(80, "http", "TCP");
  EXPECT_EQ(Get(m0, "__meta_kubernetes_endpointslice_name"), "web-abc");
  EXPECT_EQ(Get(m0, "__meta_kubernetes_endpointslice_port"), "80");
  EXPECT_EQ(Get(m0, "__meta_kubernetes_endpointslice_port_name"), "http");
  EXPECT_EQ(Get(m0, "__meta_kubernetes_endpointslice_address_target_kind"), "Pod");
  EXPECT_EQ(Get(m0, "__meta_kubernetes_endpointslice_address_target_name"), "web-1");
  EXPECT_EQ(Get(m0, "__meta_kubernetes_endpointslice_endpoint_topology_kubernetes_io_hostname"), "node-1");
  EXPECT_EQ(Get(m0, "__meta_kubernetes_endpointslice_endpoint_topology_present_kubernetes_io_hostname"), "true");
  EXPECT_EQ(Get(m0, "__meta_kubernetes_endpointslice_endpoint_conditions_ready"), "true");
  // Without stated conditions ready still gets a label, while serving gets none.
  EXPECT_EQ(Get(m0, "__meta_kubernetes_endpointslice_endpoint_conditions_serving"), "<absent>");

  const auto* m1 = a[1].MetaLabelsForPort(80, "http", "TCP");
  EXPECT_EQ(Get(m1, "__meta_kubernetes_endpointslice_address_target_kind"), "<absent>");
  EXPECT_EQ(Get(m1, "__meta_kubernetes_endpointslice_endpoint_topology_kubernetes_io_hostname"), "<absent>");
  // The present label is written as "false" even though the hostname label itself is left out.
  EXPECT_EQ(Get(m1, "__meta_kubernetes_endpointslice_endpoint_topology_present_kubernetes_io_hostname"), "false");
  EXPECT_EQ(Get(m1, "__meta_kubernetes_endpointslice_endpoint_conditions_ready"), "false");
  EXPECT_EQ(Get(m1, "__meta_kubernetes_endpointslice_endpoint_conditions_serving"), "true");
  EXPECT_EQ(Get(m1, "__meta_kubernetes_endpointslice_endpoint_conditions_terminating"), "false");

  EXPECT_EQ(a[0].MetaLabelsForPort(81, "", "TCP"), nullptr);
  // Number and name fit here but the protocol does not, and that alone gives null.
  EXPECT_EQ(a[0].MetaLabelsForPort(80, "http", "UDP"), nullptr);
}

TEST(DeployedSliceTest, RequiresTheServiceNameLabel) {
  auto s = testing::MakeSlice("shop", "web-abc", "web", {}, {});
  // The service name is read from these labels, so dropping them leaves nothing to name the
  // service.
  s.metadata.labels.clear();
  auto d = NewDeployedSlice(s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "service name label is required");
}

}  // namespace
}  // namespace quorv::discovery::kubernetes::endpoints
