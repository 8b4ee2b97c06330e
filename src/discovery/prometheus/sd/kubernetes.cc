#include "discovery/prometheus/sd/kubernetes.h"

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/strconv/quote.h"
#include "core/config/kube_selector.h"
#include "core/kube/clientset.h"
#include "core/kube/informer.h"
#include "core/kube/rest_config.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using nlohmann::json;

constexpr const char* kRoles[] = {"pod", "service", "endpoints", "endpointslice", "node", "ingress"};

// The roles whose selectors each role accepts, in Prometheus's order.
const std::map<std::string, std::vector<std::string>>& AllowedSelectors() {
  static const std::map<std::string, std::vector<std::string>> allowed = {
      {"endpoints", {"pod", "service", "endpoints"}},
      {"endpointslice", {"pod", "service", "endpointslice"}},
      {"ingress", {"ingress"}},
      {"node", {"node"}},
      {"pod", {"pod"}},
      {"service", {"service"}},
  };
  return allowed;
}

Result<void> CheckRole(const std::string& role) {
  if (role.empty()) return {};
  if (std::find(std::begin(kRoles), std::end(kRoles), role) == std::end(kRoles)) {
    return Fail(errors::Errorf("unknown Kubernetes SD role {}", strconv::Quote(role)));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("open {}: no such file or it cannot be read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

kube::Resource Endpoints() { return {"/api/v1", "endpoints", true}; }
kube::Resource Ingresses() { return {"/apis/networking.k8s.io/v1", "ingresses", true}; }

// The API server as configured: in cluster, from a kubeconfig, or at api_server with the entry's HTTP settings.
Result<kube::RestConfig> RestConfigOf(const KubernetesSDConfig& c, const std::string& user_agent) {
  kube::RestConfig rc;
  if (!c.kubeconfig_file.empty()) {
    auto text = ReadFile(c.kubeconfig_file);
    if (!text) return Fail(text.error());
    const auto slash = c.kubeconfig_file.rfind('/');
    auto parsed = kube::ParseKubeConfig(*text, slash == std::string::npos ? "." : c.kubeconfig_file.substr(0, slash));
    if (!parsed) return Fail(parsed.error());
    rc = std::move(*parsed);
  } else if (c.api_server.empty()) {
    auto in = kube::InClusterConfig(c.in_cluster);
    if (!in) return Fail(in.error());
    rc = std::move(*in);
  } else {
    const HTTPClientConfig& h = c.http_client_config;
    if (h.oauth2) return Fail(errors::New("oauth2 is not supported together with api_server"));
    if (!h.proxy.proxy_url.empty() || h.proxy.proxy_from_environment) {
      return Fail(errors::New("a proxy is not supported together with api_server"));
    }
    rc.host = c.api_server;
    while (rc.host.ends_with("/")) rc.host.pop_back();
    rc.tls.ca_file = h.tls_config.ca_file;
    rc.tls.ca_data = h.tls_config.ca;
    rc.tls.cert_file = h.tls_config.cert_file;
    rc.tls.cert_data = h.tls_config.cert;
    rc.tls.key_file = h.tls_config.key_file;
    rc.tls.key_data = h.tls_config.key;
    rc.tls.server_name = h.tls_config.server_name;
    rc.tls.insecure_skip_verify = h.tls_config.insecure_skip_verify;
    if (h.authorization) {
      const auto& a = *h.authorization;
      if (a.type == "Bearer") {
        rc.token = a.credentials_file.empty() ? kube::TokenSource::Static(a.credentials)
                                              : kube::TokenSource::File(a.credentials_file);
      } else {
        std::string cred = a.credentials.Reveal();
        if (!a.credentials_file.empty()) {
          auto f = ReadFile(a.credentials_file);
          if (!f) return Fail(f.error());
          cred = Trim(*f);
        }
        rc.headers.push_back("Authorization: " + a.type + " " + cred);
      }
    }
    if (h.basic_auth) {
      rc.username = h.basic_auth->username;
      if (!h.basic_auth->username_file.empty()) {
        auto f = ReadFile(h.basic_auth->username_file);
        if (!f) return Fail(f.error());
        rc.username = Trim(*f);
      }
      rc.password = h.basic_auth->password;
      if (!h.basic_auth->password_file.empty()) {
        auto f = ReadFile(h.basic_auth->password_file);
        if (!f) return Fail(f.error());
        rc.password = config::Secret(Trim(*f));
      }
    }
    for (const auto& [name, header] : h.http_headers) {
      for (const auto& v : header.values) rc.headers.push_back(name + ": " + v);
      for (const auto& v : header.secrets) rc.headers.push_back(name + ": " + v.Reveal());
    }
  }
  rc.user_agent = user_agent;
  rc.accept = "application/json";
  return rc;
}

// What one role watches: its own objects, and the others whose labels its groups carry.
struct Watched {
  std::string kind;  // the selector role of these objects: "pod", "service", "node", ...
  kube::Resource resource;
  bool main = false;
};

class KubernetesDiscoverer final : public Discoverer {
 public:
  KubernetesDiscoverer(KubernetesSDConfig config, std::shared_ptr<kube::Clientset> client,
                       std::vector<std::string> namespaces, const DiscovererOptions& options)
      : config_(std::move(config)),
        client_(std::move(client)),
        namespaces_(std::move(namespaces)),
        logger_(options.logger) {}

  void Run(const core::Context& ctx, const GroupsSink& up) override {
    std::vector<Watched> watched;
    const std::string& role = config_.role;
    if (role == "node") {
      watched.push_back({"node", kube::resources::Nodes(), true});
    } else if (role == "pod") {
      watched.push_back({"pod", kube::resources::Pods(), true});
    } else if (role == "service") {
      watched.push_back({"service", kube::resources::Services(), true});
    } else if (role == "ingress") {
      watched.push_back({"ingress", Ingresses(), true});
    } else if (role == "endpoints" || role == "endpointslice") {
      watched.push_back({role, role == "endpoints" ? Endpoints() : kube::resources::EndpointSlices(), true});
      watched.push_back({"service", kube::resources::Services(), false});
      watched.push_back({"pod", kube::resources::Pods(), false});
    }
    if (config_.attach_metadata.node && (role == "pod" || role == "endpoints" || role == "endpointslice")) {
      watched.push_back({"node", kube::resources::Nodes(), false});
    }
    for (const auto& w : watched) {
      const bool cluster = !w.resource.namespaced;
      for (const auto& ns : cluster ? std::vector<std::string>{""} : namespaces_) {
        kube::InformerOptions o;
        o.resource = w.resource;
        o.namespace_name = ns;
        for (const auto& s : config_.selectors) {
          if (s.role == w.kind) {
            o.label_selector = s.label;
            o.field_selector = s.field;
          }
        }
        o.thread_name = "quorv-k8s-sd";
        auto inf = std::make_unique<kube::Informer>(client_, o, logger_);
        const std::string kind = w.kind;
        const bool main = w.main;
        auto mark = [this, kind, main](const kube::Object& obj) { Mark(kind, main, *obj); };
        inf->AddEventHandler(kube::EventHandler{
            .on_add = [mark](const kube::Object& obj, bool) { mark(obj); },
            .on_update = [mark](const kube::Object&, const kube::Object& obj) { mark(obj); },
            .on_delete = [mark](const kube::Object& obj) { mark(obj); },
        });
        Informers& set = main ? main_ : aux_[kind];
        set[ns] = std::move(inf);
      }
    }
    for (auto* set : AllSets()) {
      for (auto& [ns, inf] : *set) inf->Start();
    }
    while (!ctx.Done()) {
      std::set<std::string> dirty, namespaces;
      bool all = false;
      {
        absl::MutexLock l(&mu_);
        mu_.AwaitWithTimeout(absl::Condition(
                                 +[](KubernetesDiscoverer* d) ABSL_EXCLUSIVE_LOCKS_REQUIRED(d->mu_) {
                                   return d->all_dirty_ || !d->dirty_.empty() || !d->dirty_namespaces_.empty();
                                 },
                                 this),
                             absl::Milliseconds(100));
        dirty.swap(dirty_);
        namespaces.swap(dirty_namespaces_);
        all = std::exchange(all_dirty_, false);
      }
      if (all || !namespaces.empty()) {
        for (auto& [ns, inf] : main_) {
          for (const auto& obj : inf->List()) {
            if (all || namespaces.count(kube::ObjectNamespace(*obj))) dirty.insert(kube::ObjectKey(*obj));
          }
        }
      }
      if (dirty.empty()) continue;
      std::vector<TargetGroup> groups;
      groups.reserve(dirty.size());
      for (const auto& key : dirty) groups.push_back(Build(key));
      up(std::move(groups));
    }
    for (auto* set : AllSets()) {
      for (auto& [ns, inf] : *set) inf->Stop();
    }
  }

 private:
  using Informers = std::map<std::string, std::unique_ptr<kube::Informer>>;

  std::vector<Informers*> AllSets() {
    std::vector<Informers*> out{&main_};
    for (auto& [k, s] : aux_) out.push_back(&s);
    return out;
  }

  // A changed object: its own group, or (a service, pod or node) the groups that carry its labels.
  void Mark(const std::string& kind, bool main, const json& obj) {
    absl::MutexLock l(&mu_);
    if (main) {
      dirty_.insert(kube::ObjectKey(obj));
    } else if (kind == "node") {
      all_dirty_ = true;
    } else {
      // A service or pod: the endpoints of its namespace may carry its labels.
      dirty_namespaces_.insert(kube::ObjectNamespace(obj));
    }
  }

  // The object of key in the informers of kind (the namespace's, or the one of all namespaces).
  const kube::Informer* InformerFor(const Informers& set, const std::string& key) const {
    const auto slash = key.find('/');
    const std::string ns = slash == std::string::npos ? "" : key.substr(0, slash);
    if (auto it = set.find(ns); it != set.end()) return it->second.get();
    if (auto it = set.find(""); it != set.end()) return it->second.get();
    return nullptr;
  }

  TargetGroup Build(const std::string& key) {
    const kube::Informer* inf = InformerFor(main_, key);
    kube::Object obj = inf ? inf->Get(key) : nullptr;
    std::string prefix = config_.role == "service" ? "svc" : config_.role;
    if (!obj) return TargetGroup{.targets = {}, .labels = {}, .source = prefix + "/" + key};
    std::vector<kube::Object> held;  // keeps looked-up objects alive while the group is built
    auto lookup = [this, &held](const std::string& kind) {
      return KubeLookup([this, &held, kind](const std::string& k) -> const json* {
        auto it = aux_.find(kind);
        if (it == aux_.end()) return nullptr;
        const kube::Informer* i = InformerFor(it->second, k);
        if (i == nullptr) return nullptr;
        kube::Object o = i->Get(k);
        if (!o) return nullptr;
        held.push_back(o);
        return o.get();
      });
    };
    const KubeLookup nodes = lookup("node");
    const KubeLookup* attach = config_.attach_metadata.node ? &nodes : nullptr;
    const std::string& role = config_.role;
    if (role == "pod") {
      const json* node = attach ? nodes(obj->value("/spec/nodeName"_json_pointer, std::string())) : nullptr;
      return KubernetesPodGroup(*obj, node);
    }
    if (role == "node") return KubernetesNodeGroup(*obj);
    if (role == "service") return KubernetesServiceGroup(*obj);
    if (role == "ingress") return KubernetesIngressGroup(*obj);
    if (role == "endpoints") return KubernetesEndpointsGroup(*obj, lookup("service"), lookup("pod"), attach);
    return KubernetesEndpointSliceGroup(*obj, lookup("service"), lookup("pod"), attach);
  }

  const KubernetesSDConfig config_;
  const std::shared_ptr<kube::Clientset> client_;
  const std::vector<std::string> namespaces_;
  log::Logger logger_;
  Informers main_;
  std::map<std::string, Informers> aux_;

  absl::Mutex mu_;
  std::set<std::string> dirty_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> dirty_namespaces_ ABSL_GUARDED_BY(mu_);
  bool all_dirty_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

Result<void> KubernetesSDConfig::Validate() {
  if (auto ok = CheckRole(role); !ok) return ok;
  for (const auto& s : selectors) {
    if (auto ok = CheckRole(s.role); !ok) return ok;
  }
  if (role.empty()) {
    return Fail(errors::New("role missing (one of: pod, service, endpoints, endpointslice, node, ingress)"));
  }
  if (auto ok = http_client_config.Validate(); !ok) return ok;
  const bool custom_http = !(http_client_config == HTTPClientConfig{});
  if (!api_server.empty() && !kubeconfig_file.empty()) {
    return Fail(errors::New("cannot use 'kubeconfig_file' and 'api_server' simultaneously"));
  }
  if (!kubeconfig_file.empty() && custom_http) {
    return Fail(errors::New("cannot use a custom HTTP client configuration together with 'kubeconfig_file'"));
  }
  if (api_server.empty() && custom_http) {
    return Fail(errors::New("to use custom HTTP client configuration please provide the 'api_server' URL explicitly"));
  }
  if (!api_server.empty() && namespaces.own_namespace) {
    return Fail(errors::New("cannot use 'api_server' and 'namespaces.own_namespace' simultaneously"));
  }
  if (!kubeconfig_file.empty() && namespaces.own_namespace) {
    return Fail(errors::New("cannot use 'kubeconfig_file' and 'namespaces.own_namespace' simultaneously"));
  }
  std::set<std::string> found;
  const auto& allowed = AllowedSelectors().at(role);
  for (const auto& s : selectors) {
    if (!found.insert(s.role).second) return Fail(errors::Errorf("duplicated selector role: {}", s.role));
    if (std::find(allowed.begin(), allowed.end(), s.role) == allowed.end()) {
      return Fail(errors::Errorf("{} role supports only {} selectors", role, fmt::join(allowed, ", ")));
    }
    if (auto f = config::ParseFieldSelector(s.field); !f) return Fail(f.error());
    if (auto l = config::ParseLabelSelector(s.label); !l) return Fail(l.error());
  }
  return {};
}

void KubernetesSDConfig::SetDirectory(std::string_view dir) {
  kubeconfig_file = JoinDir(dir, kubeconfig_file);
  http_client_config.SetDirectory(dir);
}

Result<std::unique_ptr<Discoverer>> KubernetesSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  auto rc = RestConfigOf(*this, options.user_agent);
  if (!rc) return Fail(rc.error());
  std::vector<std::string> ns = namespaces.names;
  if (namespaces.own_namespace) {
    std::string file = in_cluster.token_file;
    file = file.substr(0, file.rfind('/') + 1) + "namespace";
    auto text = ReadFile(file);
    if (!text) return Fail(errors::Errorf("could not determine the pod's namespace: {}", text.error().Message()));
    std::string own = Trim(*text);
    if (own.empty()) return Fail(errors::New("could not read own namespace name (empty file)"));
    ns.push_back(own);
  }
  if (ns.empty()) ns.push_back("");  // all namespaces
  std::sort(ns.begin(), ns.end());
  ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
  auto client = kube::Clientset::New(std::move(*rc), options.http_client);
  if (!client) return Fail(client.error());
  return std::unique_ptr<Discoverer>(new KubernetesDiscoverer(*this, std::move(*client), std::move(ns), options));
}

}  // namespace quorv::discovery::prometheus::sd
