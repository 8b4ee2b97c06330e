/*
 * Turns the JSON lists of a Docker Swarm manager into one target group, "DockerSwarm", holding
 * services, tasks or nodes as the config's role selects. NewDiscoverer sets up the client and a
 * refresh callback, which fetches the lists that role needs and passes their bodies to one of the
 * three Swarm group functions. Those do no I/O: they build label maps, join them by service, node
 * and network id, and add targets. A decode error or a bad address in one entry fails the whole
 * group, so a refresh gives a full result or an error.
 */
#include "discovery/prometheus/sd/dockerswarm.h"

#include <arpa/inet.h>

#include <functional>
#include <map>

#include "discovery/prometheus/sd/parse_util.h"
#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using LabelMap = std::map<std::string, std::string>;
using json::Json;

// Each prefix ends in an underscore because label suffixes are appended directly. kNetwork is also
// handed to DockerNetworkLabels, which builds its label names from it.
const std::string kService = "__meta_dockerswarm_service_";
const std::string kTask = "__meta_dockerswarm_task_";
const std::string kNode = "__meta_dockerswarm_node_";
const std::string kNetwork = "__meta_dockerswarm_network_";

// The address part of a CIDR text ("10.0.0.7/24" -> "10.0.0.7"), in its canonical form.
Result<std::string> CIDRAddress(const std::string& cidr) {
  const auto slash = cidr.find('/');
  const std::string ip = cidr.substr(0, slash);
  bool bits_ok = slash != std::string::npos && slash + 1 < cidr.size();
  for (size_t i = slash + 1; bits_ok && i < cidr.size(); ++i)
    bits_ok = std::isdigit(static_cast<unsigned char>(cidr[i])) != 0;
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills the first four.
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN] = {};
  if (bits_ok && inet_pton(AF_INET, ip.c_str(), buf) == 1)
    return std::string(inet_ntop(AF_INET, buf, out, sizeof(out)));
  // The trip through binary form gives one spelling per address: "fd00:0:0::7/64" becomes
  // "fd00::7".
  if (bits_ok && inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET6, buf, out, sizeof(out)));
  }
  return Fail(errors::Errorf("error while parsing address {}: invalid CIDR address: {}", cidr, cidr));
}

// `what` names the step in both errors. Valid JSON of another kind, such as an object or null, is
// refused here, so callers can iterate over the result directly.
Result<Json> ParseArray(std::string_view body, std::string_view what) {
  auto doc = json::Parse(body, what);
  if (!doc) return Fail(doc.error());
  if (!doc->is_array()) return Fail(errors::Errorf("{}: not a JSON array", what));
  return doc;
}

