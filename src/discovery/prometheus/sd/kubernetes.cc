/*
 * Watches Kubernetes objects through informers and turns each object of the configured role into a
 * target group. NewDiscoverer resolves how to reach the API server and which namespaces to watch,
 * then creates a KubernetesDiscoverer. Informer handlers merely mark what changed, under a mutex;
 * the loop in Run takes the marks, rebuilds the affected groups from the informers' stores and
 * sends them. Objects watched only for their labels, such as the pods behind endpoints, mark a
 * namespace or everything as changed. Validate should have passed first, because later code relies
 * on a known role and on settings that do not conflict.
 */
#include "discovery/prometheus/sd/kubernetes.h"

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/strconv/quote.h"
#include "core/config/kube_selector.h"
#include "core/http/client.h"
#include "core/http/oauth2.h"
#include "core/kube/clientset.h"
#include "core/kube/informer.h"
#include "core/kube/rest_config.h"
#include "discovery/engine_config.h"
#include "scrape/scrape_client.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using nlohmann::json;

// How long a request waits for an OAuth 2 token when its context has no deadline (a watch).
constexpr std::chrono::minutes kTokenWait{1};

// Both the entry's role and its selectors' roles are checked against this list.
constexpr const char* kRoles[] = {"pod", "service", "endpoints", "endpointslice", "node", "ingress"};

// The roles whose selectors each role accepts, in Prometheus's order.
const std::map<std::string, std::vector<std::string>>& AllowedSelectors() {
  // Each known role needs an entry here, since Validate looks it up with at(). The order within a
  // list shows in the error text: "endpoints role supports only pod, service, endpoints
  // selectors".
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
  // An empty role passes here; Validate reports a missing role itself, and an empty selector role
  // fails there against the allowed list.
  if (role.empty()) return {};
  if (std::find(std::begin(kRoles), std::end(kRoles), role) == std::end(kRoles)) {
    return Fail(errors::Errorf("unknown Kubernetes SD role {}", strconv::Quote(role)));
  }
  return {};
}

// An empty file is no error and gives an empty string, so a caller that needs content has to check
// for it.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("open {}: no such file or it cannot be read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Line ends are removed at the back alone, blanks and tabs on both sides: " web\n" becomes "web".
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// The last value says whether the resource is namespaced. Run reads it to choose between an
// informer per configured namespace and a single one.
kube::Resource Endpoints() { return {"/api/v1", "endpoints", true}; }
kube::Resource Ingresses() { return {"/apis/networking.k8s.io/v1", "ingresses", true}; }
kube::Resource Namespaces() { return {"/api/v1", "namespaces", false}; }
kube::Resource ReplicaSets() { return {"/apis/apps/v1", "replicasets", true}; }
kube::Resource Jobs() { return {"/apis/batch/v1", "jobs", true}; }

// The kinds whose events are counted, by role, as "prometheus_sd_kubernetes_events_total" is labelled.
constexpr const char* kEventRoles[] = {"endpoints", "endpointslice", "node", "pod", "service", "ingress"};

