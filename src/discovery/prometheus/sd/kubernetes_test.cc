/*
 * Checks Kubernetes service discovery in three layers: reading the YAML settings, turning API
 * objects into target groups, and running a discoverer against a fake API server. The group tests
 * hand JSON straight to the group functions and supply related objects through lookup functions,
 * so they need no server or thread. kPod and PodGroupLabels belong together, input and expected
 * labels, and the pod, endpoints and slice tests share them, so a change to one must be matched in
 * the other. The discoverer tests run the discoverer on a second thread that writes into a
 * Collected while the test thread polls it; the context has to be cancelled before that thread is
 * joined.
 */
#include "discovery/prometheus/sd/kubernetes.h"

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/kube/testing/fake_api_server.h"
#include "core/kube/testing/fixture_dir.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using nlohmann::json;
using LabelMap = std::map<std::string, std::string>;

// Content errors come back in the Result, but YAML::Load throws on text that is not YAML at all,
// so the inputs in these tests have to be well-formed and wrong only in what they say.
Result<std::unique_ptr<SDConfig>> Parse(const std::string& yaml) {
  return ParseSDConfig<KubernetesSDConfig>(YAML::Load(yaml), 0);
}

TEST(KubernetesSDConfigTest, LoadErrors) {
  struct Case {
    std::string yaml;
    // Matched as a substring, so a case can name just the telling part, such as the offending key,
    // and ignore the wording around it.
    std::string error;  // empty: loads
  };
  // The failing cases each break one rule on top of otherwise acceptable settings, so the expected
  // message points at that rule. For instance, a bearer token loads when api_server is given and
  // is refused when it is not, and endpoints accepts pod and service selectors but refuses a node
  // one. A new validation rule needs its own entry here, with a passing neighbour if the boundary
  // is not obvious.
  const Case cases[] = {
      {"role: pod", ""},
      {"{role: endpoints, selectors: [{role: pod, label: 'app in (a,b)'}, {role: service, field: 'metadata.name=x'}]}",
       ""},
      {"{role: node, api_server: 'https://k:6443', bearer_token: t}", ""},
      {"{}", "role missing (one of: pod, service, endpoints, endpointslice, node, ingress)"},
      {"role: nodes", "unknown Kubernetes SD role \"nodes\""},
      {"{role: pod, selectors: [{role: deployment}]}", "unknown Kubernetes SD role \"deployment\""},
      {"{role: pod, unknown_key: 1}", "unknown_key"},
      {"{role: pod, api_server: 'https://k', bearer_token: a, bearer_token_file: b}",
       "at most one of bearer_token & bearer_token_file must be configured"},
      {"{role: pod, api_server: 'https://k', kubeconfig_file: k.yaml}",
       "cannot use 'kubeconfig_file' and 'api_server' simultaneously"},
      {"{role: pod, kubeconfig_file: k.yaml, tls_config: {insecure_skip_verify: true}}",
       "cannot use a custom HTTP client configuration together with 'kubeconfig_file'"},
      {"{role: pod, bearer_token: t}",
       "to use custom HTTP client configuration please provide the 'api_server' URL explicitly"},
      {"{role: pod, api_server: 'https://k', namespaces: {own_namespace: true}}",
       "cannot use 'api_server' and 'namespaces.own_namespace' simultaneously"},
      {"{role: pod, kubeconfig_file: k.yaml, namespaces: {own_namespace: true}}",
       "cannot use 'kubeconfig_file' and 'namespaces.own_namespace' simultaneously"},
      {"{role: pod, selectors: [{role: pod}, {role: pod}]}", "duplicated selector role: pod"},
      {"{role: endpoints, selectors: [{role: node}]}",
       "endpoints role supports only pod, service, endpoints selectors"},
      {"{role: service, selectors: [{role: pod}]}", "service role supports only service selectors"},
      {"{role: pod, selectors: [{role: pod, field: 'spec.nodeName in (a)'}]}",
       "invalid selector: 'spec.nodeName in (a)'; can't understand 'spec.nodeName in (a)'"},
      {"{role: pod, selectors: [{role: pod, label: 'a=(b'}]}",
       "unable to parse requirement: found '(', expected: identifier"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.yaml);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, which is why error() can be
      // named here although a successful result holds no error.
      EXPECT_TRUE(got.has_value()) << c.yaml << ": " << got.error().Message();
    } else {
      // An assertion that stops the test, because the next line reads error(), which is meaningful
      // only when parsing failed.
      ASSERT_FALSE(got.has_value()) << c.yaml;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.yaml << ": " << got.error().Message();
    }
  }
}

