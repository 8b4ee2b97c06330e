/*
 * Checks that Kubernetes JSON objects decode into the typed resource structs and that bad input
 * gives an exact error message. Each test passes a literal through J to one of the Parse
 * functions, stops on a failed result, and only then reads the fields. Besides plain values, the
 * tests pin down how absent fields look: some take a default, others stay empty optionals that
 * callers can tell from false or "".
 */
#include "discovery/kubernetes/resources/objects.h"

#include <gtest/gtest.h>

namespace quorv::discovery::kubernetes::resources {
namespace {

// Malformed JSON makes nlohmann's parse throw, so a typo in a fixture shows up as an exception and
// not as a decoding error from the parser under test.
Raw J(const char* text) { return std::make_shared<const nlohmann::json>(nlohmann::json::parse(text)); }

TEST(ObjectsTest, PodFieldsDecode) {
  auto pod = ParsePod(J(R"({
    "metadata": {"name": "web-1", "namespace": "shop", "uid": "u1", "labels": {"app": "web"},
                 "annotations": {"prometheus.io/scrape": "true"}, "deletionTimestamp": "2024-01-01T00:00:00Z",
                 "ownerReferences": [{"kind": "Node", "name": "n"}, {"kind": "ReplicaSet", "name": "rs", "controller": true}]},
    "spec": {"nodeName": "node-1",
             "containers": [{"name": "app", "image": "img", "ports": [{"name": "http", "containerPort": 8080}]}],
             "initContainers": [{"name": "init", "image": "busybox"}]},
    "status": {"phase": "Running", "podIP": "10.0.0.1", "hostIP": "192.168.0.1",
               "conditions": [{"type": "Ready", "status": "True"}],
               "containerStatuses": [{"name": "app", "containerID": "containerd://abc"}]}})"));
  ASSERT_TRUE(pod) << pod.error().Message();
  EXPECT_EQ(pod->metadata.NamespacedName(), "shop/web-1");
  // The struct exposes the timestamp as a flag: its presence is what is checked, not the time.
  EXPECT_TRUE(pod->metadata.deletion_timestamp_set);
  // The size is asserted, not just expected, because indexing [1] on a shorter vector would be
  // undefined behaviour.
  ASSERT_EQ(pod->metadata.owner_references.size(), 2u);
  EXPECT_TRUE(pod->metadata.owner_references[1].controller);
  ASSERT_EQ(pod->containers.size(), 1u);
  EXPECT_EQ(pod->containers[0].ports[0].protocol, "TCP");  // the API's default
  EXPECT_EQ(pod->containers[0].ports[0].container_port, 8080);
  EXPECT_EQ(pod->init_containers.size(), 1u);
  EXPECT_EQ(pod->pod_ip, "10.0.0.1");
  EXPECT_EQ(pod->container_statuses[0].container_id, "containerd://abc");
  EXPECT_NE(pod->raw, nullptr);
}

// The message holds the object's namespace and name, then the path to the bad value with
// zero-based list indexes. The first case fails inside metadata itself and still prints n/p, so
// both names must be known before the labels are checked.
TEST(ObjectsTest, WrongTypesFailNamingTheField) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"metadata": {"name": "p", "namespace": "n", "labels": {"a": 1}}})",
       "invalid pod n/p: metadata.labels.a: expected a string"},
      {R"({"metadata": {"name": "p", "namespace": "n"}, "spec": {"containers": [{"ports": [{"containerPort": "80"}]}]}})",
       "invalid pod n/p: spec.containers[0].ports[0].containerPort: expected an integer"},
      {R"({"metadata": {"name": "p", "namespace": "n"}, "spec": {"containers": {}}})",
       "invalid pod n/p: spec.containers: expected a list"},
  };
  for (const auto& c : cases) {
    auto pod = ParsePod(J(c.json));
    // This must stop the test: reading error() from a result that holds a pod would be
    // meaningless.
    ASSERT_FALSE(pod) << c.json;
    EXPECT_EQ(pod.error().Message(), c.want);
  }
}

