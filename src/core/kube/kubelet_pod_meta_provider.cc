/*
 * Keeps a cache of the pods listed by the kubelet, keyed by container identifier and by pod
 * address, and answers lookups from it. The cache calls Refresh on a miss or on its timer; Refresh
 * fetches the document, decodes each pod into a reused RawPod, compares it with what is cached and
 * collects the entries to store in updates_. A second step then writes those under all keys of
 * their pod. Entries are immutable and shared, so a changed pod gets a new entry and readers of
 * the old one are not disturbed.
 */
#include "core/kube/kubelet_pod_meta_provider.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <utility>

#include "core/kube/in_cluster.h"
#include "core/log/cache_log.h"

namespace quorv::kube {

// The pod as the kubelet last described it, and what lookups hand out for it.
struct KubeletPodMetaProvider::PodEntry {
  // In the order the document gives them; SameAs compares them in that order too.
  std::vector<boost::asio::ip::address> addresses;
  // Held by its own pointer, so a caller of Lookup can keep the metadata after the cache has
  // dropped or replaced the entry.
  std::shared_ptr<const KubeletPodMetadata> meta;
};

namespace {

using Entry = std::shared_ptr<const KubeletPodMetaProvider::PodEntry>;

// One pod of the document, decoded into storage reused from pod to pod.
struct RawPod {
  std::vector<boost::asio::ip::address> addresses;
  KubeletPodMetadata meta;

  // Must reset every field that DecodePod fills, or data of one pod would show up in the next.
  void Clear() {
    addresses.clear();
    meta.name.clear();
    meta.namespace_name.clear();
    meta.labels.clear();
    meta.annotations.clear();
    meta.container_id_to_name_map.clear();
  }
  // Addresses count as well as metadata: a pod that keeps its containers but gets a new address
  // must be seen as changed, or the new address would not be stored.
  bool SameAs(const KubeletPodMetaProvider::PodEntry& e) const {
    const KubeletPodMetadata& m = *e.meta;
    return addresses == e.addresses && meta.name == m.name && meta.namespace_name == m.namespace_name &&
           meta.labels == m.labels && meta.annotations == m.annotations &&
           meta.container_id_to_name_map == m.container_id_to_name_map;
  }
};

std::string_view AddressKey(const boost::asio::ip::address& a, std::array<unsigned char, 16>& buf) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), buf.begin());
    return {reinterpret_cast<const char*>(buf.data()), 4};
  }
  auto b = a.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), buf.begin());
  return {reinterpret_cast<const char*>(buf.data()), 16};
}

std::string_view ContainerIDKey(std::string_view id) {
  if (auto pos = id.find("://"); pos != std::string_view::npos) return id.substr(pos + 3);
  return id;
}

// Takes the error-code overload, so bad or empty text gives no value instead of an exception.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// Fills a string map from an object of strings; values of other types are skipped.
void StringMap(simdjson::dom::element el, std::map<std::string, std::string>& out) {
  simdjson::dom::object obj;
  if (el.get_object().get(obj) != simdjson::SUCCESS) return;
  for (auto field : obj) {
    std::string_view v;
    // emplace keeps the first value if a key is repeated in the object.
    if (field.value.get_string().get(v) == simdjson::SUCCESS) out.emplace(field.key, v);
  }
}

// A missing field and one that is not a string both give an empty text. The view points into the
// parser's document and is valid until the next parse.
std::string_view StringField(simdjson::dom::object obj, std::string_view key) {
  std::string_view v;
  if (obj[key].get_string().get(v) != simdjson::SUCCESS) return {};
  return v;
}

// Clears first, so each early return leaves just what was decoded so far. A pod without a usable
// status ends up with no container identifiers, and Refresh then stores nothing for it.
void DecodePod(simdjson::dom::element pod, RawPod& out) {
  out.Clear();
  simdjson::dom::object obj;
  if (pod.get_object().get(obj) != simdjson::SUCCESS) return;
  simdjson::dom::object md;
  if (obj["metadata"].get_object().get(md) == simdjson::SUCCESS) {
    out.meta.name = StringField(md, "name");
    out.meta.namespace_name = StringField(md, "namespace");
    if (auto l = md["labels"]; l.error() == simdjson::SUCCESS) StringMap(l.value_unsafe(), out.meta.labels);
    if (auto a = md["annotations"]; a.error() == simdjson::SUCCESS) StringMap(a.value_unsafe(), out.meta.annotations);
  }
  simdjson::dom::object st;
  if (obj["status"].get_object().get(st) != simdjson::SUCCESS) return;
  simdjson::dom::array statuses;
  if (st["containerStatuses"].get_array().get(statuses) == simdjson::SUCCESS) {
    for (auto cs : statuses) {
      simdjson::dom::object c;
      if (cs.get_object().get(c) != simdjson::SUCCESS) continue;
      std::string_view id = ContainerIDKey(StringField(c, "containerID"));
      // Without an identifier there is no key to store the container under; its siblings are still
      // taken.
      if (id.empty()) continue;
      // A later status of the same identifier wins.
      out.meta.container_id_to_name_map.insert_or_assign(std::string(id), std::string(StringField(c, "name")));
    }
  }
  simdjson::dom::array ips;
  if (st["podIPs"].get_array().get(ips) == simdjson::SUCCESS) {
    for (auto entry : ips) {
      simdjson::dom::object ip;
      if (entry.get_object().get(ip) != simdjson::SUCCESS) continue;
      if (auto a = ParseIP(StringField(ip, "ip"))) out.addresses.push_back(*a);
    }
  }
  // The single podIP is a fallback for when podIPs gave no usable address, whether it was absent,
  // empty or held nothing that parses.
  if (out.addresses.empty()) {
    if (auto a = ParseIP(StringField(st, "podIP"))) out.addresses.push_back(*a);
  }
}

}  // namespace