TEST(KubernetesSDConfigTest, SecretsAreHiddenAndFilesJoinTheDirectory) {
  auto c = Parse("{role: pod, api_server: 'https://k', basic_auth: {username: u, password: hunter2}}");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Serialising the parsed settings must replace the password by a placeholder. Both halves are
  // checked: the plain text is gone, and the placeholder shows that the field was written out and
  // not merely dropped.
  auto yaml = (*c)->YAML();
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(yaml->find("hunter2"), std::string::npos) << *yaml;
  EXPECT_NE(yaml->find("<secret>"), std::string::npos) << *yaml;

  auto k = Parse("{role: pod, kubeconfig_file: conf/k.yaml}");
  ASSERT_TRUE(k.has_value());
  (*k)->SetDirectory("/etc/quorv");
  EXPECT_NE((*k)->YAML()->find("/etc/quorv/conf/k.yaml"), std::string::npos);
}

// Comparing whole maps means that an unexpected extra label fails a test just as a missing or
// wrong one does.
LabelMap Map(const labels::Labels& l) { return l.Map(); }

// The expected content of one target group: labels shared by the group, then the labels of the
// individual targets in the order they must appear.
struct GroupWant {
  LabelMap group;
  std::vector<LabelMap> targets;
};

// Compares by position, so the order in which a group function emits targets is part of what these
// tests pin down.
void ExpectGroup(const TargetGroup& g, const std::string& source, const GroupWant& want) {
  EXPECT_EQ(g.source, source);
  EXPECT_EQ(Map(g.labels), want.group);
  // The sizes must agree before the loop indexes both vectors. A failure here leaves only this
  // helper, not the calling test, so later groups in the same test are still checked.
  ASSERT_EQ(g.targets.size(), want.targets.size()) << source;
  for (size_t i = 0; i < want.targets.size(); ++i) EXPECT_EQ(Map(g.targets[i]), want.targets[i]) << source << " #" << i;
}

// Covers the container shapes that matter: one with a named and an unnamed port, one with no
// ports, and an init container. Only "app" has a container status, so the other two have no
// container ID to report.
const json kPod = json::parse(R"({
  "metadata": {"name": "web-1", "namespace": "prod", "uid": "u-1",
               "labels": {"app.kubernetes.io/name": "web"}, "annotations": {"prometheus.io/scrape": "true"},
               "ownerReferences": [{"kind": "ReplicaSet", "name": "web-abc", "controller": true}]},
  "spec": {"nodeName": "node-1",
           "containers": [{"name": "app", "image": "web:1",
                           "ports": [{"name": "http", "containerPort": 8080, "protocol": "TCP"},
                                     {"containerPort": 9090, "protocol": "UDP"}]},
                          {"name": "sidecar", "image": "side:2"}],
           "initContainers": [{"name": "init", "image": "init:3"}]},
  "status": {"phase": "Running", "podIP": "10.0.0.5", "hostIP": "192.168.1.1",
             "conditions": [{"type": "Ready", "status": "True"}],
             "containerStatuses": [{"name": "app", "containerID": "containerd://abc"}]}
})");

// Characters that label names do not allow become underscores, so app.kubernetes.io/name turns
// into app_kubernetes_io_name. A Kubernetes label or annotation yields two entries, its value and
// a "present" marker set to true. The readiness value comes from the Ready condition, and the
// controller kind and name from the owner reference flagged as controller.
LabelMap PodGroupLabels() {
  return {{"__meta_kubernetes_namespace", "prod"},
          {"__meta_kubernetes_pod_name", "web-1"},
          {"__meta_kubernetes_pod_label_app_kubernetes_io_name", "web"},
          {"__meta_kubernetes_pod_labelpresent_app_kubernetes_io_name", "true"},
          {"__meta_kubernetes_pod_annotation_prometheus_io_scrape", "true"},
          {"__meta_kubernetes_pod_annotationpresent_prometheus_io_scrape", "true"},
          {"__meta_kubernetes_pod_ip", "10.0.0.5"},
          {"__meta_kubernetes_pod_ready", "true"},
          {"__meta_kubernetes_pod_phase", "Running"},
          {"__meta_kubernetes_pod_node_name", "node-1"},
          {"__meta_kubernetes_pod_host_ip", "192.168.1.1"},
          {"__meta_kubernetes_pod_uid", "u-1"},
          {"__meta_kubernetes_pod_controller_kind", "ReplicaSet"},
          {"__meta_kubernetes_pod_controller_name", "web-abc"}};
}