// Conditions have three states here. The first endpoint sends serving as false and leaves ready
// out, so serving holds false while ready holds nothing; folding the two together would lose
// whether the API said anything.
TEST(ObjectsTest, EndpointSliceKeepsAbsentFieldsAbsent) {
  auto s = ParseEndpointSlice(J(R"({
    "metadata": {"name": "s1", "namespace": "shop", "labels": {"kubernetes.io/service-name": "web"}},
    "addressType": "IPv4",
    "endpoints": [{"addresses": ["10.0.0.1"], "conditions": {"serving": false},
                   "targetRef": {"kind": "Pod", "name": "web-1", "namespace": "shop"}},
                  {"addresses": ["10.0.0.2"], "nodeName": "node-2"}],
    "ports": [{"name": "http", "protocol": "TCP", "port": 80}, {"port": 81}]})"));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->endpoints.size(), 2u);
  EXPECT_FALSE(s->endpoints[0].conditions.ready.has_value());
  EXPECT_EQ(s->endpoints[0].conditions.serving, std::optional<bool>(false));
  EXPECT_FALSE(s->endpoints[0].node_name.has_value());
  EXPECT_EQ(s->endpoints[1].node_name, std::optional<std::string>("node-2"));
  ASSERT_EQ(s->ports.size(), 2u);
  // The second port has a number but no name, and must not come out with an empty name.
  EXPECT_FALSE(s->ports[1].name.has_value());
}

// The three endpoints cover a named port, a numeric targetPort and a textual one.
TEST(ObjectsTest, ServiceMonitorEndpointFields) {
  auto sm = ParseServiceMonitor(J(R"({
    "metadata": {"name": "web", "namespace": "mon", "labels": {"team": "a"}},
    "spec": {"jobLabel": "app", "namespaceSelector": {"matchNames": ["shop"]},
             "selector": {"matchLabels": {"app": "web"}, "matchExpressions": [{"key": "tier", "operator": "In", "values": ["fe"]}]},
             "endpoints": [{"port": "http", "interval": "30s", "params": {"a": ["1", "2"], "b": []},
                            "basicAuth": {"username": {"name": "s", "key": "u"}, "password": {"name": "s", "key": "p"}},
                            "relabelings": [{"sourceLabels": ["x"], "targetLabel": "y", "replacement": "$1"}],
                            "tlsConfig": {"caFile": "/ca", "insecureSkipVerify": true}},
                           {"targetPort": 9100}, {"targetPort": "metrics"}]}})"));
  ASSERT_TRUE(sm) << sm.error().Message();
  EXPECT_EQ(sm->job_label, "app");
  EXPECT_EQ(sm->namespace_selector.match_names, std::vector<std::string>{"shop"});
  EXPECT_EQ(sm->selector.match_expressions[0].op, "In");
  ASSERT_EQ(sm->endpoints.size(), 3u);
  const auto& e = sm->endpoints[0];
  EXPECT_EQ(e.params->at("a"), (std::vector<std::string>{"1", "2"}));
  // A parameter with an empty list keeps its key, so it differs from a parameter that was not
  // given.
  EXPECT_TRUE(e.params->at("b").empty());
  EXPECT_EQ(e.basic_auth->password.key, "p");
  EXPECT_EQ(e.relabelings[0].replacement, std::optional<std::string>("$1"));
  EXPECT_FALSE(e.relabelings[0].regex.has_value());
  EXPECT_EQ(e.tls_config->insecure_skip_verify, std::optional<bool>(true));
  // std::get throws when the variant holds the other alternative, so these two lines check the
  // JSON type that was kept as well as the value.
  EXPECT_EQ(std::get<int32_t>(*sm->endpoints[1].target_port), 9100);
  EXPECT_EQ(std::get<std::string>(*sm->endpoints[2].target_port), "metrics");
}

}  // namespace
}  // namespace quorv::discovery::kubernetes::resources