// The view refers to this object's strings, so the caller must keep the metadata alive while using
// it.
std::pair<std::string_view, bool> KubeletPodMetadata::MetadataKey(std::string_view key) const {
  if (key == "name") return {name, true};
  if (key == "namespace") return {namespace_name, true};
  return {{}, false};
}

// Accepts the same keys that MetadataKey answers; the two lists have to change together.
Error ValidatePodMetadataKey(std::string_view key) {
  if (key == "name" || key == "namespace") return {};
  return errors::Errorf("invalid key: key={}, valid_keys=[name namespace]", key);
}

Result<std::unique_ptr<KubeletPodMetaProvider>> KubeletPodMetaProvider::New(std::shared_ptr<HTTPClient> http_client,
                                                                            std::string url, log::Logger logger,
                                                                            instrument::scope::Scope scope,
                                                                            Options options) {
  std::unique_ptr<KubeletPodMetaProvider> p(
      new KubeletPodMetaProvider(std::move(http_client), std::move(url), logger, std::move(scope), options));
  cache::LookupRefreshableCacheOptions<maps::BytesKey, Entry> opts;
  opts.refresh_interval = options.RefreshIntervalOrDefault();
  opts.key_found_ttl = Options::kKeyFoundTTL;
  opts.key_not_found_ttl = Options::kKeyNotFoundTTL;
  opts.now = options.now;
  if (logger.core()) opts.logger = log::CacheLogFunc(logger);
  // The callback can hold a plain pointer because the provider stays at one heap address when its
  // unique_ptr moves, and the provider owns the cache that calls it.
  KubeletPodMetaProvider* raw = p.get();
  opts.refresh_fn = [raw](cache::LookupRefreshType type, const maps::BytesKey&,
                          cache::RefreshReadsRunner<maps::BytesKey, Entry> reads,
                          cache::RefreshModificationsRunner<maps::BytesKey, Entry> modifications) {
    return raw->Refresh(type, reads, modifications);
  };
  auto c = cache::NewLookupRefreshableBytesKeyedCache<Entry>(std::move(opts));
  if (!c) return Fail(c.error());
  p->pods_by_container_id_ = std::move(*c);
  return p;
}