TEST(KubernetesGroupsTest, Pod) {
  LabelMap app = {{"__meta_kubernetes_pod_container_name", "app"},
                  {"__meta_kubernetes_pod_container_image", "web:1"},
                  {"__meta_kubernetes_pod_container_init", "false"},
                  {"__meta_kubernetes_pod_container_id", "containerd://abc"}};
  // Starts from a fresh copy of the container's labels on each call, so the targets for ports 8080
  // and 9090 differ only in the address and the port fields.
  auto port = [&](std::string addr, std::string name, std::string number, std::string proto) {
    LabelMap t = app;
    t["__address__"] = addr;
    t["__meta_kubernetes_pod_container_port_name"] = name;
    t["__meta_kubernetes_pod_container_port_number"] = number;
    t["__meta_kubernetes_pod_container_port_protocol"] = proto;
    return t;
  };
  // A container without declared ports still gives one target, whose address is the bare pod IP
  // with no port. Its container ID label is present but empty, because the status has no entry for
  // it.
  auto bare = [](std::string name, std::string image, std::string init) {
    return LabelMap{{"__address__", "10.0.0.5"},
                    {"__meta_kubernetes_pod_container_name", name},
                    {"__meta_kubernetes_pod_container_image", image},
                    {"__meta_kubernetes_pod_container_init", init},
                    {"__meta_kubernetes_pod_container_id", ""}};
  };
  // Regular containers come first in spec order, with one target per declared port, and init
  // containers follow. Here that makes two targets for app, one for sidecar and one for init.
  ExpectGroup(KubernetesPodGroup(kPod), "pod/prod/web-1",
              {PodGroupLabels(),
               {port("10.0.0.5:8080", "http", "8080", "TCP"), port("10.0.0.5:9090", "", "9090", "UDP"),
                bare("sidecar", "side:2", "false"), bare("init", "init:3", "true")}});

  json node = {{"metadata", {{"name", "node-1"}, {"labels", {{"zone", "a"}}}}}};
  LabelMap with_node = PodGroupLabels();
  with_node["__meta_kubernetes_node_name"] = "node-1";
  with_node["__meta_kubernetes_node_label_zone"] = "a";
  with_node["__meta_kubernetes_node_labelpresent_zone"] = "true";
  // A lookup answers with a pointer to the object, or null when it does not know the key. Nodes
  // have no namespace, so the key is the node name alone, taken from the pod's nodeName. The
  // lambda returns the address of the local node, which must therefore outlive the call.
  KubeAttached on_node{.nodes = [&](const std::string& k) { return k == "node-1" ? &node : nullptr; }};
  EXPECT_EQ(Map(KubernetesPodGroup(kPod, on_node).labels), with_node);

  // A pod with no IP yet has nothing to scrape, but it still yields a group under its usual
  // source. Keeping the source lets a consumer that stores groups by source replace earlier
  // targets with none.
  json pending = kPod;
  pending["status"].erase("podIP");
  pending["status"].erase("conditions");
  auto g = KubernetesPodGroup(pending);
  EXPECT_EQ(g.source, "pod/prod/web-1");
  EXPECT_TRUE(g.targets.empty());
}

// What attach_metadata adds: the namespace's labels and annotations, and the deployment, job and cron job found
// through the owners' own controllers; an owner that is unknown or has another controller adds nothing.
TEST(KubernetesGroupsTest, AttachedNamespaceAndOwners) {
  const json ns = json::parse(R"({"metadata": {"name": "prod", "labels": {"env": "prod"},
                                               "annotations": {"owner/team": "blue"}}})");
  const json rs = json::parse(R"({"metadata": {"name": "web-abc", "namespace": "prod",
    "ownerReferences": [{"kind": "Deployment", "name": "web", "controller": true}]}})");
  // Differs from rs only in the controller flag, to show that merely being listed as an owner does
  // not make the Deployment count.
  const json orphan_rs = json::parse(R"({"metadata": {"name": "web-abc", "namespace": "prod",
    "ownerReferences": [{"kind": "Deployment", "name": "web", "controller": false}]}})");
  const json job = json::parse(R"({"metadata": {"name": "backup-29000", "namespace": "prod",
    "ownerReferences": [{"kind": "CronJob", "name": "backup", "controller": true}]}})");
  // Builds a lookup that knows exactly one key. It keeps the pointer and not a copy of the object,
  // so the objects passed in must live as long as the cases that use them.
  auto one = [](const std::string& key, const json* obj) {
    return KubeLookup([key, obj](const std::string& k) { return k == key ? obj : nullptr; });
  };
  json job_pod = kPod;
  // The outer braces make an array with one element and the inner pairs make that element an
  // object. With one level fewer, the JSON library would build a plain object and the pod would
  // have no list of owners.
  job_pod["metadata"]["ownerReferences"] = {{{"kind", "Job"}, {"name", "backup-29000"}, {"controller", true}}};

  // Expected additions from the namespace object, used for the pod cases and again for the service
  // check at the end.
  const LabelMap ns_labels = {{"__meta_kubernetes_namespace_label_env", "prod"},
                              {"__meta_kubernetes_namespace_labelpresent_env", "true"},
                              {"__meta_kubernetes_namespace_annotation_owner_team", "blue"},
                              {"__meta_kubernetes_namespace_annotationpresent_owner_team", "true"}};
  struct Case {
    std::string name;
    // A reference, so kPod and job_pod are not copied into the table and must outlive it.
    const json& pod;
    KubeAttached attached;
    LabelMap added;
  };
  // Owner keys are the pod's namespace and the owner's name, as in prod/web-abc, while namespace
  // keys are bare names. With job set but no jobs lookup, the job name is still added, since the
  // pod's own owner reference gives it; the cron job name needs the Job object. In the last case
  // the replica set lookup would answer for the key, yet nothing is added because the owner is a
  // Job and not a ReplicaSet.
  const Case cases[] = {
      {"namespace", kPod, {.namespaces = one("prod", &ns)}, ns_labels},
      {"unknown namespace", kPod, {.namespaces = one("other", &ns)}, {}},
      {"deployment",
       kPod,
       {.replica_sets = one("prod/web-abc", &rs)},
       {{"__meta_kubernetes_pod_deployment_name", "web"}}},
      {"replica set without a controller", kPod, {.replica_sets = one("prod/web-abc", &orphan_rs)}, {}},
      {"replica set not known", kPod, {.replica_sets = one("prod/other", &rs)}, {}},
      {"job and cron job",
       job_pod,
       {.jobs = one("prod/backup-29000", &job), .job = true},
       {{"__meta_kubernetes_pod_job_name", "backup-29000"}, {"__meta_kubernetes_pod_cronjob_name", "backup"}}},
      {"job only", job_pod, {.job = true}, {{"__meta_kubernetes_pod_job_name", "backup-29000"}}},
      {"deployment asked of a job's pod", job_pod, {.replica_sets = one("prod/backup-29000", &rs)}, {}},
  };
  for (const auto& c : cases) {
    // The baseline is the same function's output without attachments, so a case states only what
    // attaching adds. With nothing to add, the labels must come out unchanged.
    LabelMap want = Map(KubernetesPodGroup(c.pod).labels);
    want.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(Map(KubernetesPodGroup(c.pod, c.attached).labels), want) << c.name;
  }

  // The other namespaced roles carry the namespace's metadata too.
  json svc = json::parse(R"({"metadata": {"name": "api", "namespace": "prod"}, "spec": {"ports": [{"port": 80}]}})");
  LabelMap want = Map(KubernetesServiceGroup(svc).labels);
  want.insert(ns_labels.begin(), ns_labels.end());
  EXPECT_EQ(Map(KubernetesServiceGroup(svc, {.namespaces = one("prod", &ns)}).labels), want);
}

