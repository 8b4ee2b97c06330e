#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cache/lookup_refreshable_cache.h"
#include "base/labels/labels.h"
#include "base/maps/bytes_key.h"
#include "base/sanitize/sanitize_types.h"
#include "core/instrument/scope/scope.h"
#include "core/kube/kubelet_pod_meta_provider.h"
#include "core/kube/node_meta_provider.h"
#include "core/log/logger.h"
#include "lines/line_parser.h"
#include "lines/parser_config.h"

// Kubernetes identity of line senders: the container field of a DogStatsD line ("c:" followed by identifiers:
// "ci-<id>", "cid-<id>", "in-<cgroup inode>", or a bare 64-byte identifier) resolves to a container, and the
// container, or else the sender's address, to its pod in the kubelet's pod list; the pod's (and the node's)
// configured metadata become labels.
namespace quorv::lines {

// The node the collector runs on, read once at start.
using NodeMetadata = kube::NodeMetadata;

struct PodMetaAttributesOptions {
  bool enabled = false;
  kube::KubeletPodMetaProvider* pod_meta_provider = nullptr;  // required when enabled; must outlive the augmenter
  std::map<std::string, std::string> metadata;                // "name"/"namespace" -> label name
  std::map<std::string, std::string> labels;                  // pod label key -> label name
  std::map<std::string, std::string> annotations;             // pod annotation key -> label name
  std::vector<std::string> extract_labels_from_annotations;   // may hold "%%container_name%%"
};

struct NodeMetaAttributesOptions {
  bool enabled = false;
  NodeMetadata node_metadata;
  std::map<std::string, std::string> metadata;  // "name" -> label name
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
};

// The container of a control-group inode, when it is known.
using InodeResolverFn = std::function<std::optional<std::string>(uint64_t inode)>;

inline constexpr std::string_view kContainerNamePlaceholder = "%%container_name%%";
inline constexpr int64_t kAugmentationCacheResetMillis = 2000;
inline constexpr std::chrono::nanoseconds kContainerIDCacheTTL = std::chrono::seconds(60);

struct KubeAugmenterOptions {
  const ParserConfig* parser_config = nullptr;  // required: names are sanitised by its dialect
  PodMetaAttributesOptions pod;
  NodeMetaAttributesOptions node;
  InodeResolverFn inode_resolver;  // none: inode items never resolve
  log::Logger sampled_logger;      // the processor's low-sampled logger
  instrument::scope::Scope scope;  // the handler's scope; counters go under "graphite_processor"
};

// Used by the line parser under the worker lock, which serialises every call but MaybeResetCache; the lists it
// hands out stay valid until its next call from the parser.
class KubeAugmenter final : public ContainerAugmenter {
 public:
  // Refuses metadata keys other than "name" and "namespace" for pods and other than "name" for the node.
  static Result<std::unique_ptr<KubeAugmenter>> New(KubeAugmenterOptions options);
  ~KubeAugmenter() override;

  std::optional<std::string_view> ResolveContainerID(std::string_view raw) override;
  const std::vector<labels::Label>* AugmentLabelsForContainer(
      std::string_view container_id, const std::optional<boost::asio::ip::address>& source) override;
  void MaybeResetCache(int64_t now_ms) override;

  // With pod augmentation: starts the pod metadata cache and the container-identifier cache's expiry.
  Error Start();
  void Stop();

  // The identifier of a raw container field value (the items split at ","; a later recognised item replaces an
  // earlier one), without caching.
  std::optional<std::string> Resolve(std::string_view raw);

  size_t CacheSizeForTesting() {
    absl::MutexLock l(&mu_);
    return metadata_cache_.size();
  }

 private:
  struct PodLabels {
    std::string bytes;  // names and values, one after another
    std::vector<labels::Label> labels;
  };
  using NameMap = std::vector<std::pair<std::string, std::string>>;  // source key -> sanitised label name

  explicit KubeAugmenter(KubeAugmenterOptions options);
  NameMap SanitizeMetadataLabelNameMap(const std::map<std::string, std::string>& m);
  std::unique_ptr<PodLabels> BuildLabels(std::string_view container_id, const kube::KubeletPodMetadata& pod);

  KubeAugmenterOptions opts_;
  std::unique_ptr<sanitize::Sanitizer> sanitizer_;
  NameMap pod_metadata_, pod_labels_, pod_annotations_, node_metadata_, node_labels_, node_annotations_;
  instrument::scope::Counter container_id_lookup_failed_, label_not_found_;
  // Raw field value -> identifier; only with pod augmentation, whose refresh expires its entries.
  std::unique_ptr<cache::LookupRefreshableCache<maps::BytesKey, std::string>> container_ids_;
  std::string resolved_;  // the identifier handed out last

  absl::Mutex mu_;
  // Keyed by the container identifier, a zero byte and the source address's bytes.
  absl::flat_hash_map<std::string, std::unique_ptr<PodLabels>> metadata_cache_ ABSL_GUARDED_BY(mu_);
  std::string key_scratch_ ABSL_GUARDED_BY(mu_);
  int64_t last_reset_millis_ ABSL_GUARDED_BY(mu_) = 0;
  bool reset_pending_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace quorv::lines