KubeletPodMetaProvider::KubeletPodMetaProvider(std::shared_ptr<HTTPClient> http_client, std::string url,
                                               log::Logger logger, instrument::scope::Scope scope, Options options)
    : http_client_(std::move(http_client)),
      url_(std::move(url)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      requests_(scope.Counter("kubelet_requests")),
      errors_(scope.Counter("kubelet_errors")),
      parser_(std::make_unique<simdjson::dom::parser>()) {}

// Refreshing has to end before the members go: the mutex, body, parser and updates that Refresh
// uses are declared after the cache and so are destroyed before it.
KubeletPodMetaProvider::~KubeletPodMetaProvider() { Stop(); }

void KubeletPodMetaProvider::Start() {
  // Stop does not reset this flag, so a Start after Stop does nothing.
  if (started_) return;
  started_ = true;
  (void)pods_by_container_id_->StartRefreshing();
}

void KubeletPodMetaProvider::Stop() {
  // The cache is still null when New gives up because the cache rejected its options, and the
  // destructor runs on that path too.
  if (pods_by_container_id_) pods_by_container_id_->StopRefreshing();
}

std::shared_ptr<const KubeletPodMetadata> KubeletPodMetaProvider::Lookup(const SourceKey& key) {
  std::optional<Entry> e;
  if (!key.container_id.empty()) {
    e = pods_by_container_id_->Lookup(maps::BytesKey(key.container_id));
  } else if (key.source_addr) {
    std::array<unsigned char, 16> buf;
    e = pods_by_container_id_->Lookup(maps::BytesKey(AddressKey(*key.source_addr, buf)));
  }
  // Two kinds of miss end here: no value at all, which includes a key with neither part set, and a
  // null entry for a key without a pod.
  if (!e || !*e) return nullptr;
  return (*e)->meta;
}

void KubeletPodMetaProvider::ForEach(ForEachFunc fn) const {
  pods_by_container_id_->ForEach([&](const maps::BytesKey& k, const Entry& e, std::chrono::system_clock::time_point t) {
    if (e) {
      const KubeletPodMetadata& m = *e->meta;
      fn(k.view(), t, m.name, m.namespace_name, m.labels, m.annotations, m.container_id_to_name_map);
    }
    return true;
  });
}

Error KubeletPodMetaProvider::Refresh(cache::LookupRefreshType type,
                                      cache::RefreshReadsRunner<maps::BytesKey, Entry> reads,
                                      cache::RefreshModificationsRunner<maps::BytesKey, Entry> modifications) {
  // Held for the whole pass, the request included, since body_, parser_ and updates_ are reused
  // and the decoded document lives in the parser's memory.
  absl::MutexLock l(&refresh_mu_);
  requests_.Inc();
  core::Context ctx = core::Context().WithTimeout(options_.TimeoutOrDefault());
  auto resp = http_client_->Get(ctx, url_);
  if (!resp) {
    errors_.Inc();
    return resp.error();
  }
  // Both failure returns come before the cache is touched, so pods already known can still be
  // found.
  if (resp->status != 200) {
    errors_.Inc();
    return errors::Errorf("unexpected status code: {}", resp->status);
  }
  // Takes over the response text without copying it.
  body_.swap(resp->body);
  updates_.clear();

  // The work is split: this step parses, compares and fills updates_, and the later one just
  // stores, which keeps the modifying part short.
  Error decoded = reads([&](const cache::RefreshReadsWithRLockFunctions<maps::BytesKey, Entry>& fns) -> Error {
    refresh_mu_.AssertHeld();  // held by the refresh that runs this
    simdjson::dom::element doc;
    if (auto err = parser_->parse(body_).get(doc)) {
      return errors::NoTrace(errors::Plain(fmt::format("decoding kubelet pods: {}", simdjson::error_message(err))));
    }
    simdjson::dom::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) {
      return errors::NoTrace(errors::Plain("decoding kubelet pods: the document is not an object"));
    }
    simdjson::dom::array items;
    // A document without an items array counts as an empty list, not as an error.
    if (root["items"].get_array().get(items) != simdjson::SUCCESS) return {};
    RawPod pod;
    for (auto item : items) {
      DecodePod(item, pod);
      // Created for the first container that needs it and then shared by the others, so one pod
      // has one new entry. A pod with nothing changed allocates none.
      Entry fresh;
      for (const auto& [id, name] : pod.meta.container_id_to_name_map) {
        std::optional<Entry> existing = fns.Get(maps::BytesKey(id));
        if (existing && *existing && pod.SameAs(**existing)) {
          // Unchanged: a periodic pass only renews its age.
          if (type == cache::LookupRefreshTypePeriodic) updates_.push_back(*existing);
          // On a refresh caused by a miss the unchanged entry is left alone and keeps its earlier
          // update time.
          continue;
        }
        if (!fresh) {
          auto e = std::make_shared<PodEntry>();
          e->addresses = pod.addresses;
          e->meta = std::make_shared<const KubeletPodMetadata>(pod.meta);
          fresh = std::move(e);
        }
        updates_.push_back(fresh);
      }
    }
    return {};
  });
  // Returns before the storing step, so a document that cannot be decoded changes nothing in the
  // cache.
  if (decoded) return decoded;

  (void)modifications([&](const cache::RefreshModificationsWithLockFunctions<maps::BytesKey, Entry>& fns) -> Error {
    refresh_mu_.AssertHeld();
    // An entry holds every container of its pod; each update names the containers it is stored under.
    for (const Entry& e : updates_) {
      // Sets just the keys in the pod's present description. Identifiers and addresses it no
      // longer has are not removed here; they go when they expire.
      for (const auto& [id, name] : e->meta->container_id_to_name_map) fns.Set(maps::BytesKey(id), e);
      std::array<unsigned char, 16> buf;
      for (const auto& a : e->addresses) fns.Set(maps::BytesKey(AddressKey(a, buf)), e);
    }
    return {};
  });
  // Lets go of the entries now, so that replaced pods are not kept in memory until the next
  // refresh.
  updates_.clear();
  return {};
}

Result<std::string> PodsEndpoint(const config::GraphiteKubernetesPodMetaAttributesConfiguration& cfg,
                                 std::string_view kubernetes_node_ip) {
  return cfg.PodsEndpoint(kubernetes_node_ip);
}

Result<std::shared_ptr<HTTPClient>> PodsEndpointHTTPClient(
    const config::GraphiteKubernetesPodMetaAttributesConfiguration& cfg, std::string_view user_agent,
    std::shared_ptr<http::Client> client) {
  HTTPClientOptions o;
  o.token = TokenSource::File(cfg.BearerTokenFileOrDefault());
  o.user_agent = std::string(user_agent);
  // The token must not go to a server whose certificate nobody checked, unless the configuration says so.
  o.tls.insecure_skip_verify = cfg.kubelet_node_tls_insecure_skip_verify.value_or(false);
  // An unset option was read as false above, so the service-account CA is the default.
  if (!o.tls.insecure_skip_verify) o.tls.ca_file = std::string(kServiceAccountCAFile);
  o.timeout = cfg.TimeoutOrDefault();
  o.client = std::move(client);
  return HTTPClient::New(std::move(o));
}

}  // namespace quorv::kube