TEST(KubernetesGroupsTest, NodeServiceAndIngress) {
  // Two internal addresses, a hostname listed ahead of them, and condition types and statuses of
  // unusual form, to exercise the choices between addresses and the clean-up of condition names.
  json node = json::parse(R"({"metadata": {"name": "n1", "annotations": {"a/b": "c"}},
    "spec": {"providerID": "aws:///i-1"},
    "status": {"conditions": [{"type": "Ready", "status": "True"}, {"type": "MemoryPressure", "status": "False"},
                              {"type": "example.com/Disk-OK", "status": "Unknown"}, {"type": "Odd", "status": "?"}],
               "addresses": [{"type": "Hostname", "address": "n1.local"}, {"type": "InternalIP", "address": "fd00::1"},
                             {"type": "InternalIP", "address": "10.1.1.1"}],
               "daemonEndpoints": {"kubeletEndpoint": {"Port": 10250}}}})");
  // The first InternalIP wins over the hostname listed before it, and the second InternalIP is
  // ignored in both the address and the label. An IPv6 address is bracketed before the kubelet
  // port is joined, so fd00::1 and 10250 give [fd00::1]:10250. Condition names are lowercased as
  // well as cleaned, example.com/Disk-OK becoming example_com_disk_ok, and a status that is
  // neither True nor False, such as "?", reads as unknown.
  ExpectGroup(KubernetesNodeGroup(node), "node/n1",
              {{{"__meta_kubernetes_node_name", "n1"},
                {"__meta_kubernetes_node_annotation_a_b", "c"},
                {"__meta_kubernetes_node_annotationpresent_a_b", "true"},
                {"__meta_kubernetes_node_provider_id", "aws:///i-1"},
                {"__meta_kubernetes_node_condition_ready", "true"},
                {"__meta_kubernetes_node_condition_memorypressure", "false"},
                {"__meta_kubernetes_node_condition_example_com_disk_ok", "unknown"},
                {"__meta_kubernetes_node_condition_odd", "unknown"}},
               {{{"__address__", "[fd00::1]:10250"},
                 {"instance", "n1"},
                 {"__meta_kubernetes_node_address_Hostname", "n1.local"},
                 {"__meta_kubernetes_node_address_InternalIP", "fd00::1"}}}});
  json bare_node = {{"metadata", {{"name", "n2"}}}};
  // Without any address there is no target, and the absent spec and status must not cause a
  // failure.
  EXPECT_TRUE(KubernetesNodeGroup(bare_node).targets.empty());

  json svc = json::parse(R"({"metadata": {"name": "api", "namespace": "prod"},
    "spec": {"type": "LoadBalancer", "clusterIP": "10.96.0.9", "loadBalancerIP": "1.2.3.4",
             "ports": [{"name": "http", "port": 80, "protocol": "TCP"}, {"port": 53, "protocol": "UDP"}]}})");
  // The service's type and addresses belong to the targets and not to the group, so they are
  // repeated for both ports.
  LabelMap common = {{"__meta_kubernetes_service_type", "LoadBalancer"},
                     {"__meta_kubernetes_service_cluster_ip", "10.96.0.9"},
                     {"__meta_kubernetes_service_loadbalancer_ip", "1.2.3.4"}};
  LabelMap p80 = common, p53 = common;
  // The target address is built from the service name, namespace and port, giving api.prod.svc:80,
  // and not from the cluster IP. An unnamed port keeps its name label with an empty value, as the
  // entry for port 53 shows.
  p80.insert({{"__address__", "api.prod.svc:80"},
              {"__meta_kubernetes_service_port_name", "http"},
              {"__meta_kubernetes_service_port_number", "80"},
              {"__meta_kubernetes_service_port_protocol", "TCP"}});
  p53.insert({{"__address__", "api.prod.svc:53"},
              {"__meta_kubernetes_service_port_name", ""},
              {"__meta_kubernetes_service_port_number", "53"},
              {"__meta_kubernetes_service_port_protocol", "UDP"}});
  ExpectGroup(KubernetesServiceGroup(svc), "svc/prod/api",
              {{{"__meta_kubernetes_namespace", "prod"}, {"__meta_kubernetes_service_name", "api"}}, {p80, p53}});
  json ext = json::parse(R"({"metadata": {"name": "db", "namespace": "prod"},
    "spec": {"type": "ExternalName", "externalName": "db.example.com", "ports": [{"port": 5432}]}})");
  LabelMap ext_target = Map(KubernetesServiceGroup(ext).targets.at(0));
  // Indexing the map inserts an empty value when the label is missing, so absence would show up as
  // a mismatch here. The next check uses count instead, since it must tell a label that is absent
  // from one that is empty.
  EXPECT_EQ(ext_target["__meta_kubernetes_service_external_name"], "db.example.com");
  EXPECT_EQ(ext_target.count("__meta_kubernetes_service_cluster_ip"), 0u);

  json ing = json::parse(R"({"metadata": {"name": "site", "namespace": "web"},
    "spec": {"ingressClassName": "nginx", "tls": [{"hosts": ["*.example.com"]}],
             "rules": [{"host": "a.example.com", "http": {"paths": [{"path": "/api"}, {"path": ""}]}},
                       {"host": "b.c.example.com"}]}})");
  // The rule's host serves as both the address and the host label, with no port added.
  auto t = [](std::string host, std::string path, std::string scheme) {
    return LabelMap{{"__address__", host},
                    {"__meta_kubernetes_ingress_host", host},
                    {"__meta_kubernetes_ingress_path", path},
                    {"__meta_kubernetes_ingress_scheme", scheme}};
  };
  // The TLS wildcard covers a single name part: *.example.com matches a.example.com, which becomes
  // https, but not b.c.example.com, which stays http. An empty path turns into "/", and a rule
  // with no paths at all still gives one target for "/".
  ExpectGroup(
      KubernetesIngressGroup(ing), "ingress/web/site",
      {{{"__meta_kubernetes_namespace", "web"},
        {"__meta_kubernetes_ingress_name", "site"},
        {"__meta_kubernetes_ingress_class_name", "nginx"}},
       {t("a.example.com", "/api", "https"), t("a.example.com", "/", "https"), t("b.c.example.com", "/", "http")}});
}

