// The target groups of each Kubernetes role, built from the decoded objects the informers keep.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "discovery/prometheus/sd/kubernetes.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using nlohmann::json;

// Turns one decoded Kubernetes object into a target group: a source string that identifies the
// object, labels shared by the group, and one label map per target. JSON is read through Str, At
// and Array, which answer a missing or mistyped field with an empty value, so an incomplete object
// yields empty labels or no loop iterations rather than an exception. Labels collect in ordered
// maps that can still be overwritten, and Group freezes them at the end. The endpoints and
// endpoint slice builders share EndpointTargets, which takes each address through Add and must see
// them all before Finish. Related objects come from lookups as borrowed pointers, so they have to
// stay valid until the group is built.
constexpr std::string_view kPrefix = "__meta_kubernetes_";

// Label sets are built as ordered maps of owned strings, then frozen.
using LabelMap = std::map<std::string, std::string>;

// Walking the map yields each name once and in sorted order, whatever order the labels were set
// in.
labels::Labels Freeze(const LabelMap& m) {
  std::vector<labels::Label> ls;
  ls.reserve(m.size());
  for (const auto& [k, v] : m) ls.push_back({k, v});
  return labels::Labels::New(ls);
}

std::string Meta(std::string_view name) { return std::string(kPrefix) + std::string(name); }

