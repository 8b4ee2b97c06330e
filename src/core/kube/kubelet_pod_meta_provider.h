#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/functional/function_ref.h>
#include <absl/synchronization/mutex.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cache/lookup_refreshable_cache.h"
#include "base/errors/error.h"
#include "base/maps/bytes_key.h"
#include "core/config/graphite_config.h"
#include "core/instrument/scope/scope.h"
#include "core/kube/http_client.h"
#include "core/log/logger.h"

// The pods that the local kubelet reports, found by container identifier or by pod address: what the line
// protocols add to the series of a sending container.
namespace simdjson::dom {
class parser;
}

namespace quorv::kube {

// What a lookup returns. Shared and never changed once made: callers must not change it.
struct KubeletPodMetadata {
  std::string name;
  std::string namespace_name;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> container_id_to_name_map;

  // "name" gives the pod name, "namespace" its namespace (true); other keys an empty text and false.
  std::pair<std::string_view, bool> MetadataKey(std::string_view key) const;
};

// The lookup key: a container identifier (may be empty) and the packet's source address (may be unset).
struct SourceKey {
  std::string_view container_id;
  std::optional<boost::asio::ip::address> source_addr;
};

// "name" and "namespace" pass; any other key fails with "invalid key: key=%s, valid_keys=[name namespace]".
Error ValidatePodMetadataKey(std::string_view key);

struct KubeletPodMetaProviderOptions {
  static constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kDefaultRefreshInterval = std::chrono::seconds(10);
  static constexpr std::chrono::nanoseconds kKeyFoundTTL = std::chrono::seconds(60);
  static constexpr std::chrono::nanoseconds kKeyNotFoundTTL = std::chrono::seconds(10);

  std::chrono::nanoseconds timeout{0};           // per request; 1 s when zero
  std::chrono::nanoseconds refresh_interval{0};  // 10 s when zero; negative fails
  // Stamps and ages cache entries; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;

  std::chrono::nanoseconds TimeoutOrDefault() const { return timeout.count() ? timeout : kDefaultTimeout; }
  std::chrono::nanoseconds RefreshIntervalOrDefault() const {
    return refresh_interval.count() ? refresh_interval : kDefaultRefreshInterval;
  }
};

// The kubelet's pods, cached by container identifier (the part of a status's containerID after "://") and by pod
// address (4 or 16 bytes in network order), both keys leading to one entry. A lookup miss reloads the document on
// the caller's task (concurrent misses share one request); between Start and Stop the document is also reloaded
// every refresh interval, and entries not renewed for 60 s (10 s for keys not found) expire.
//
// Lock order: the cache's refresh mutex, then this provider's refresh mutex, then the cache's read-write lock.
class KubeletPodMetaProvider {
 public:
  using Options = KubeletPodMetaProviderOptions;
  // Key bytes, last update, name, namespace, labels, annotations, container map.
  using ForEachFunc = absl::FunctionRef<void(std::string_view key, std::chrono::system_clock::time_point last_updated,
                                             std::string_view name, std::string_view namespace_name,
                                             const std::map<std::string, std::string>& labels,
                                             const std::map<std::string, std::string>& annotations,
                                             const std::map<std::string, std::string>& container_id_to_name_map)>;

  // Fails with the cache's option checks ("logger is required" without a logger, "refresh interval must be > 0"
  // for a negative interval).
  static Result<std::unique_ptr<KubeletPodMetaProvider>> New(std::shared_ptr<HTTPClient> http_client, std::string url,
                                                             log::Logger logger, instrument::scope::Scope scope,
                                                             Options options);
  ~KubeletPodMetaProvider();
  KubeletPodMetaProvider(const KubeletPodMetaProvider&) = delete;
  KubeletPodMetaProvider& operator=(const KubeletPodMetaProvider&) = delete;

  // One refresh on the caller's task (its error is not reported), then one every refresh interval on the
  // cache's own task. Call once.
  void Start();
  // Ends the periodic refresh and waits for its task. Entries stay; nothing expires any more.
  void Stop();

  // The pod of the container identifier when it is set (the address is then not consulted, even on a miss),
  // else of the source address; nullptr when not found.
  std::shared_ptr<const KubeletPodMetadata> Lookup(const SourceKey& key);

  // Calls fn for every found entry (container and address keys alike) under the cache's read lock, in no order.
  void ForEach(ForEachFunc fn) const;

  struct PodEntry;

 private:
  using Cache = cache::LookupRefreshableCache<maps::BytesKey, std::shared_ptr<const PodEntry>>;

  KubeletPodMetaProvider(std::shared_ptr<HTTPClient> http_client, std::string url, log::Logger logger,
                         instrument::scope::Scope scope, Options options);
  Error Refresh(cache::LookupRefreshType type,
                cache::RefreshReadsRunner<maps::BytesKey, std::shared_ptr<const PodEntry>> reads,
                cache::RefreshModificationsRunner<maps::BytesKey, std::shared_ptr<const PodEntry>> modifications);

  std::shared_ptr<HTTPClient> http_client_;
  std::string url_;
  log::Logger logger_;
  Options options_;
  instrument::scope::Counter requests_;
  instrument::scope::Counter errors_;
  std::unique_ptr<Cache> pods_by_container_id_;

  absl::Mutex refresh_mu_;
  std::string body_ ABSL_GUARDED_BY(refresh_mu_);
  std::unique_ptr<simdjson::dom::parser> parser_ ABSL_GUARDED_BY(refresh_mu_);
  std::vector<std::shared_ptr<const PodEntry>> updates_ ABSL_GUARDED_BY(refresh_mu_);
  bool started_ = false;
};

// The pods endpoint of the kubelet section: kubeletNodePodsEndpoint, else "https://<address>:<port>/pods".
Result<std::string> PodsEndpoint(const config::GraphiteKubernetesPodMetaAttributesConfiguration& cfg,
                                 std::string_view kubernetes_node_ip);

// The client for the pods endpoint: the bearer token of kubeletNodeBearerTokenFile (default the service-account
// token), re-read as it rotates, and the kubelet's certificate checked against the service-account CA unless
// kubeletNodeTLSInsecureSkipVerify is set to true.
Result<std::shared_ptr<HTTPClient>> PodsEndpointHTTPClient(
    const config::GraphiteKubernetesPodMetaAttributesConfiguration& cfg, std::string_view user_agent,
    std::shared_ptr<http::Client> client = nullptr);

}  // namespace quorv::kube