TEST(KubernetesGroupsTest, EndpointsAndSlicesCarryServiceAndPodLabels) {
  json svc = {{"metadata", {{"name", "web"}, {"namespace", "prod"}, {"labels", {{"tier", "front"}}}}}};
  // Keys are namespace and name. The Endpoints object finds its service by sharing its name,
  // whereas the slice is called web-xyz and can reach prod/web only through its
  // kubernetes.io/service-name label.
  KubeLookup services = [&](const std::string& k) { return k == "prod/web" ? &svc : nullptr; };
  KubeLookup pods = [&](const std::string& k) { return k == "prod/web-1" ? &kPod : nullptr; };
  LabelMap group_service = {{"__meta_kubernetes_service_name", "web"},
                            {"__meta_kubernetes_service_label_tier", "front"},
                            {"__meta_kubernetes_service_labelpresent_tier", "true"}};
  // What an endpoint gains when its targetRef leads to a known pod: the pod's labels, plus the
  // container whose declared port equals the endpoint's port, here app with 8080. Unlike the pod
  // role, no container ID is expected.
  LabelMap pod_target = PodGroupLabels();
  pod_target.insert({{"__meta_kubernetes_pod_container_name", "app"},
                     {"__meta_kubernetes_pod_container_image", "web:1"},
                     {"__meta_kubernetes_pod_container_init", "false"},
                     {"__meta_kubernetes_pod_container_port_name", "http"},
                     {"__meta_kubernetes_pod_container_port_number", "8080"},
                     {"__meta_kubernetes_pod_container_port_protocol", "TCP"}});
  // The pod's other declared port, as a target of its own.
  LabelMap extra = PodGroupLabels();
  // Port 9090 is declared by the pod but not served by the endpoints, so it gets a target with no
  // endpoint labels. Containers without ports add nothing here, which is why sidecar and init do
  // not appear.
  extra.insert({{"__address__", "10.0.0.5:9090"},
                {"__meta_kubernetes_pod_container_name", "app"},
                {"__meta_kubernetes_pod_container_image", "web:1"},
                {"__meta_kubernetes_pod_container_init", "false"},
                {"__meta_kubernetes_pod_container_port_name", ""},
                {"__meta_kubernetes_pod_container_port_number", "9090"},
                {"__meta_kubernetes_pod_container_port_protocol", "UDP"}});

  // Two addresses with one port give two endpoint targets. The address under notReadyAddresses has
  // no targetRef, so it exercises the path without pod labels.
  json ep = json::parse(R"({"metadata": {"name": "web", "namespace": "prod", "labels": {"x": "y"},
                                         "annotations": {"owner": "team-a"}},
    "subsets": [{"addresses": [{"ip": "10.0.0.5", "nodeName": "node-1",
                                "targetRef": {"kind": "Pod", "name": "web-1", "namespace": "prod"}}],
                 "notReadyAddresses": [{"ip": "10.0.0.6", "hostname": "h6"}],
                 "ports": [{"name": "http", "port": 8080, "protocol": "TCP"}]}]})");
  LabelMap ep_pod = pod_target;
  ep_pod.insert({{"__address__", "10.0.0.5:8080"},
                 {"__meta_kubernetes_endpoint_port_name", "http"},
                 {"__meta_kubernetes_endpoint_port_protocol", "TCP"},
                 {"__meta_kubernetes_endpoint_ready", "true"},
                 {"__meta_kubernetes_endpoint_address_target_kind", "Pod"},
                 {"__meta_kubernetes_endpoint_address_target_name", "web-1"},
                 {"__meta_kubernetes_endpoint_node_name", "node-1"}});
  // An address that is not ready is still a target and is marked by its ready label, leaving it to
  // later rules to keep or drop it.
  LabelMap ep_plain = {{"__address__", "10.0.0.6:8080"},
                       {"__meta_kubernetes_endpoint_port_name", "http"},
                       {"__meta_kubernetes_endpoint_port_protocol", "TCP"},
                       {"__meta_kubernetes_endpoint_ready", "false"},
                       {"__meta_kubernetes_endpoint_hostname", "h6"}};
  LabelMap ep_group = group_service;
  ep_group.insert({{"__meta_kubernetes_namespace", "prod"},
                   {"__meta_kubernetes_endpoints_name", "web"},
                   {"__meta_kubernetes_endpoints_label_x", "y"},
                   {"__meta_kubernetes_endpoints_labelpresent_x", "true"},
                   {"__meta_kubernetes_endpoints_annotation_owner", "team-a"},
                   {"__meta_kubernetes_endpoints_annotationpresent_owner", "true"}});
  // Ready addresses come first, then those not ready, and the pod's remaining port comes after the
  // whole list of endpoints.
  ExpectGroup(KubernetesEndpointsGroup(ep, services, pods), "endpoints/prod/web",
              {ep_group, {ep_pod, ep_plain, extra}});

  // The second endpoint leaves out its conditions, node and zone, to show which labels disappear
  // when the fields do.
  json slice = json::parse(R"({"metadata": {"name": "web-xyz", "namespace": "prod",
                                            "labels": {"kubernetes.io/service-name": "web"}},
    "addressType": "IPv4",
    "endpoints": [{"addresses": ["10.0.0.5"], "conditions": {"ready": true, "serving": true, "terminating": false},
                   "targetRef": {"kind": "Pod", "name": "web-1", "namespace": "prod"},
                   "nodeName": "node-1", "zone": "z1",
                   "deprecatedTopology": {"topology.kubernetes.io/zone": "z1"}},
                  {"addresses": ["10.0.0.7"], "hostname": "h7"}],
    "ports": [{"name": "http", "port": 8080, "protocol": "TCP", "appProtocol": "http"}]})");
  LabelMap port_labels = {{"__meta_kubernetes_endpointslice_port", "8080"},
                          {"__meta_kubernetes_endpointslice_port_name", "http"},
                          {"__meta_kubernetes_endpointslice_port_protocol", "TCP"},
                          {"__meta_kubernetes_endpointslice_port_app_protocol", "http"}};
  LabelMap s_pod = pod_target;
  // The inserted groups of labels have no names in common, which matters because insert silently
  // keeps an existing value instead of replacing it.
  s_pod.insert(port_labels.begin(), port_labels.end());
  s_pod.insert({{"__address__", "10.0.0.5:8080"},
                {"__meta_kubernetes_endpointslice_endpoint_conditions_ready", "true"},
                {"__meta_kubernetes_endpointslice_endpoint_conditions_serving", "true"},
                {"__meta_kubernetes_endpointslice_endpoint_conditions_terminating", "false"},
                {"__meta_kubernetes_endpointslice_address_target_kind", "Pod"},
                {"__meta_kubernetes_endpointslice_address_target_name", "web-1"},
                {"__meta_kubernetes_endpointslice_endpoint_node_name", "node-1"},
                {"__meta_kubernetes_endpointslice_endpoint_zone", "z1"},
                {"__meta_kubernetes_endpointslice_endpoint_topology_topology_kubernetes_io_zone", "z1"},
                {"__meta_kubernetes_endpointslice_endpoint_topology_present_topology_kubernetes_io_zone", "true"}});
  // Missing conditions produce no condition labels at all, rather than a default of true or false,
  // so this endpoint carries just its port labels, address and hostname.
  LabelMap s_plain = port_labels;
  s_plain.insert({{"__address__", "10.0.0.7:8080"}, {"__meta_kubernetes_endpointslice_endpoint_hostname", "h7"}});
  LabelMap s_group = group_service;
  s_group.insert({{"__meta_kubernetes_namespace", "prod"},
                  {"__meta_kubernetes_endpointslice_name", "web-xyz"},
                  {"__meta_kubernetes_endpointslice_address_type", "IPv4"},
                  {"__meta_kubernetes_endpointslice_label_kubernetes_io_service_name", "web"},
                  {"__meta_kubernetes_endpointslice_labelpresent_kubernetes_io_service_name", "true"}});
  ExpectGroup(KubernetesEndpointSliceGroup(slice, services, pods), "endpointslice/prod/web-xyz",
              {s_group, {s_pod, s_plain, extra}});
}

