/*
 * Builds in-memory pods, services and endpoint slices from a few plain arguments, and answers
 * secret lookups from a map. The builders fill in fixed defaults, such as phase "Running", node
 * "node-1" and protocol "TCP", and a test can change the returned object where it needs something
 * else. The spec structs are plain input: a container spec carries port specs, and an address spec
 * may name the pod behind it. No state is shared between calls.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/kube/secrets_reader.h"
#include "discovery/kubernetes/resources/objects.h"

// Small builders of Kubernetes objects for the tests of discovery.
namespace quorv::discovery::kubernetes::testing {

struct PortSpec {
  std::string name;
  int32_t number = 0;
};

struct ContainerSpec {
  std::string name;
  std::vector<PortSpec> ports;
};

inline resources::Pod MakePod(std::string ns, std::string name, std::string ip,
                              std::map<std::string, std::string> labels = {},
                              std::map<std::string, std::string> annotations = {},
                              std::vector<ContainerSpec> containers = {}) {
  resources::Pod p;
  p.metadata.namespace_name = std::move(ns);
  p.metadata.name = std::move(name);
  // Read from the metadata, since the name parameter has just been moved from. Pod "web" gets
  // "uid-web", so pods of one name in two namespaces share a uid.
  p.metadata.uid = "uid-" + p.metadata.name;
  p.metadata.labels = std::move(labels);
  p.metadata.annotations = std::move(annotations);
  p.pod_ip = std::move(ip);
  p.phase = "Running";
  p.node_name = "node-1";
  for (auto& c : containers) {
    resources::Container rc;
    rc.name = c.name;
    rc.image = c.name + ":latest";
    for (auto& port : c.ports) {
      rc.ports.push_back(resources::ContainerPort{.name = port.name, .container_port = port.number, .protocol = "TCP"});
    }
    p.containers.push_back(std::move(rc));
  }
  return p;
}

inline resources::Service MakeService(std::string ns, std::string name, std::map<std::string, std::string> labels) {
  resources::Service s;
  s.metadata.namespace_name = std::move(ns);
  s.metadata.name = std::move(name);
  s.metadata.labels = std::move(labels);
  return s;
}

struct AddressSpec {
  std::string ip;
  std::string pod_name;  // empty: no target reference
};

// A slice of service svc in ns with one endpoint per address and the given ports (name, number, "TCP").
inline resources::EndpointSlice MakeSlice(std::string ns, std::string name, std::string svc,
                                          std::vector<AddressSpec> addresses, std::vector<PortSpec> ports) {
  resources::EndpointSlice s;
  // Copied, not moved: the target references below still need ns.
  s.metadata.namespace_name = ns;
  s.metadata.name = std::move(name);
  // In Kubernetes this label ties a slice to its service; the slice's own name does not.
  s.metadata.labels["kubernetes.io/service-name"] = std::move(svc);
  for (auto& a : addresses) {
    resources::Endpoint e;
    e.addresses.push_back(a.ip);
    e.node_name = "node-1";
    if (!a.pod_name.empty()) e.target_ref = resources::ObjectReference{"Pod", a.pod_name, ns};
    s.endpoints.push_back(std::move(e));
  }
  for (auto& p : ports) s.ports.push_back(resources::EndpointPort{p.name, "TCP", p.number});
  return s;
}

// Secrets from a fixed table keyed by "namespace/name/key".
class FakeSecretsReader final : public kube::SecretsReader {
 public:
  explicit FakeSecretsReader(std::map<std::string, std::string> values = {}) : values_(std::move(values)) {}
  Result<std::string> ReadSecret(std::string_view ns, const kube::SecretKeySelector& s) override {
    // Namespace "ns", secret "db" and key "password" look up "ns/db/password". An unknown key of a
    // known secret fails just as an unknown secret does.
    auto it = values_.find(std::string(ns) + "/" + s.name + "/" + s.key);
    if (it == values_.end()) return Fail(errors::Errorf("secret {}/{} not found", ns, s.name));
    return it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace quorv::discovery::kubernetes::testing