// On a shared key the value from `from` wins.
void Merge(LabelMap& into, const LabelMap& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

// The map is taken by value: callers move in a map they are done with, or pass a base that they go
// on using and get a copy made.
void Add(TargetGroup& group, LabelMap ls, std::string address) {
  ls["__address__"] = std::move(address);
  group.targets.push_back(labels::Labels::FromMap(ls));
}

// A spec with neither key gives an empty mode, not an error.
std::string ServiceMode(const Json& spec) {
  const Json& mode = json::Object(spec, "Mode");
  if (json::Field(mode, "Global") != nullptr) return "global";
  if (json::Field(mode, "Replicated") != nullptr) return "replicated";
  return "";
}

// The labels every target of a service carries, from its spec.
LabelMap ServiceLabels(const Json& s, bool with_task_template) {
  // The services role passes true for with_task_template and the tasks role false, so task targets
  // carry no task_container_hostname or task_container_image label.
  const Json& spec = json::Object(s, "Spec");
  LabelMap ls;
  ls[kService + "id"] = json::String(s, "ID");
  ls[kService + "name"] = json::String(spec, "Name");
  ls[kService + "mode"] = ServiceMode(spec);
  // The label exists only for a service that reports an UpdateStatus.
  if (const Json* update = json::Field(s, "UpdateStatus"); update != nullptr) {
    ls[kService + "updating_status"] = json::String(*update, "State");
  }
  // If two label names sanitise to the same text, the later one overwrites the earlier.
  for (const auto& [k, v] : json::StringMap(spec, "Labels")) ls[kService + "label_" + SanitizeLabelName(k)] = v;
  if (with_task_template) {
    if (const Json* cs = json::Field(json::Object(spec, "TaskTemplate"), "ContainerSpec"); cs != nullptr) {
      ls[kService + "task_container_hostname"] = json::String(*cs, "Hostname");
      ls[kService + "task_container_image"] = json::String(*cs, "Image");
    }
  }
  return ls;
}

// The nodes role asks for the full set, the tasks role for the short one. The address label is
// more than information: both callers read it back to build target addresses, so it has to stay in
// the short set.
LabelMap NodeLabels(const Json& n, bool full) {
  const Json& spec = json::Object(n, "Spec");
  const Json& desc = json::Object(n, "Description");
  const Json& platform = json::Object(desc, "Platform");
  const Json& status = json::Object(n, "Status");
  LabelMap ls;
  ls[kNode + "id"] = json::String(n, "ID");
  ls[kNode + "role"] = json::String(spec, "Role");
  ls[kNode + "availability"] = json::String(spec, "Availability");
  ls[kNode + "hostname"] = json::String(desc, "Hostname");
  ls[kNode + "platform_architecture"] = json::String(platform, "Architecture");
  ls[kNode + "platform_os"] = json::String(platform, "OS");
  ls[kNode + "status"] = json::String(status, "State");
  ls[kNode + "address"] = json::String(status, "Addr");
  for (const auto& [k, v] : json::StringMap(spec, "Labels")) ls[kNode + "label_" + SanitizeLabelName(k)] = v;
  if (full) {
    ls[kNode + "engine_version"] = json::String(json::Object(desc, "Engine"), "EngineVersion");
    // Worker nodes have no ManagerStatus, so their manager labels are absent instead of empty or
    // "false".
    if (const Json* m = json::Field(n, "ManagerStatus"); m != nullptr) {
      ls[kNode + "manager_leader"] = json::Bool(*m, "Leader") ? "true" : "false";
      ls[kNode + "manager_reachability"] = json::String(*m, "Reachability");
      ls[kNode + "manager_address"] = json::String(*m, "Addr");
    }
  }
  return ls;
}

bool TCP(const Json& port) {
  // Checked before the protocol is read, so that a malformed entry counts as an error and not as a
  // port that merely isn't TCP.
  json::ExpectObject(port, "port");
  return json::String(port, "Protocol") == "tcp";
}

// At ip, a target per TCP port of ports (on its published port, with the labels port_labels gives it), or one on
// the fallback port when none is TCP.
void AddNetworkTargets(TargetGroup& group, const LabelMap& base, const std::string& ip, const Json& ports, int fallback,
                       const std::function<void(LabelMap&, const Json&)>& port_labels) {
  bool added = false;
  for (const auto& p : ports) {
    if (!TCP(p)) continue;
    // A fresh copy per port keeps the labels of one port off the next.
    LabelMap ls = base;
    port_labels(ls, p);
    Add(group, std::move(ls), JoinHostPort(ip, json::Int(p, "PublishedPort")));
    added = true;
  }
  // port_labels is not called here, so a fallback target has no port labels.
  if (!added) Add(group, base, JoinHostPort(ip, fallback));
}

}  // namespace