// The discoverer against the fake API server: what it asks for, and how changes reach its groups.
class Collected {
 public:
  // Called on the discoverer's thread. A newer group replaces the stored one for its source
  // entirely, so a source whose targets have gone stays in the map with an empty list.
  void Add(std::vector<TargetGroup> groups) {
    absl::MutexLock l(&mu_);
    for (auto& g : groups) latest_[g.source] = std::move(g);
  }
  // Returns a copy made under the lock, so the caller can inspect it while further updates arrive.
  // No value means the source was never reported, which differs from a group that was reported
  // without targets.
  std::optional<TargetGroup> Get(const std::string& source) {
    absl::MutexLock l(&mu_);
    auto it = latest_.find(source);
    if (it == latest_.end()) return std::nullopt;
    return it->second;
  }

 private:
  absl::Mutex mu_;
  std::map<std::string, TargetGroup> latest_ ABSL_GUARDED_BY(mu_);
};

// The single container port makes the expected address the IP followed by :9100. Calling it again
// with the same namespace and name but another IP gives the changed version of the same pod.
json FakePod(const std::string& ns, const std::string& name, const std::string& ip, const std::string& app) {
  json pod = json::parse(R"({"kind": "Pod", "apiVersion": "v1",
    "spec": {"containers": [{"name": "c", "ports": [{"containerPort": 9100}]}]}})");
  pod["metadata"] = {{"name", name}, {"namespace", ns}, {"labels", {{"app", app}}}};
  pod["status"] = {{"podIP", ip}};
  return pod;
}

