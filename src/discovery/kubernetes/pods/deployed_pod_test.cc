/*
 * Checks the label maps derived from a pod at pod, container and port level, and those of a
 * service. The tests build an object with the testing helpers, derive its labels and read them one
 * at a time through Get. Expectations name only the labels a case is about, so additional labels
 * do not fail a test.
 */
#include "discovery/kubernetes/pods/deployed_pod.h"

#include <gtest/gtest.h>

#include "discovery/kubernetes/service/deployed_service.h"
#include "discovery/kubernetes/testing/objects.h"

namespace quorv::discovery::kubernetes::pods {
namespace {

using testing::MakePod;

// Absent and empty have to stay distinct here, as a missing controller and a container ID not
// reported yet are different outcomes. The marker also spares the callers a null check.
std::string Get(const common::MetaLabels& m, const std::string& k) {
  const std::string* v = m->Get(k);
  return v ? *v : "<absent>";
}

TEST(DeployedPodTest, PodMetaLabels) {
  struct Case {
    const char* name;
    // Changes a pod made afresh for the case, so one case cannot affect the next.
    std::function<void(resources::Pod&)> edit;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"no ready condition", [](resources::Pod&) {}, {{"__meta_kubernetes_pod_ready", "unknown"}}},
      {"ready condition",
       [](resources::Pod& p) {
         // The other condition comes first and is True, so taking the first condition regardless
         // of its type would give "true". The expected value also shows the lowering of "False".
         p.conditions = {{"PodScheduled", "True"}, {"Ready", "False"}};
       },
       {{"__meta_kubernetes_pod_ready", "false"}}},
      {"terminating",
       [](resources::Pod& p) { p.metadata.deletion_timestamp_set = true; },
       {{"__meta_kubernetes_pod_terminating", "true"}}},
      {"controller is the second owner",
       [](resources::Pod& p) {
         // The first owner is no controller, so the loop has to pass over n1 and go on to rs-1.
         p.metadata.owner_references = {{"Node", "n1", false}, {"ReplicaSet", "rs-1", true}};
       },
       {{"__meta_kubernetes_pod_controller_kind", "ReplicaSet"}, {"__meta_kubernetes_pod_controller_name", "rs-1"}}},
      {"no controller",
       [](resources::Pod& p) {
         p.metadata.owner_references = {{"Node", "n1", false}};
       },
       {{"__meta_kubernetes_pod_controller_kind", "<absent>"}, {"__meta_kubernetes_pod_controller_name", "<absent>"}}},
      {"labels and annotations are sanitised",
       [](resources::Pod& p) {
         // Dots and slashes become underscores, so app.kubernetes.io/name ends up as
         // app_kubernetes_io_name; the value stays as it is.
         p.metadata.labels = {{"app.kubernetes.io/name", "web"}};
         p.metadata.annotations = {{"prometheus.io/scrape", "true"}};
       },
       {{"__meta_kubernetes_pod_label_app_kubernetes_io_name", "web"},
        {"__meta_kubernetes_pod_labelpresent_app_kubernetes_io_name", "true"},
        {"__meta_kubernetes_pod_annotation_prometheus_io_scrape", "true"},
        {"__meta_kubernetes_pod_annotationpresent_prometheus_io_scrape", "true"}}},
      {"identity",
       [](resources::Pod&) {},
       {{"__meta_kubernetes_pod_name", "web-1"},
        {"__meta_kubernetes_namespace", "shop"},
        {"__meta_kubernetes_pod_ip", "10.0.0.1"},
        {"__meta_kubernetes_pod_phase", "Running"},
        {"__meta_kubernetes_pod_node_name", "node-1"},
        {"__meta_kubernetes_pod_uid", "uid-web-1"},
        {"__meta_kubernetes_pod_terminating", "false"}}},
  };
  for (const auto& c : cases) {
    auto pod = MakePod("shop", "web-1", "10.0.0.1");
    c.edit(pod);
    auto m = MetaLabelsForPod(pod);
    for (const auto& [k, v] : c.want) EXPECT_EQ(Get(m, k), v) << c.name << ": " << k;
  }
}

TEST(DeployedPodTest, ContainersAndPortsExtendThePodLabels) {
  // One container with two ports and, below, an init container with one port cover both kinds that
  // Update adds.
  auto pod = MakePod("shop", "web-1", "10.0.0.1", {{"app.kubernetes.io/name", "web"}}, {},
                     {{"app", {{"http", 8080}, {"admin", 9090}}}});
  resources::Container init;
  init.name = "init";
  init.image = "busybox";
  init.ports.push_back(resources::ContainerPort{.name = "", .container_port = 7070, .protocol = "UDP"});
  pod.init_containers.push_back(init);
  // Only app has a status, which leaves the init container's ID to come out empty.
  pod.container_statuses = {{"app", "containerd://c1"}};
  // No loader is needed, since building the wrapper only stores it.
  auto dp = NewDeployedPod(pod, "", nullptr);

  ASSERT_EQ(dp->Containers().size(), 2u);
  // Spec containers come before init containers, so index 0 is app and index 1 is init.
  const auto& app = dp->Containers()[0];
  EXPECT_FALSE(app.InitContainer());
  EXPECT_EQ(Get(app.MetaLabels(), "__meta_kubernetes_pod_container_id"), "containerd://c1");
  // The pod's own labels also appear under service label names on the container, although no
  // service is involved.
  EXPECT_EQ(Get(app.MetaLabels(), "__meta_kubernetes_service_label_app_kubernetes_io_name"), "web");
  EXPECT_EQ(Get(app.MetaLabels(), "__meta_kubernetes_service_labelpresent_app_kubernetes_io_name"), "true");
  EXPECT_EQ(Get(app.MetaLabels(), "__meta_kubernetes_pod_name"), "web-1");
  EXPECT_EQ(Get(app.MetaLabels(), "__meta_kubernetes_pod_container_image"), "app:latest");
  ASSERT_EQ(app.Ports().size(), 2u);
  const auto& admin = app.Ports()[1];
  EXPECT_EQ(Get(admin.MetaLabels(), "__address__"), "10.0.0.1:9090");
  EXPECT_EQ(Get(admin.MetaLabels(), "__meta_kubernetes_pod_container_port_name"), "admin");
  EXPECT_EQ(Get(admin.MetaLabels(), "__meta_kubernetes_pod_container_port_number"), "9090");
  EXPECT_EQ(Get(admin.MetaLabels(), "__meta_kubernetes_pod_container_name"), "app");

  const auto& ic = dp->Containers()[1];
  EXPECT_TRUE(ic.InitContainer());
  EXPECT_EQ(Get(ic.MetaLabels(), "__meta_kubernetes_pod_container_init"), "true");
  EXPECT_EQ(Get(ic.MetaLabels(), "__meta_kubernetes_pod_container_id"), "");  // status not reported yet
  EXPECT_EQ(Get(ic.Ports()[0].MetaLabels(), "__meta_kubernetes_pod_container_port_protocol"), "UDP");
  // The pod's own map does not carry container labels.
  EXPECT_EQ(Get(dp->MetaLabels(), "__meta_kubernetes_pod_container_name"), "<absent>");
  // Without a path annotation the accessor falls back to its default.
  EXPECT_EQ(dp->Annotations().Path(), "/metrics");
}

TEST(DeployedPodTest, AddressForms) {
  struct Case {
    std::string ip;
    std::string want;
  };
  // An IPv4 address is used as it is, an IPv6 address gains brackets, and a pod without an IP
  // still gets a port-only address instead of an error.
  for (const auto& c : {Case{"10.0.0.1", "10.0.0.1:80"}, Case{"fd00::1", "[fd00::1]:80"}, Case{"", ":80"}}) {
    auto dp = NewDeployedPod(MakePod("ns", "p", c.ip, {}, {}, {{"c", {{"http", 80}}}}), "", nullptr);
    EXPECT_EQ(Get(dp->Containers()[0].Ports()[0].MetaLabels(), "__address__"), c.want);
  }
}

TEST(DeployedServiceTest, MetaLabels) {
  // The service's own labels give the same two names that the container test expects from pod
  // labels.
  auto svc = service::NewDeployedService(testing::MakeService("shop", "web", {{"app.kubernetes.io/name", "web"}}));
  EXPECT_EQ(Get(svc->MetaLabels(), "__meta_kubernetes_service_name"), "web");
  EXPECT_EQ(Get(svc->MetaLabels(), "__meta_kubernetes_namespace"), "shop");
  EXPECT_EQ(Get(svc->MetaLabels(), "__meta_kubernetes_service_label_app_kubernetes_io_name"), "web");
  EXPECT_EQ(Get(svc->MetaLabels(), "__meta_kubernetes_service_labelpresent_app_kubernetes_io_name"), "true");
}

}  // namespace
}  // namespace quorv::discovery::kubernetes::pods