Result<void> DockerSwarmSDConfig::Validate() {
  if (host.empty()) return Fail(errors::New("host missing"));
  if (auto parts = SplitURL(host); !parts) return Fail(parts.error());
  if (role.empty()) return Fail(errors::New("role missing (one of: tasks, services, nodes)"));
  // The refresh callback relies on this check: it tests for "services" and "tasks" and treats
  // whatever remains as "nodes".
  if (role != "services" && role != "nodes" && role != "tasks") {
    return Fail(errors::Errorf("invalid role {}, expected tasks, services, or nodes", role));
  }
  if (auto ok = ValidateRefreshInterval("dockerswarm_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

// Targets come from virtual IPs, so a service without one gives none. Two virtual IPs and two TCP
// ports make four targets, as the port list belongs to the endpoint and is repeated for each
// address.
Result<TargetGroup> SwarmServicesGroup(int port, std::string_view services_body, std::string_view networks_body) {
  auto networks = DockerNetworkLabels(networks_body, kNetwork);
  if (!networks) return Fail(errors::WithMessage(networks.error(), "error while computing swarm network labels"));
  auto services = ParseArray(services_body, "error while listing swarm services");
  if (!services) return Fail(services.error());
  TargetGroup group;
  group.source = "DockerSwarm";
  try {
    for (const auto& s : *services) {
      json::ExpectObject(s, "service");
      const LabelMap common = ServiceLabels(s, true);
      const Json& endpoint = json::Object(s, "Endpoint");
      for (const auto& vip : json::Array(endpoint, "VirtualIPs")) {
        json::ExpectObject(vip, "virtual IP");
        auto ip = CIDRAddress(json::String(vip, "Addr"));
        if (!ip) return Fail(ip.error());
        LabelMap base = common;
        // A network missing from the list costs the target its network labels, not its place in
        // the group.
        if (auto it = networks->find(json::String(vip, "NetworkID")); it != networks->end()) Merge(base, it->second);
        AddNetworkTargets(group, base, *ip, json::Array(endpoint, "Ports"), port, [](LabelMap& ls, const Json& p) {
          ls[kService + "endpoint_port_name"] = json::String(p, "Name");
          ls[kService + "endpoint_port_publish_mode"] = json::String(p, "PublishMode");
        });
      }
    }
  } catch (const json::DecodeError& e) {
    return Fail(errors::Errorf("error while listing swarm services: {}", e.what()));
  }
  return group;
}

// Services and nodes are indexed by ID first, then each task is joined to them. A task gives
// targets from two places: ports published on its node, and its addresses on attached networks.
// With one TCP port published on the node, and one attachment with two addresses for a service
// with one TCP port, that makes 1 + 2 = 3 targets.
Result<TargetGroup> SwarmTasksGroup(int port, std::string_view tasks_body, std::string_view services_body,
                                    std::string_view nodes_body, std::string_view networks_body) {
  auto tasks = ParseArray(tasks_body, "error while listing swarm services");
  if (!tasks) return Fail(tasks.error());
  std::map<std::string, LabelMap> service_labels;
  // Holds pointers, not copies, so the parsed services document must stay alive and unchanged
  // until the last task is done.
  std::map<std::string, const Json*> service_ports;
  auto services = ParseArray(services_body, "error while computing services labels and ports");
  if (!services) return Fail(services.error());
  std::map<std::string, LabelMap> node_labels;
  auto nodes = ParseArray(nodes_body, "error while computing nodes labels and ports");
  if (!nodes) return Fail(nodes.error());
  auto networks = DockerNetworkLabels(networks_body, kNetwork);
  if (!networks) return Fail(errors::WithMessage(networks.error(), "error while computing swarm network labels"));
  TargetGroup group;
  group.source = "DockerSwarm";
  try {
    for (const auto& s : *services) {
      json::ExpectObject(s, "service");
      const std::string id = json::String(s, "ID");
      service_labels[id] = ServiceLabels(s, false);
      service_ports[id] = &json::Array(json::Object(s, "Endpoint"), "Ports");
    }
    for (const auto& n : *nodes) {
      json::ExpectObject(n, "node");
      node_labels[json::String(n, "ID")] = NodeLabels(n, false);
    }
    // Used for a task whose service is not in the list; its network addresses then get targets on
    // the fallback port.
    static const Json kNoPorts = Json::array();
    for (const auto& t : *tasks) {
      json::ExpectObject(t, "task");
      const Json& status = json::Object(t, "Status");
      LabelMap common;
      common[kTask + "id"] = json::String(t, "ID");
      common[kTask + "desired_state"] = json::String(t, "DesiredState");
      common[kTask + "state"] = json::String(status, "State");
      common[kTask + "slot"] = std::to_string(json::Int(t, "Slot"));
      // A task without a ContainerStatus gets no container_id label.
      if (const Json* cs = json::Field(status, "ContainerStatus"); cs != nullptr) {
        common[kTask + "container_id"] = json::String(*cs, "ContainerID");
      }
      const Json& container_spec = json::Object(json::Object(t, "Spec"), "ContainerSpec");
      for (const auto& [k, v] : json::StringMap(container_spec, "Labels")) {
        common["__meta_dockerswarm_container_label_" + SanitizeLabelName(k)] = v;
      }
      const std::string service_id = json::String(t, "ServiceID");
      if (auto it = service_labels.find(service_id); it != service_labels.end()) Merge(common, it->second);
      // This merge has to come before the node address is read from `common` below.
      if (auto it = node_labels.find(json::String(t, "NodeID")); it != node_labels.end()) Merge(common, it->second);
      const std::string node_address = common.contains(kNode + "address") ? common[kNode + "address"] : "";
      // These ports are open on the node itself, hence the node's address and no network labels.
      // There is no fallback port here: a task without such TCP ports adds nothing in this loop.
      for (const auto& p : json::Array(json::Object(status, "PortStatus"), "Ports")) {
        if (!TCP(p)) continue;
        LabelMap ls = common;
        ls[kTask + "port_publish_mode"] = json::String(p, "PublishMode");
        Add(group, std::move(ls), JoinHostPort(node_address, json::Int(p, "PublishedPort")));
      }
      auto ports_it = service_ports.find(service_id);
      const Json& ports = ports_it == service_ports.end() ? kNoPorts : *ports_it->second;
      for (const auto& attachment : json::Array(t, "NetworksAttachments")) {
        json::ExpectObject(attachment, "network attachment");
        const std::string network_id = json::String(json::Object(attachment, "Network"), "ID");
        for (const auto& address : json::Strings(attachment, "Addresses")) {
          auto ip = CIDRAddress(address);
          if (!ip) return Fail(ip.error());
          // Starts again from `common` for each address, so labels of one network never reach a
          // target on another.
          LabelMap base = common;
          if (auto it = networks->find(network_id); it != networks->end()) Merge(base, it->second);
          AddNetworkTargets(group, base, *ip, ports, port, [](LabelMap& ls, const Json& p) {
            // The same label as for node ports, but read from the service's port entry instead of
            // the task's own status.
            ls[kTask + "port_publish_mode"] = json::String(p, "PublishMode");
          });
        }
      }
    }
  } catch (const json::DecodeError& e) {
    return Fail(errors::Errorf("error while listing swarm services: {}", e.what()));
  }
  return group;
}

// One target per node, on the configured port; a node's body offers no port to use instead.
Result<TargetGroup> SwarmNodesGroup(int port, std::string_view nodes_body) {
  auto nodes = ParseArray(nodes_body, "error while listing swarm nodes");
  if (!nodes) return Fail(nodes.error());
  TargetGroup group;
  group.source = "DockerSwarm";
  try {
    for (const auto& n : *nodes) {
      json::ExpectObject(n, "node");
      LabelMap ls = NodeLabels(n, true);
      // Copied out first, because `ls` is moved from in the next statement.
      const std::string address = ls[kNode + "address"];
      Add(group, std::move(ls), JoinHostPort(address, port));
    }
  } catch (const json::DecodeError& e) {
    return Fail(errors::Errorf("error while computing nodes labels and ports: {}", e.what()));
  }
  return group;
}

Result<std::unique_ptr<Discoverer>> DockerSwarmSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  // The refresh interval doubles as the client's timeout.
  auto api = DockerAPI::New(host, http_client_config, options, refresh_interval.get());
  if (!api) return Fail(errors::WithMessage(api.error(), "error setting up docker swarm client"));
  std::shared_ptr<DockerAPI> docker = std::move(*api);
  const std::string filters = DockerFiltersQuery(this->filters);
  RefreshOptions refresh;
  refresh.mechanism = "dockerswarm";
  refresh.interval = refresh_interval.get();
  // Everything is captured by value, so the callback does not depend on this config staying alive.
  // The shared pointer keeps one client, and the API version it negotiated, across refreshes.
  refresh.refresh = [docker, filters, role = role,
                     port = port](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    Result<TargetGroup> group;
    if (role == "services") {
      auto services = docker->Get(ctx, "/services", filters);
      if (!services) return Fail(errors::WithMessage(services.error(), "error while listing swarm services"));
      // Filters go only to the list that the role is about. Lists fetched for joining are asked
      // for whole, as a filter meant for services could hide networks that their labels need.
      auto networks = docker->Get(ctx, "/networks");
      if (!networks) return Fail(errors::WithMessage(networks.error(), "error while computing swarm network labels"));
      group = SwarmServicesGroup(port, *services, *networks);
    } else if (role == "tasks") {
      auto tasks = docker->Get(ctx, "/tasks", filters);
      if (!tasks) return Fail(errors::WithMessage(tasks.error(), "error while listing swarm services"));
      // Three more lists are needed for the joins, and failing to fetch one of them fails the
      // refresh, so no targets are published with part of their labels.
      auto services = docker->Get(ctx, "/services");
      if (!services) {
        return Fail(errors::WithMessage(services.error(), "error while computing services labels and ports"));
      }
      auto nodes = docker->Get(ctx, "/nodes");
      if (!nodes) return Fail(errors::WithMessage(nodes.error(), "error while computing nodes labels and ports"));
      auto networks = docker->Get(ctx, "/networks");
      if (!networks) return Fail(errors::WithMessage(networks.error(), "error while computing swarm network labels"));
      group = SwarmTasksGroup(port, *tasks, *services, *nodes, *networks);
    } else {
      auto nodes = docker->Get(ctx, "/nodes", filters);
      if (!nodes) return Fail(errors::WithMessage(nodes.error(), "error while listing swarm nodes"));
      group = SwarmNodesGroup(port, *nodes);
    }
    return OneGroup(std::move(group));
  };
  return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(refresh)));
}

}  // namespace quorv::discovery::prometheus::sd