TEST(KubernetesDiscovererTest, FollowsPodsOfItsNamespacesThroughItsSelector) {
  kube::testing::FakeAPIServer api;
  kube::testing::FixtureDir dir(api);
  // Only p1 should come through: "other" is in a watched namespace but fails the label selector,
  // and p3 satisfies the selector but lives in a namespace that is not listed.
  api.Add("/api/v1/pods", FakePod("a", "p1", "10.0.0.1", "web"));
  api.Add("/api/v1/pods", FakePod("a", "other", "10.0.0.2", "db"));
  api.Add("/api/v1/pods", FakePod("z", "p3", "10.0.0.3", "web"));
  // The certificate and token come from files in the fixture directory, which covers the
  // file-based TLS and authorization settings on a real connection.
  auto cfg = Parse("{role: pod, api_server: '" + api.URL() + "', tls_config: {ca_file: " + dir.File("ca.crt") +
                   "}, authorization: {credentials_file: " + dir.File("token") +
                   "}, namespaces: {names: [a, b]}, selectors: [{role: pod, label: app=web}]}");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto d = (*cfg)->NewDiscoverer(DiscovererOptions{.user_agent = "Prometheus/2.45.0"});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  core::Context ctx;
  Collected got;
  // The callback works on got by reference, and the thread also uses d and ctx, so all three are
  // declared before it and have to remain alive until it is joined.
  std::thread run([&] { (*d)->Run(ctx, [&](std::vector<TargetGroup> g) { got.Add(std::move(g)); }); });

  ASSERT_TRUE(api.WaitFor([&] { return got.Get("pod/a/p1").has_value(); }));
  EXPECT_EQ(got.Get("pod/a/p1")->targets.at(0).Get("__address__"), "10.0.0.1:9100");
  // The stored pod changes its IP while the discoverer is running, and the new address has to
  // arrive without a restart.
  api.Modify("/api/v1/pods", FakePod("a", "p1", "10.0.0.9", "web"));
  EXPECT_TRUE(api.WaitFor([&] { return got.Get("pod/a/p1")->targets.at(0).Get("__address__") == "10.0.0.9:9100"; }));
  api.Delete("/api/v1/pods", "a", "p1");
  // A deletion reaches the consumer as a group with the same source and no targets. Had nothing
  // been sent, the old address would have stayed in the collected map.
  EXPECT_TRUE(api.WaitFor([&] { return got.Get("pod/a/p1")->targets.empty(); }));
  // By now p1 has been added, changed and removed, so the discoverer has been at work for a while
  // and the silence about the other two pods carries some meaning.
  EXPECT_FALSE(got.Get("pod/a/other").has_value());
  EXPECT_FALSE(got.Get("pod/z/p3").has_value());

  // Run goes on following changes until its context is cancelled; joining first would wait for
  // ever.
  ctx.Cancel();
  run.join();
  // Namespace b holds no pods, so it can be seen to be covered only through the requests. Each
  // namespace must have been asked for separately, with the selector passed to the server, the
  // configured user agent, and the token read from the file.
  for (const std::string ns : {"a", "b"}) {
    auto reqs = api.RequestsTo("/api/v1/namespaces/" + ns + "/pods");
    ASSERT_FALSE(reqs.empty()) << ns;
    EXPECT_EQ(reqs[0].Query("labelSelector"), "app=web");
    EXPECT_EQ(reqs[0].headers["user-agent"], "Prometheus/2.45.0");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer test-token");
  }
  // The cluster-wide list must not be touched when namespaces are named, as an account limited to
  // those namespaces could be refused it.
  EXPECT_TRUE(api.RequestsTo("/api/v1/pods").empty());
}