// The string at obj[a][b]..., or empty.
std::string Str(const json& obj, std::initializer_list<std::string_view> path) {
  // The walk moves a pointer down the document without copying; a missing key or a non-object on
  // the way ends it with an empty string.
  const json* cur = &obj;
  for (auto key : path) {
    if (!cur->is_object()) return {};
    auto it = cur->find(key);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  if (cur->is_string()) return cur->get<std::string>();
  // Integers become decimal text, so a port of 8080 and a port given as the string "8080" compare
  // equal later on. Null, objects, arrays and fractional numbers fall through to the empty string.
  if (cur->is_number_integer()) return std::to_string(cur->get<int64_t>());
  if (cur->is_boolean()) return cur->get<bool>() ? "true" : "false";
  return {};
}

// The result refers either into obj or to a shared static null, so it must not outlive obj. Since
// null is not an object, calls nest without checks: At(At(obj, "metadata"), "labels") is null when
// either level is absent.
const json& At(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// A missing or non-array value gives a shared empty array, which lets callers put the result
// straight into a range-for.
const json& Array(const json& obj, std::string_view key) {
  static const json kEmpty = json::array();
  const json& v = At(obj, key);
  return v.is_array() ? v : kEmpty;
}

// Each entry yields two labels, the value and a "true" marker under present_prefix. The marker
// tells a key with an empty value from a key that is absent. If two keys sanitize to the same
// name, the one visited later overwrites the earlier.
void AddMap(LabelMap& m, const json& obj, std::string_view key, const std::string& name_prefix,
            const std::string& present_prefix) {
  const json& v = At(At(obj, "metadata"), key);
  if (!v.is_object()) return;
  for (const auto& [k, val] : v.items()) {
    const std::string n = SanitizeLabelName(k);
    m[name_prefix + n] = val.is_string() ? val.get<std::string>() : std::string();
    m[present_prefix + n] = "true";
  }
}

// The name, labels and annotations of an object of kind (node, pod, ...).
void AddObjectMeta(LabelMap& m, const json& obj, std::string_view kind) {
  const std::string k(kind);
  m[Meta(k + "_name")] = Str(obj, {"metadata", "name"});
  AddMap(m, obj, "labels", Meta(k + "_label_"), Meta(k + "_labelpresent_"));
  AddMap(m, obj, "annotations", Meta(k + "_annotation_"), Meta(k + "_annotationpresent_"));
}

std::string Namespace(const json& obj) { return Str(obj, {"metadata", "namespace"}); }
std::string Name(const json& obj) { return Str(obj, {"metadata", "name"}); }

// "__meta_kubernetes_namespace", and the namespace's labels and annotations when attached and known.
void AddNamespace(LabelMap& m, const std::string& ns, const KubeAttached& attached) {
  m[Meta("namespace")] = ns;
  // An unset lookup means namespace metadata was not asked for. Calling an empty std::function
  // throws, hence the test before the call.
  if (!attached.namespaces) return;
  const json* obj = attached.namespaces(ns);
  if (obj == nullptr) return;
  AddMap(m, *obj, "labels", Meta("namespace_label_"), Meta("namespace_labelpresent_"));
  AddMap(m, *obj, "annotations", Meta("namespace_annotation_"), Meta("namespace_annotationpresent_"));
}

// The owner reference that is the object's controller, or null.
const json* Controller(const json& obj) {
  const json& refs = At(obj, "metadata");
  if (!refs.is_object()) return nullptr;
  auto it = refs.find("ownerReferences");
  if (it == refs.end() || !it->is_array()) return nullptr;
  for (const auto& ref : *it) {
    // An object may list several owners; only a reference whose "controller" is the boolean true
    // counts, and the first such one is taken. The returned pointer refers into obj.
    if (At(ref, "controller").is_boolean() && At(ref, "controller").get<bool>()) return &ref;
  }
  return nullptr;
}

// The name of the controller of kind of the object looked up by "ns/name", or empty.
std::string OwnerOf(const KubeLookup& lookup, const std::string& ns, const std::string& name, std::string_view kind) {
  // Goes one level up the ownership chain: for a pod run by ReplicaSet "web-5d9" in "default",
  // this looks up "default/web-5d9" and returns "web" if that ReplicaSet's controller is
  // Deployment "web". The owner is searched for in the namespace of the object it owns. The lookup
  // must be set; callers test it first.
  const json* obj = lookup(ns + "/" + name);
  if (obj == nullptr) return {};
  const json* ctrl = Controller(*obj);
  if (ctrl == nullptr || Str(*ctrl, {"kind"}) != kind) return {};
  return Str(*ctrl, {"name"});
}

std::string Lower(std::string s) {
  // The cast to unsigned char is required because std::tolower is undefined for negative char
  // values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TargetGroup Group(std::string source, const LabelMap& group_labels, const std::vector<LabelMap>& targets) {
  TargetGroup g;
  g.source = std::move(source);
  g.labels = Freeze(group_labels);
  g.targets.reserve(targets.size());
  for (const auto& t : targets) g.targets.push_back(Freeze(t));
  return g;
}

// The group labels of the pod role (namespace included), and what is attached: the node's metadata, the
// deployment, job and cron job the pod belongs to.
LabelMap PodLabels(const json& pod, const KubeAttached& attached) {
  LabelMap m;
  const std::string ns = Namespace(pod);
  AddNamespace(m, ns, attached);
  AddObjectMeta(m, pod, "pod");
  m[Meta("pod_ip")] = Str(pod, {"status", "podIP"});
  // Stays "unknown" when no Ready condition is listed; otherwise the API's "True" or "False" is
  // lowercased to "true" or "false".
  std::string ready = "unknown";
  for (const auto& c : Array(At(pod, "status"), "conditions")) {
    if (Str(c, {"type"}) == "Ready") ready = Lower(Str(c, {"status"}));
  }
  m[Meta("pod_ready")] = ready;
  m[Meta("pod_phase")] = Str(pod, {"status", "phase"});
  m[Meta("pod_node_name")] = Str(pod, {"spec", "nodeName"});
  m[Meta("pod_host_ip")] = Str(pod, {"status", "hostIP"});
  m[Meta("pod_uid")] = Str(pod, {"metadata", "uid"});
  if (const json* ctrl = Controller(pod)) {
    const std::string kind = Str(*ctrl, {"kind"}), name = Str(*ctrl, {"name"});
    m[Meta("pod_controller_kind")] = kind;
    m[Meta("pod_controller_name")] = name;
    // A pod names only its direct controller, so the deployment is found through the ReplicaSet.
    // The label is left out when the ReplicaSet is not known or is not controlled by a Deployment.
    if (kind == "ReplicaSet" && attached.replica_sets) {
      if (auto d = OwnerOf(attached.replica_sets, ns, name, "Deployment"); !d.empty())
        m[Meta("pod_deployment_name")] = d;
    }
    if (kind == "Job") {
      // The job's name is already in the pod's owner reference and needs no lookup, whereas the
      // cron job is known only from the Job object itself. The two labels are therefore switched
      // on independently.
      if (attached.job) m[Meta("pod_job_name")] = name;
      if (attached.jobs) {
        if (auto cj = OwnerOf(attached.jobs, ns, name, "CronJob"); !cj.empty()) m[Meta("pod_cronjob_name")] = cj;
      }
    }
  }
  if (attached.nodes) {
    // The node's name, labels and annotations go under the "node_" prefix, so they sit beside the
    // pod's own without replacing them.
    if (const json* node = attached.nodes(Str(pod, {"spec", "nodeName"}))) AddObjectMeta(m, *node, "node");
  }
  return m;
}

std::string ContainerID(const json& pod, const std::string& container, bool init) {
  // Kubernetes reports init containers in a separate status list, so the flag has to match the
  // list the container was declared in. A container with no status entry yet gets an empty ID.
  for (const auto& s : Array(At(pod, "status"), init ? "initContainerStatuses" : "containerStatuses")) {
    if (Str(s, {"name"}) == container) return Str(s, {"containerID"});
  }
  return {};
}

void AddContainer(LabelMap& t, const json& c, bool init) {
  t[Meta("pod_container_name")] = Str(c, {"name"});
  t[Meta("pod_container_image")] = Str(c, {"image"});
  t[Meta("pod_container_init")] = init ? "true" : "false";
}

void AddContainerPort(LabelMap& t, const json& port) {
  t[Meta("pod_container_port_name")] = Str(port, {"name"});
  t[Meta("pod_container_port_number")] = Str(port, {"containerPort"});
  std::string proto = Str(port, {"protocol"});
  // Kubernetes treats an omitted protocol as TCP, and the label states that default explicitly.
  t[Meta("pod_container_port_protocol")] = proto.empty() ? "TCP" : proto;
}

// Applies the TCP default so that a port that omits its protocol equals one that spells it out
// when endpoint ports are matched with container ports.
std::string Protocol(const json& port) {
  std::string p = Str(port, {"protocol"});
  return p.empty() ? "TCP" : p;
}

// Every container, then every init container, with whether it is one of the latter.
template <class F>
void ForEachContainer(const json& pod, F&& f) {
  for (const auto& c : Array(At(pod, "spec"), "containers")) f(c, false);
  for (const auto& c : Array(At(pod, "spec"), "initContainers")) f(c, true);
}

// The labels of the service an endpoints object or slice belongs to.
void AddServiceLabels(LabelMap& m, const json* service) {
  // Null means the service is not known; the group then simply has no service labels.
  if (service == nullptr) return;
  AddObjectMeta(m, *service, "service");
}

// The shared part of the endpoints and endpoint-slice roles: per address a target, pod-backed ones with the pod's
// labels and its matching container port; then the other declared ports of every pod seen.
class EndpointTargets {
 public:
  // Both arguments are kept by reference and must outlive this object. The pods lookup must be
  // set, because Add calls it for each address that refers to a pod.
  EndpointTargets(const KubeLookup& pods, const KubeAttached& attached) : pods_(pods), attached_(attached) {}

  // target: the address's own labels; port and protocol: the endpoint port it was found at.
  void Add(LabelMap target, const json& ref, const std::string& ns, const std::string& port,
           const std::string& protocol) {
    const json* pod = nullptr;
    // A reference without a namespace is resolved in that of the endpoints object: name "web-1"
    // with ns "default" gives "default/web-1". Other kinds of target, and a null ref, skip the
    // lookup.
    if (Str(ref, {"kind"}) == "Pod")
      pod = pods_(Str(ref, {"namespace"}).empty() ? ns + "/" + Str(ref, {"name"})
                                                  : Str(ref, {"namespace"}) + "/" + Str(ref, {"name"}));
    // Addresses without a known pod still become targets, carrying just the labels the caller set.
    if (pod == nullptr) {
      targets_.push_back(std::move(target));
      return;
    }
    const std::string key = Namespace(*pod) + "/" + Name(*pod);
    // A pod turns up once per endpoint port and address, but is recorded once so that Finish does
    // not repeat its remaining ports. order_ keeps the order of first appearance, which the sorted
    // map would lose.
    if (!seen_.count(key)) {
      seen_[key] = pod;
      order_.push_back(key);
    }
    // emplace leaves existing labels alone, so what the caller set for the address wins over a pod
    // label of the same name.
    for (const auto& [k, v] : PodLabels(*pod, attached_)) target.emplace(k, v);
    ForEachContainer(*pod, [&](const json& c, bool init) {
      for (const auto& p : Array(c, "ports")) {
        // Number and protocol must both match: port 53 over UDP does not match a container's 53
        // over TCP. If several declarations match, the container labels come from the last one
        // visited, and init containers are visited after the regular ones.
        if (Str(p, {"containerPort"}) == port && Protocol(p) == protocol) {
          AddContainer(target, c, init);
          AddContainerPort(target, p);
          // Marks this container port as covered, for example "default/web-1/app/8080/TCP". Finish
          // builds the same key, so the two formats must change together.
          used_.insert(key + "/" + Str(c, {"name"}) + "/" + port + "/" + protocol);
        }
      }
    });
    targets_.push_back(std::move(target));
  }

  // Adds the ports that the pods declare but no endpoint covered. If an endpoint exposes 8080 of a
  // pod whose container also declares 9090, Add made the target for 8080 and this makes one for
  // 9090, with pod and container labels but no endpoint labels. Call it once, after the last Add:
  // an earlier call could repeat a port that a later Add covers, and the collected targets are
  // moved out.
  std::vector<LabelMap> Finish() {
    for (const auto& key : order_) {
      const json& pod = *seen_[key];
      const std::string ip = Str(pod, {"status", "podIP"});
      ForEachContainer(pod, [&](const json& c, bool init) {
        for (const auto& p : Array(c, "ports")) {
          const std::string port = Str(p, {"containerPort"});
          if (used_.count(key + "/" + Str(c, {"name"}) + "/" + port + "/" + Protocol(p))) continue;
          LabelMap t = PodLabels(pod, attached_);
          t["__address__"] = JoinHostPort(ip, port);
          AddContainer(t, c, init);
          AddContainerPort(t, p);
          targets_.push_back(std::move(t));
        }
      });
    }
    return std::move(targets_);
  }

 private:
  const KubeLookup& pods_;
  const KubeAttached& attached_;
  std::vector<LabelMap> targets_;
  // Borrowed pointers to the pods the lookup returned, keyed by "namespace/name"; they are
  // dereferenced in Finish.
  std::map<std::string, const json*> seen_;
  std::vector<std::string> order_;
  std::set<std::string> used_;
};

}  // namespace

TargetGroup KubernetesPodGroup(const json& pod, const KubeAttached& attached) {
  const std::string source = "pod/" + Namespace(pod) + "/" + Name(pod);
  const std::string ip = Str(pod, {"status", "podIP"});
  // A pod that has no IP yet cannot be scraped. The group still carries its source, but neither
  // targets nor labels.
  if (ip.empty()) return TargetGroup{.targets = {}, .labels = {}, .source = source};
  std::vector<LabelMap> targets;
  ForEachContainer(pod, [&](const json& c, bool init) {
    LabelMap base;
    AddContainer(base, c, init);
    base[Meta("pod_container_id")] = ContainerID(pod, Str(c, {"name"}), init);
    const json& ports = Array(c, "ports");
    // A container that declares no ports still gives one target, whose address is the bare pod IP
    // and which has no port labels.
    if (ports.empty()) {
      base["__address__"] = ip;
      targets.push_back(std::move(base));
      return;
    }
    for (const auto& p : ports) {
      // Each port starts from a copy of the container's labels, so a container with ports 8080 and
      // 9090 gives two targets that differ only in address and port labels.
      LabelMap t = base;
      t["__address__"] = JoinHostPort(ip, Str(p, {"containerPort"}));
      AddContainerPort(t, p);
      targets.push_back(std::move(t));
    }
  });
  return Group(source, PodLabels(pod, attached), targets);
}

TargetGroup KubernetesNodeGroup(const json& node) {
  LabelMap m;
  AddObjectMeta(m, node, "node");
  m[Meta("node_provider_id")] = Str(node, {"spec", "providerID"});
  for (const auto& c : Array(At(node, "status"), "conditions")) {
    const std::string type = Str(c, {"type"});
    // A condition without a type would produce a label name with nothing after the prefix.
    if (type.empty()) continue;
    std::string status = Lower(Str(c, {"status"}));
    // Restricts the value to three possibilities; a missing or unexpected status reads as
    // "unknown".
    if (status != "true" && status != "false") status = "unknown";
    m[Meta("node_condition_" + SanitizeLabelName(Lower(type)))] = status;
  }
  const std::string source = "node/" + Name(node);
  std::map<std::string, std::string> first;
  // emplace keeps the first address of each type and ignores later ones, both for choosing the
  // scrape address and for the address labels below.
  for (const auto& a : Array(At(node, "status"), "addresses")) first.emplace(Str(a, {"type"}), Str(a, {"address"}));
  std::string address;
  // The order of this list is the preference: a node with a Hostname and an ExternalIP is scraped
  // at its ExternalIP. An address type that is present but empty is passed over.
  for (const char* type : {"InternalIP", "InternalDNS", "ExternalIP", "ExternalDNS", "LegacyHostIP", "Hostname"}) {
    if (auto it = first.find(type); it != first.end() && address.empty()) address = it->second;
  }
  // The group keeps its source and node labels even though there is nothing to scrape.
  if (address.empty()) return Group(source, m, {});
  LabelMap t;
  // The port is the one the kubelet reports in the node's status.
  t["__address__"] = JoinHostPort(address, Str(node, {"status", "daemonEndpoints", "kubeletEndpoint", "Port"}));
  t["instance"] = Name(node);
  for (const auto& [type, addr] : first) t[Meta("node_address_" + type)] = addr;
  return Group(source, m, {t});
}

TargetGroup KubernetesServiceGroup(const json& svc, const KubeAttached& attached) {
  LabelMap m;
  AddNamespace(m, Namespace(svc), attached);
  AddObjectMeta(m, svc, "service");
  const std::string type = Str(svc, {"spec", "type"});
  std::vector<LabelMap> targets;
  for (const auto& p : Array(At(svc, "spec"), "ports")) {
    LabelMap t;
    // The address is the service's cluster DNS name, so service "web" in "default" with port 80 is
    // reached at "web.default.svc:80". There is one target per service port, not one per pod
    // behind it.
    t["__address__"] = JoinHostPort(Name(svc) + "." + Namespace(svc) + ".svc", Str(p, {"port"}));
    t[Meta("service_port_name")] = Str(p, {"name"});
    t[Meta("service_port_number")] = Str(p, {"port"});
    t[Meta("service_port_protocol")] = Protocol(p);
    t[Meta("service_type")] = type;
    // An ExternalName service is a DNS alias without a cluster IP, so it gets the external name
    // instead.
    if (type == "ExternalName") {
      t[Meta("service_external_name")] = Str(svc, {"spec", "externalName"});
    } else {
      t[Meta("service_cluster_ip")] = Str(svc, {"spec", "clusterIP"});
    }
    if (type == "LoadBalancer") t[Meta("service_loadbalancer_ip")] = Str(svc, {"spec", "loadBalancerIP"});
    targets.push_back(std::move(t));
  }
  return Group("svc/" + Namespace(svc) + "/" + Name(svc), m, targets);
}

TargetGroup KubernetesIngressGroup(const json& ing, const KubeAttached& attached) {
  LabelMap m;
  AddNamespace(m, Namespace(ing), attached);
  AddObjectMeta(m, ing, "ingress");
  if (auto cls = Str(ing, {"spec", "ingressClassName"}); !cls.empty()) m[Meta("ingress_class_name")] = cls;
  std::vector<std::string> tls_hosts;
  for (const auto& t : Array(At(ing, "spec"), "tls")) {
    for (const auto& h : Array(t, "hosts")) {
      if (h.is_string()) tls_hosts.push_back(h.get<std::string>());
    }
  }
  // A wildcard covers exactly one leading label. For "*.example.com", host "a.example.com" leaves
  // ".example.com" after its first label and matches, while "a.b.example.com" leaves
  // ".b.example.com" and does not; nor does "example.com", which leaves ".com".
  auto matches = [](const std::string& pattern, const std::string& host) {
    if (pattern == host) return true;
    if (!pattern.starts_with("*.")) return false;
    auto dot = host.find('.');
    return dot != std::string::npos && host.substr(dot) == pattern.substr(1);
  };
  std::vector<LabelMap> targets;
  for (const auto& rule : Array(At(ing, "spec"), "rules")) {
    const std::string host = Str(rule, {"host"});
    // The scheme is decided per rule: one matching TLS host makes all paths of that rule https,
    // while other rules of the same ingress may stay http.
    std::string scheme = "http";
    for (const auto& p : tls_hosts) {
      if (matches(p, host)) scheme = "https";
    }
    std::vector<std::string> paths;
    for (const auto& p : Array(At(rule, "http"), "paths")) {
      std::string path = Str(p, {"path"});
      paths.push_back(path.empty() ? "/" : path);
    }
    // A rule without paths still gives one target, at the root path.
    if (paths.empty()) paths.push_back("/");
    for (const auto& path : paths) {
      LabelMap t;
      t["__address__"] = host;
      t[Meta("ingress_host")] = host;
      t[Meta("ingress_path")] = path;
      t[Meta("ingress_scheme")] = scheme;
      targets.push_back(std::move(t));
    }
  }
  return Group("ingress/" + Namespace(ing) + "/" + Name(ing), m, targets);
}

TargetGroup KubernetesEndpointsGroup(const json& ep, const KubeLookup& services, const KubeLookup& pods,
                                     const KubeAttached& attached) {
  const std::string ns = Namespace(ep);
  LabelMap m;
  AddNamespace(m, ns, attached);
  AddObjectMeta(m, ep, "endpoints");
  // Kubernetes gives an endpoints object the name of its service, so the same key finds both.
  // Unlike the attached lookups, services is called without a test and must be set.
  AddServiceLabels(m, services(ns + "/" + Name(ep)));
  EndpointTargets out(pods, attached);
  for (const auto& subset : Array(ep, "subsets")) {
    for (const auto& port : Array(subset, "ports")) {
      const std::string number = Str(port, {"port"});
      // The API keeps ready and unready addresses in separate lists. Both become targets, told
      // apart by the endpoint_ready label.
      for (const auto& [key, ready] : {std::pair{"addresses", "true"}, std::pair{"notReadyAddresses", "false"}}) {
        for (const auto& addr : Array(subset, key)) {
          LabelMap t;
          t["__address__"] = JoinHostPort(Str(addr, {"ip"}), number);
          t[Meta("endpoint_port_name")] = Str(port, {"name"});
          t[Meta("endpoint_port_protocol")] = Protocol(port);
          t[Meta("endpoint_ready")] = ready;
          // Without a targetRef this is null, which Add treats as an address with no pod behind
          // it.
          const json& ref = At(addr, "targetRef");
          if (ref.is_object()) {
            t[Meta("endpoint_address_target_kind")] = Str(ref, {"kind"});
            t[Meta("endpoint_address_target_name")] = Str(ref, {"name"});
          }
          if (auto n = Str(addr, {"nodeName"}); !n.empty()) t[Meta("endpoint_node_name")] = n;
          if (auto h = Str(addr, {"hostname"}); !h.empty()) t[Meta("endpoint_hostname")] = h;
          // The port and protocol passed here are what Add compares with the pod's container
          // ports, so the protocol needs the same TCP default as on the container side.
          out.Add(std::move(t), ref, ns, number, Protocol(port));
        }
      }
    }
  }
  // The group labels in m are complete by now; Finish supplies the address targets first, then the
  // uncovered container ports.
  return Group("endpoints/" + ns + "/" + Name(ep), m, out.Finish());
}

TargetGroup KubernetesEndpointSliceGroup(const json& slice, const KubeLookup& services, const KubeLookup& pods,
                                         const KubeAttached& attached) {
  const std::string ns = Namespace(slice);
  LabelMap m;
  AddNamespace(m, ns, attached);
  AddObjectMeta(m, slice, "endpointslice");
  m[Meta("endpointslice_address_type")] = Str(slice, {"addressType"});
  // A slice's own name is not that of its service, and one service may have several slices, so the
  // link goes through this label. Without it the lookup is skipped.
  if (auto svc = Str(slice, {"metadata", "labels", "kubernetes.io/service-name"}); !svc.empty()) {
    AddServiceLabels(m, services(ns + "/" + svc));
  }
  EndpointTargets out(pods, attached);
  for (const auto& ep : Array(slice, "endpoints")) {
    for (const auto& port : Array(slice, "ports")) {
      const std::string number = Str(port, {"port"});
      for (const auto& addr : Array(ep, "addresses")) {
        if (!addr.is_string()) continue;
        LabelMap t;
        // A slice port may come without a number; the address then stands alone and the port label
        // is left out.
        t["__address__"] = number.empty() ? addr.get<std::string>() : JoinHostPort(addr.get<std::string>(), number);
        if (!number.empty()) t[Meta("endpointslice_port")] = number;
        // Testing the type rather than for an empty string keeps a field that is present but empty
        // apart from one that is absent; only the latter leaves its label unset.
        if (At(port, "name").is_string()) t[Meta("endpointslice_port_name")] = Str(port, {"name"});
        if (At(port, "protocol").is_string()) t[Meta("endpointslice_port_protocol")] = Str(port, {"protocol"});
        if (At(port, "appProtocol").is_string()) {
          t[Meta("endpointslice_port_app_protocol")] = Str(port, {"appProtocol"});
        }
        const json& cond = At(ep, "conditions");
        for (const char* c : {"ready", "serving", "terminating"}) {
          // Conditions are optional in the API. An absent one sets no label, so "not reported" is
          // not confused with "false".
          if (At(cond, c).is_boolean()) {
            t[Meta(std::string("endpointslice_endpoint_conditions_") + c)] = At(cond, c).get<bool>() ? "true" : "false";
          }
        }
        if (At(ep, "hostname").is_string()) t[Meta("endpointslice_endpoint_hostname")] = Str(ep, {"hostname"});
        if (At(ep, "nodeName").is_string()) t[Meta("endpointslice_endpoint_node_name")] = Str(ep, {"nodeName"});
        if (At(ep, "zone").is_string()) t[Meta("endpointslice_endpoint_zone")] = Str(ep, {"zone"});
        const json& ref = At(ep, "targetRef");
        if (ref.is_object()) {
          t[Meta("endpointslice_address_target_kind")] = Str(ref, {"kind"});
          t[Meta("endpointslice_address_target_name")] = Str(ref, {"name"});
        }
        const json& topology = At(ep, "deprecatedTopology");
        if (topology.is_object()) {
          for (const auto& [k, v] : topology.items()) {
            const std::string n = SanitizeLabelName(k);
            t[Meta("endpointslice_endpoint_topology_" + n)] = v.is_string() ? v.get<std::string>() : std::string();
            t[Meta("endpointslice_endpoint_topology_present_" + n)] = "true";
          }
        }
        // The default applies to matching only: the protocol label above appears just when the
        // slice states a protocol, while Add always receives one.
        std::string proto = Str(port, {"protocol"});
        out.Add(std::move(t), ref, ns, number, proto.empty() ? "TCP" : proto);
      }
    }
  }
  return Group("endpointslice/" + ns + "/" + Name(slice), m, out.Finish());
}

}  // namespace quorv::discovery::prometheus::sd