// The entry's HTTP settings on the requests to api_server: TLS as the Kubernetes client applies it (with the TLS
// versions and a proxy on each handle), credentials and extra headers made per request so that their files are
// read again each time, an OAuth 2 token from the token endpoint.
Result<void> ApplyHTTPSettings(const KubernetesSDConfig& c, const std::string& user_agent,
                               std::shared_ptr<http::Client> http_client, kube::RestConfig& rc) {
  // Shared, because the two callbacks set below keep using these settings after this function has
  // returned.
  auto cfg = std::make_shared<const scrape::HTTPClientConfig>(ToEngineHTTPClient(c.http_client_config));
  // Checked up front, so that bad TLS settings stop the discoverer from being created.
  if (Error err = scrape::ValidateTLS(cfg->tls_config)) return Fail(err);
  if (cfg->oauth2) {
    if (Error err = scrape::ValidateTLS(cfg->oauth2->tls_config)) return Fail(err);
  }
  rc.host = c.api_server;
  while (rc.host.ends_with("/")) rc.host.pop_back();
  const HTTPClientConfig& h = c.http_client_config;
  rc.tls.ca_file = h.tls_config.ca_file;
  rc.tls.ca_data = h.tls_config.ca;
  rc.tls.cert_file = h.tls_config.cert_file;
  rc.tls.cert_data = h.tls_config.cert;
  rc.tls.key_file = h.tls_config.key_file;
  rc.tls.key_data = h.tls_config.key;
  rc.tls.server_name = h.tls_config.server_name;
  rc.tls.insecure_skip_verify = h.tls_config.insecure_skip_verify;

  auto proxy = std::make_shared<const scrape::ProxySelector>(scrape::ProxySelector::From(cfg->proxy));
  auto connect = scrape::ProxyConnectHeaders(cfg->proxy);
  if (!connect) return Fail(connect.error());
  // libcurl does not copy a header list, so the callback below has to own it for as long as
  // handles may use it.
  std::shared_ptr<curl_slist> connect_headers = std::move(*connect);
  rc.configure_transport = [cfg, proxy, connect_headers](void* easy, const std::string& url) {
    CURL* e = static_cast<CURL*>(easy);
    scrape::ApplyTLS(e, cfg->tls_config);
    // An empty result means that this URL is reached without a proxy.
    const std::string via = proxy->For(url);
    scrape::ApplyProxy(e, via);
    // Headers for the proxy go with a tunnel's CONNECT, which only an https request through a proxy opens.
    const bool tunnel = !via.empty() && url.starts_with("https:");
    // Null also clears a list set earlier on the same handle.
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, tunnel ? connect_headers.get() : nullptr);
  };

  // The token source's fetches run on the client, so the source goes first (members end in reverse order).
  struct OAuth2State {
    std::shared_ptr<http::Client> client;
    std::shared_ptr<http::OAuth2TokenSource> source;
  };
  // Stays null without OAuth 2 settings, which is how the header callback tells the two ways of
  // authorizing apart.
  std::shared_ptr<OAuth2State> oauth2;
  if (cfg->oauth2) {
    auto opts = scrape::OAuth2TokenOptions(*cfg->oauth2, user_agent);
    if (!opts) return Fail(opts.error());
    oauth2 = std::make_shared<OAuth2State>();
    oauth2->client = std::move(http_client);
    oauth2->source = http::OAuth2TokenSource::New(oauth2->client.get(), std::move(*opts));
  }
  // Gives the header lines for one request: authorization first, if there is any, then the extra
  // headers. An error from any step is returned in place of the lines.
  rc.request_headers = [cfg, oauth2](const core::Context& ctx, const std::string&) -> Result<std::vector<std::string>> {
    std::vector<std::string> lines;
    if (oauth2) {
      const auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + kTokenWait);
      std::optional<Result<std::string>> token;
      absl::Notification got;
      // The callback writes to locals of this function, so nothing may return before the
      // notification. The wait has no limit of its own and relies on the token source answering,
      // with a token or an error, by the deadline.
      oauth2->source->Token(ctx, deadline, [&token, &got](Result<std::string> t) {
        token = std::move(t);
        got.Notify();
      });
      got.WaitForNotification();
      if (!*token) return Fail(token->error());
      auto line = scrape::HeaderLine("Authorization", **token);
      if (!line) return Fail(line.error());
      lines.push_back(std::move(*line));
    } else {
      auto line = scrape::AuthLine(*cfg);
      if (!line) return Fail(line.error());
      // An empty line means that no credentials are configured, and then no Authorization header
      // is sent.
      if (!line->empty()) lines.push_back(std::move(*line));
    }
    auto extra = scrape::ExtraHeaderLines(*cfg);
    if (!extra) return Fail(extra.error());
    lines.insert(lines.end(), extra->begin(), extra->end());
    return lines;
  };
  return {};
}

// The API server as configured: in cluster, from a kubeconfig, or at api_server with the entry's HTTP settings.
Result<kube::RestConfig> RestConfigOf(const KubernetesSDConfig& c, const std::string& user_agent,
                                      std::shared_ptr<http::Client> http_client) {
  kube::RestConfig rc;
  // The kubeconfig file is considered first, and an entry with neither a file nor an api_server
  // uses the in-cluster settings. Validate refuses an entry that sets both.
  if (!c.kubeconfig_file.empty()) {
    auto text = ReadFile(c.kubeconfig_file);
    if (!text) return Fail(text.error());
    const auto slash = c.kubeconfig_file.rfind('/');
    // The parser also gets the file's directory: "/etc/kube/config" gives "/etc/kube", and a bare
    // "config" gives ".".
    auto parsed = kube::ParseKubeConfig(*text, slash == std::string::npos ? "." : c.kubeconfig_file.substr(0, slash));
    if (!parsed) return Fail(parsed.error());
    rc = std::move(*parsed);
  } else if (c.api_server.empty()) {
    auto in = kube::InClusterConfig(c.in_cluster);
    if (!in) return Fail(in.error());
    rc = std::move(*in);
  } else {
    auto ok = ApplyHTTPSettings(c, user_agent, http_client, rc);
    if (!ok) return Fail(ok.error());
  }
  // Set after the branches, so that it holds for all three and replaces whatever a parsed config
  // contained.
  rc.user_agent = user_agent;
  rc.accept = "application/json";
  return rc;
}