TEST(KubernetesDiscovererTest, InClusterAndOwnNamespace) {
  kube::testing::FakeAPIServer api;
  kube::testing::FixtureDir dir(api);  // its namespace file says "monitoring"
  api.Add("/api/v1/services", json::parse(R"({"kind": "Service", "metadata": {"name": "s", "namespace": "monitoring"},
                                              "spec": {"ports": [{"port": 80}]}})"));
  auto parsed = Parse("{role: service, namespaces: {own_namespace: true}}");
  ASSERT_TRUE(parsed.has_value());
  // Parsing returns the general interface, so the concrete settings are reached by a cast, which
  // throws if the type is not the expected one. The plain auto makes a copy, and the changes below
  // do not reach the parsed object.
  auto cfg = dynamic_cast<SDConfigOf<KubernetesSDConfig>&>(**parsed).config();
  const std::string host = api.URL().substr(std::string("https://").size());
  cfg.in_cluster.getenv = [host](std::string_view k) -> std::string {
    if (k == "KUBERNETES_SERVICE_HOST") return host.substr(0, host.find(':'));
    if (k == "KUBERNETES_SERVICE_PORT") return host.substr(host.find(':') + 1);
    return {};
  };
  cfg.in_cluster.token_file = dir.File("token");
  cfg.in_cluster.ca_file = dir.File("ca.crt");
  auto d = cfg.NewDiscoverer(DiscovererOptions{});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  core::Context ctx;
  Collected got;
  std::thread run([&] { (*d)->Run(ctx, [&](std::vector<TargetGroup> g) { got.Add(std::move(g)); }); });
  EXPECT_TRUE(api.WaitFor([&] { return got.Get("svc/monitoring/s").has_value(); }));
  ctx.Cancel();
  run.join();
  // The namespace in this path was never written in the settings; it came from the fixture's
  // namespace file, which shows that own_namespace was resolved before the first request.
  EXPECT_FALSE(api.RequestsTo("/api/v1/namespaces/monitoring/services").empty());

  // With neither api_server nor the cluster variables there is no server to talk to, and that has
  // to surface as an error when the discoverer is created, not later while it runs.
  cfg.in_cluster.getenv = [](std::string_view) { return std::string(); };
  EXPECT_FALSE(cfg.NewDiscoverer(DiscovererOptions{}).has_value());
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