// What one role watches: its own objects, and the others whose labels its groups carry.
struct Watched {
  std::string kind;  // the selector role of these objects: "pod", "service", "node", ...; or "namespace", ...
  kube::Resource resource;
  // True for the role's own objects, each of which makes one group; false for those that merely
  // lend labels.
  bool main = false;
};

// One role's counters of informer events, by event.
struct EventCounters {
  instrument::scope::Counter add, update, del;
};

// Two sides meet here at mu_: informer handlers add marks, and Run takes them away and builds
// groups without holding the lock. The informer maps are filled by Run before any informer starts
// and are not changed afterwards, which is why they are read without a lock.
class KubernetesDiscoverer final : public Discoverer {
 public:
  KubernetesDiscoverer(KubernetesSDConfig config, std::shared_ptr<kube::Clientset> client,
                       std::vector<std::string> namespaces, const DiscovererOptions& options)
      : config_(std::move(config)),
        client_(std::move(client)),
        namespaces_(std::move(namespaces)),
        logger_(options.logger) {
    // Every role's counters exist from the start, as Prometheus registers them, so that rates start at zero.
    for (const char* role : kEventRoles) {
      auto counter = [&](const char* event) {
        return options.scope.Tagged({{"role", role}, {"event", event}})
            .Counter("prometheus_sd_kubernetes_events_total");
      };
      events_.emplace(role, EventCounters{counter("add"), counter("update"), counter("delete")});
    }
  }

  // Blocks until the context is done, then stops the informers. The sink is called from this
  // thread with changed groups alone, not with the full set each time.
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
      // Endpoints and slices take labels from the service they belong to and the pods behind them,
      // so both are watched too.
      watched.push_back({"service", kube::resources::Services(), false});
      watched.push_back({"pod", kube::resources::Pods(), false});
    }
    // The roles whose groups can describe pods; node, ReplicaSet and Job details are attached to
    // these.
    const bool pod_backed = role == "pod" || role == "endpoints" || role == "endpointslice";
    const KubernetesAttachMetadata& attach = config_.attach_metadata;
    if (attach.node && pod_backed) watched.push_back({"node", kube::resources::Nodes(), false});
    // Nodes belong to no namespace, so there would be nothing to attach.
    if (attach.namespace_metadata && role != "node") watched.push_back({"namespace", Namespaces(), false});
    if (attach.deployment && pod_backed) watched.push_back({"replicaset", ReplicaSets(), false});
    if (attach.cronjob && pod_backed) watched.push_back({"job", Jobs(), false});
    for (const auto& w : watched) {
      const bool cluster = !w.resource.namespaced;
      // A cluster-wide resource gets one informer under the empty name. For example, role
      // endpoints in namespaces a and b starts six informers, two each for endpoints, services and
      // pods; attaching node metadata adds one more.
      for (const auto& ns : cluster ? std::vector<std::string>{""} : namespaces_) {
        kube::InformerOptions o;
        o.resource = w.resource;
        o.namespace_name = ns;
        // Selectors also narrow the objects watched for labels: a pod selector with role endpoints
        // limits which pods can be looked up, not which endpoints are found.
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
        auto it = events_.find(kind);
        // Null for namespaces, ReplicaSets and Jobs, whose events are not counted. The pointer
        // stays good because the map is not changed after construction.
        const EventCounters* counted = it == events_.end() ? nullptr : &it->second;
        inf->AddEventHandler(kube::EventHandler{
            .on_add =
                [mark, counted](const kube::Object& obj, bool) {
                  if (counted) counted->add.Inc(1);
                  mark(obj);
                },
            .on_update =
                [mark, counted](const kube::Object&, const kube::Object& obj) {
                  if (counted) counted->update.Inc(1);
                  mark(obj);
                },
            .on_delete =
                [mark, counted](const kube::Object& obj) {
                  // The mark is the same as for a change; Build then finds no object under the key
                  // and makes an empty group.
                  if (counted) counted->del.Inc(1);
                  mark(obj);
                },
        });
        Informers& set = main ? main_ : aux_[kind];
        set[ns] = std::move(inf);
      }
    }
    // Starting comes after the maps are complete, as Build looks through them without a lock.
    for (auto* set : AllSets()) {
      for (auto& [ns, inf] : *set) inf->Start();
    }
    while (!ctx.Done()) {
      std::set<std::string> dirty, namespaces;
      bool all = false;
      {
        absl::MutexLock l(&mu_);
        // Returns as soon as there is a mark, and after 100 ms at the latest, so that a cancelled
        // context is noticed when nothing changes.
        mu_.AwaitWithTimeout(absl::Condition(
                                 +[](KubernetesDiscoverer* d) ABSL_EXCLUSIVE_LOCKS_REQUIRED(d->mu_) {
                                   return d->all_dirty_ || !d->dirty_.empty() || !d->dirty_namespaces_.empty();
                                 },
                                 this),
                             absl::Milliseconds(100));
        // Taking the marks empties the sets in the same locked step. A change that arrives while
        // groups are being built is marked anew and handled in the next round.
        dirty.swap(dirty_);
        namespaces.swap(dirty_namespaces_);
        all = std::exchange(all_dirty_, false);
      }
      // Widens the broader marks to keys of main objects. With role endpoints, a changed service
      // "web/db" marks namespace "web", so all endpoints objects in "web" are rebuilt.
      if (all || !namespaces.empty()) {
        for (auto& [ns, inf] : main_) {
          for (const auto& obj : inf->List()) {
            if (all || namespaces.count(kube::ObjectNamespace(*obj))) dirty.insert(kube::ObjectKey(*obj));
          }
        }
      }
      // Empty after a timeout, or when a changed namespace holds no main objects; neither sends an
      // update.
      if (dirty.empty()) continue;
      std::vector<TargetGroup> groups;
      groups.reserve(dirty.size());
      // Several events for one key since the last round yield one group, built from the state the
      // informer holds now.
      for (const auto& key : dirty) groups.push_back(Build(key));
      up(std::move(groups));
    }
    // Reached once no group is being built, so no lookup meets a stopped informer.
    for (auto* set : AllSets()) {
      for (auto& [ns, inf] : *set) inf->Stop();
    }
  }

 private:
  using Informers = std::map<std::string, std::unique_ptr<kube::Informer>>;

  // The pointers refer to members of this object and hold while aux_ gains or loses no kinds. The
  // main set comes first.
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
      // The mark does not say which groups use the node, so all of them are rebuilt. With role
      // node the object is a main one and took the branch above.
      all_dirty_ = true;
    } else if (kind == "namespace") {
      dirty_namespaces_.insert(kube::ObjectKey(obj));  // a namespace's key is its name
    } else {
      // A service, pod, ReplicaSet or Job: the groups of its namespace may carry its labels.
      dirty_namespaces_.insert(kube::ObjectNamespace(obj));
    }
  }

  // The object of key in the informers of kind (the namespace's, or the one of all namespaces).
  const kube::Informer* InformerFor(const Informers& set, const std::string& key) const {
    // For key "web/api" the informer of "web" is tried, then the one for all namespaces; "node1"
    // has no slash and goes straight to the latter. Null means that the namespace is not watched.
    const auto slash = key.find('/');
    const std::string ns = slash == std::string::npos ? "" : key.substr(0, slash);
    if (auto it = set.find(ns); it != set.end()) return it->second.get();
    if (auto it = set.find(""); it != set.end()) return it->second.get();
    return nullptr;
  }

  // Makes the group of one main object from what the informers hold at this moment. Runs on the
  // thread of Run without the lock.
  TargetGroup Build(const std::string& key) {
    const kube::Informer* inf = InformerFor(main_, key);
    kube::Object obj = inf ? inf->Get(key) : nullptr;
    // An object that is gone gives a group with a source and no targets, which clears what was
    // sent before: service "web/db" becomes "svc/web/db". The prefix therefore has to match the
    // source that the service's full group carries.
    std::string prefix = config_.role == "service" ? "svc" : config_.role;
    if (!obj) return TargetGroup{.targets = {}, .labels = {}, .source = prefix + "/" + key};
    std::vector<kube::Object> held;  // keeps looked-up objects alive while the group is built
    auto lookup = [this, &held](const std::string& kind) {
      // The returned function refers to held, so it must not be used after Build returns. A kind
      // that is not watched, an unwatched namespace and an unknown key all give null.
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
    KubeAttached attached;
    const KubernetesAttachMetadata& attach = config_.attach_metadata;
    // Lookups that were not asked for stay unset; the matching informers were not created either.
    if (attach.node) attached.nodes = lookup("node");
    if (attach.namespace_metadata) attached.namespaces = lookup("namespace");
    if (attach.deployment) attached.replica_sets = lookup("replicaset");
    if (attach.cronjob) attached.jobs = lookup("job");
    attached.job = attach.job;
    const std::string& role = config_.role;
    if (role == "pod") return KubernetesPodGroup(*obj, attached);
    if (role == "node") return KubernetesNodeGroup(*obj);
    if (role == "service") return KubernetesServiceGroup(*obj, attached);
    if (role == "ingress") return KubernetesIngressGroup(*obj, attached);
    if (role == "endpoints") return KubernetesEndpointsGroup(*obj, lookup("service"), lookup("pod"), attached);
    // What remains is endpointslice, as Validate admits no role beyond the six.
    return KubernetesEndpointSliceGroup(*obj, lookup("service"), lookup("pod"), attached);
  }

  const KubernetesSDConfig config_;
  const std::shared_ptr<kube::Clientset> client_;
  const std::vector<std::string> namespaces_;
  log::Logger logger_;
  // By namespace, with the empty name for an informer that covers all of them.
  Informers main_;
  // By kind, then by namespace as in main_.
  std::map<std::string, Informers> aux_;
  std::map<std::string, EventCounters> events_;  // by role; filled at construction, then only read

  absl::Mutex mu_;
  std::set<std::string> dirty_ ABSL_GUARDED_BY(mu_);
  // Namespaces whose main objects must all be rebuilt; Run turns them into keys.
  std::set<std::string> dirty_namespaces_ ABSL_GUARDED_BY(mu_);
  bool all_dirty_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

// Unknown role names are reported before a missing role, even when they stand in a selector.
// Conflicts between the ways to reach the server come next, and the selectors' contents last.
Result<void> KubernetesSDConfig::Validate() {
  if (auto ok = CheckRole(role); !ok) return ok;
  for (const auto& s : selectors) {
    if (auto ok = CheckRole(s.role); !ok) return ok;
  }
  if (role.empty()) {
    return Fail(errors::New("role missing (one of: pod, service, endpoints, endpointslice, node, ingress)"));
  }
  if (auto ok = http_client_config.Validate(); !ok) return ok;
  // Any difference from the default settings counts as custom. They apply to api_server alone, so
  // the checks below refuse them with a kubeconfig file or in cluster.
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
  // Does not throw: the role is known and not empty by now, and each known role has an entry.
  const auto& allowed = AllowedSelectors().at(role);
  for (const auto& s : selectors) {
    // Run keeps one selector per kind, so a second one for the same role would replace the first.
    if (!found.insert(s.role).second) return Fail(errors::Errorf("duplicated selector role: {}", s.role));
    if (std::find(allowed.begin(), allowed.end(), s.role) == allowed.end()) {
      return Fail(errors::Errorf("{} role supports only {} selectors", role, fmt::join(allowed, ", ")));
    }
    // Parsed just to find errors early; the informers are given the text as written.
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
  // One libcurl client for the API requests and any token fetches.
  std::shared_ptr<http::Client> http_client = options.http_client;
  // The caller's client is shared when there is one; otherwise this discoverer gets its own.
  if (!http_client) {
    http_client =
        std::make_shared<http::Client>(http::ClientOptions{.thread_name = "quorv-k8s-sd", .max_idle_handles = 16});
  }
  auto rc = RestConfigOf(*this, options.user_agent, http_client);
  if (!rc) return Fail(rc.error());
  std::vector<std::string> ns = namespaces.names;
  if (namespaces.own_namespace) {
    std::string file = in_cluster.token_file;
    // The namespace file lies beside the token: "/run/sa/token" gives "/run/sa/namespace". Without
    // a slash, rfind gives npos, adding 1 wraps to 0, and the name is just "namespace".
    file = file.substr(0, file.rfind('/') + 1) + "namespace";
    auto text = ReadFile(file);
    if (!text) return Fail(errors::Errorf("could not determine the pod's namespace: {}", text.error().Message()));
    std::string own = Trim(*text);
    if (own.empty()) return Fail(errors::New("could not read own namespace name (empty file)"));
    // Added to the configured names, not put in their place.
    ns.push_back(own);
  }
  if (ns.empty()) ns.push_back("");  // all namespaces
  // Sorting brings equal names together, which unique needs: b, a, b becomes a, b. A repeated name
  // would make Run create an informer and then replace it with another under the same key.
  std::sort(ns.begin(), ns.end());
  ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
  auto client = kube::Clientset::New(std::move(*rc), http_client);
  if (!client) return Fail(client.error());
  return std::unique_ptr<Discoverer>(new KubernetesDiscoverer(*this, std::move(*client), std::move(ns), options));
}

}  // namespace quorv::discovery::prometheus::sd
