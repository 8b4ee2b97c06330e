/*
 * Finds the labels that Kubernetes metadata adds to a sample. A raw container reference is first
 * resolved to a container id, through a refreshable cache when pod metadata is enabled. The id and
 * the source address then select a pod, whose configured metadata, labels and annotations become
 * one label list, cached until the next reset. New validates the options and prepares the
 * sanitized label names, Start and Stop run the background parts, and MaybeResetCache only
 * requests a reset that the next label lookup carries out.
 */
#include "lines/augment.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/log/cache_log.h"
#include "lines/label_encoder.h"

namespace quorv::lines {
namespace {

constexpr std::string_view kInodePrefix = "in-";
constexpr std::string_view kContainerIDPrefix = "ci-";
constexpr std::string_view kLegacyContainerIDPrefix = "cid-";
constexpr size_t kBareContainerIDLength = 64;

// Appends 4 bytes for IPv4 and 16 for IPv6, so the two cannot give equal keys for the same
// container id. No address adds nothing.
void AppendAddressBytes(std::string& out, const std::optional<boost::asio::ip::address>& addr) {
  if (!addr) return;
  if (addr->is_v4()) {
    auto b = addr->to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    auto b = addr->to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
}

}  // namespace

// The other members read opts_ because options has been moved from, so opts_ must be declared
// before them. The parser configuration is dereferenced here, which is why New rejects a null one
// first.
KubeAugmenter::KubeAugmenter(KubeAugmenterOptions options)
    : opts_(std::move(options)),
      sanitizer_(NewSanitizer(*opts_.parser_config)),
      container_id_lookup_failed_(opts_.scope.SubScope("graphite_processor")
                                      .Tagged({{"error_type", "container_id_lookup_failed"}})
                                      .Counter("sample_warning")),
      label_not_found_(opts_.scope.SubScope("graphite_processor")
                           .Counter("pod_meta_attribution_metadata_lookup_add_metric_label_not_found")) {}

KubeAugmenter::~KubeAugmenter() { Stop(); }

Result<std::unique_ptr<KubeAugmenter>> KubeAugmenter::New(KubeAugmenterOptions options) {
  if (options.parser_config == nullptr) return Fail(errors::New("parser configuration is not set"));
  if (options.pod.enabled && options.pod.pod_meta_provider == nullptr) {
    return Fail(errors::New("pod meta provider is required when pod metadata attributes are enabled"));
  }
  for (const auto& [key, name] : options.pod.metadata) {
    if (Error err = kube::ValidatePodMetadataKey(key)) return Fail(err);
  }
  for (const auto& [key, name] : options.node.metadata) {
    if (key != "name") return Fail(errors::Errorf("invalid key: key={}, valid_keys=[name]", key));
  }
  std::unique_ptr<KubeAugmenter> a(new KubeAugmenter(std::move(options)));
  if (a->opts_.pod.enabled) {
    a->pod_metadata_ = a->SanitizeMetadataLabelNameMap(a->opts_.pod.metadata);
    a->pod_labels_ = a->SanitizeMetadataLabelNameMap(a->opts_.pod.labels);
    a->pod_annotations_ = a->SanitizeMetadataLabelNameMap(a->opts_.pod.annotations);
    a->node_metadata_ = a->SanitizeMetadataLabelNameMap(a->opts_.node.metadata);
    a->node_labels_ = a->SanitizeMetadataLabelNameMap(a->opts_.node.labels);
    a->node_annotations_ = a->SanitizeMetadataLabelNameMap(a->opts_.node.annotations);
    // The callback keeps a raw pointer, which stays valid because the augmenter lives on the heap
    // and owns the cache that calls it.
    KubeAugmenter* self = a.get();
    cache::LookupRefreshableCacheOptions<maps::BytesKey, std::string> o;
    o.refresh_interval = kContainerIDCacheTTL;
    o.key_found_ttl = kContainerIDCacheTTL;
    o.key_not_found_ttl = kContainerIDCacheTTL;
    o.logger = log::CacheLogFunc(a->opts_.sampled_logger);
    // Only a miss resolves anything; the periodic refresh only lets entries expire.
    o.refresh_fn = [self](cache::LookupRefreshType type, const maps::BytesKey& key,
                          cache::RefreshReadsRunner<maps::BytesKey, std::string>,
                          cache::RefreshModificationsRunner<maps::BytesKey, std::string> modifications) -> Error {
      if (type != cache::LookupRefreshTypeKeyMiss) return {};
      auto id = self->Resolve(key.view());
      // Returning without a modification leaves the key not found, which is no error;
      // key_not_found_ttl governs how long that answer lasts.
      if (!id) return {};
      return modifications([&](const cache::RefreshModificationsWithLockFunctions<maps::BytesKey, std::string>& m) {
        m.Set(key, std::move(*id));
        return Error();
      });
    };
    auto c = cache::NewLookupRefreshableBytesKeyedCache<std::string>(std::move(o));
    if (!c) return Fail(c.error());
    a->container_ids_ = std::move(*c);
  }
  return a;
}

// Maps each configured key to its sanitized label name. The sanitizer edits in place, so it works
// on a copy, and a name it cannot sanitize is dropped together with its key.
KubeAugmenter::NameMap KubeAugmenter::SanitizeMetadataLabelNameMap(const std::map<std::string, std::string>& m) {
  NameMap out;
  for (const auto& [key, name] : m) {
    std::string b = name;
    auto s = sanitizer_->SanitizeLabelNameInPlace(sanitize::Bytes(b.data(), b.size()));
    if (!s) continue;
    out.emplace_back(key, std::string(s->data(), s->size()));
  }
  return out;
}

Error KubeAugmenter::Start() {
  if (!opts_.pod.enabled) return {};
  opts_.pod.pod_meta_provider->Start();
  return container_ids_->StartRefreshing();
}

// Stops the refresh before the provider, the reverse of Start. The destructor calls this too, so
// it can run after an explicit Stop, and also when New fails to create the cache, where
// container_ids_ is still null.
void KubeAugmenter::Stop() {
  if (!opts_.pod.enabled) return;
  if (container_ids_) container_ids_->StopRefreshing();
  opts_.pod.pod_meta_provider->Stop();
}

// Reads a comma-separated list in which the last usable item wins. An inode that is malformed or
// not found is counted and leaves the earlier candidate in place: "cid-abc,in-42" gives "abc" if
// inode 42 is unknown, otherwise the id found for it. Items of no known form are ignored unless
// they are exactly 64 characters long, which are taken whole as an id.
std::optional<std::string> KubeAugmenter::Resolve(std::string_view raw) {
  std::string_view candidate;
  std::optional<std::string> from_inode;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    std::string_view item = raw.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.starts_with(kInodePrefix)) {
      std::string_view digits = item.substr(kInodePrefix.size());
      uint64_t inode = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
      // from_chars stops at the first non-digit without an error, so the end check is what rejects
      // "in-12x".
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        opts_.sampled_logger.Debug("unable to parse container id inode number",
                                   {log::String("cid", item), log::Err(errors::Plain("invalid inode number"))});
        container_id_lookup_failed_.Inc();
      } else if (auto id = opts_.inode_resolver ? opts_.inode_resolver(inode) : std::nullopt; id && !id->empty()) {
        // candidate is only a view, so the resolver's string is kept in from_inode, which outlives
        // the loop.
        from_inode = std::move(*id);
        candidate = *from_inode;
      } else {
        opts_.sampled_logger.Debug("container inode lookup failed", {log::String("cid", item)});
        container_id_lookup_failed_.Inc();
      }
    } else if (item.starts_with(kContainerIDPrefix)) {
      candidate = item.substr(kContainerIDPrefix.size());
    } else if (item.starts_with(kLegacyContainerIDPrefix)) {
      candidate = item.substr(kLegacyContainerIDPrefix.size());
    } else if (item.size() == kBareContainerIDLength) {
      candidate = item;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (candidate.empty()) return std::nullopt;
  return std::string(candidate);
}

// The returned view points into resolved_, so it holds only until the next successful call; copy
// it to keep it longer. Without the cache, when pod metadata is disabled, each call resolves anew.
std::optional<std::string_view> KubeAugmenter::ResolveContainerID(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  std::optional<std::string> id = container_ids_ ? container_ids_->Lookup(maps::BytesKey(raw)) : Resolve(raw);
  if (!id) return std::nullopt;
  resolved_ = std::move(*id);
  return std::string_view(resolved_);
}

void KubeAugmenter::MaybeResetCache(int64_t now_ms) {
  absl::MutexLock l(&mu_);
  // Zero means no call yet: the first one only sets the starting point, so a full period passes
  // before the first reset.
  if (last_reset_millis_ == 0) {
    last_reset_millis_ = now_ms;
    return;
  }
  if (now_ms - last_reset_millis_ > kAugmentationCacheResetMillis) {
    // Emptied at the next lookup, which runs under the worker lock: a list handed out may still be in use now.
    reset_pending_ = true;
    last_reset_millis_ = now_ms;
  }
}

// The pointer stays valid after the lock is released, until a later call finds a reset pending and
// clears the cache. A pod that is not found is not cached, so the next call asks the provider
// again. A cached list does not follow changes to the pod before the reset.
const std::vector<labels::Label>* KubeAugmenter::AugmentLabelsForContainer(
    std::string_view container_id, const std::optional<boost::asio::ip::address>& source) {
  if (!opts_.pod.enabled) return nullptr;
  absl::MutexLock l(&mu_);
  if (reset_pending_) {
    metadata_cache_.clear();
    reset_pending_ = false;
  }
  key_scratch_.assign(container_id);
  // The separator marks where the id ends and the address bytes begin.
  key_scratch_.push_back('\0');
  AppendAddressBytes(key_scratch_, source);
  if (auto it = metadata_cache_.find(key_scratch_); it != metadata_cache_.end()) return &it->second->labels;
  auto pod = opts_.pod.pod_meta_provider->Lookup(kube::SourceKey{container_id, source});
  if (!pod) return nullptr;
  auto built = BuildLabels(container_id, *pod);
  const std::vector<labels::Label>* out = &built->labels;
  // The cache holds pointers to the lists, so growing the map does not move a list already handed
  // out.
  metadata_cache_.emplace(key_scratch_, std::move(built));
  return out;
}

// Collects labels in a fixed order: pod metadata, labels and annotations, then the node's, then
// those extracted from annotations. All names and values share one byte buffer that the label
// views point into.
std::unique_ptr<KubeAugmenter::PodLabels> KubeAugmenter::BuildLabels(std::string_view container_id,
                                                                     const kube::KubeletPodMetadata& pod) {
  // Offsets first, views last: the bytes may move while they grow.
  std::vector<std::pair<std::pair<size_t, size_t>, std::pair<size_t, size_t>>> spans;
  auto out = std::make_unique<PodLabels>();
  int64_t missing = 0;
  auto add = [&](std::string_view name, std::string_view value) {
    const size_t n0 = out->bytes.size();
    out->bytes.append(name);
    const size_t v0 = out->bytes.size();
    out->bytes.append(value);
    // The sanitized value may be shorter than the original; the resize drops the tail so that the
    // next name starts right after it.
    auto v = sanitizer_->SanitizeLabelValueInPlace(sanitize::Bytes(out->bytes.data() + v0, value.size()));
    out->bytes.resize(v0 + v.size());
    spans.push_back({{n0, name.size()}, {v0, v.size()}});
  };
  auto add_from = [&](const NameMap& names, const std::map<std::string, std::string>& values) {
    for (const auto& [key, name] : names) {
      auto it = values.find(key);
      if (it == values.end()) {
        ++missing;
        continue;
      }
      add(name, it->second);
    }
  };
  for (const auto& [key, name] : pod_metadata_) {
    auto [value, ok] = pod.MetadataKey(key);
    if (!ok) {
      ++missing;
      continue;
    }
    add(name, value);
  }
  add_from(pod_labels_, pod.labels);
  add_from(pod_annotations_, pod.annotations);
  if (opts_.node.enabled) {
    for (const auto& [key, name] : node_metadata_) {
      if (key != "name") {
        ++missing;
        continue;
      }
      add(name, opts_.node.node_metadata.name);
    }
    add_from(node_labels_, opts_.node.node_metadata.labels);
    add_from(node_annotations_, opts_.node.node_metadata.annotations);
  }
  for (const std::string& configured : opts_.pod.extract_labels_from_annotations) {
    std::string annotation = configured;
    // With no container id, or one the pod does not list, the placeholder stays in the name and
    // the annotation is looked up as written.
    if (!container_id.empty() && annotation.find(kContainerNamePlaceholder) != std::string::npos) {
      if (auto c = pod.container_id_to_name_map.find(std::string(container_id));
          c != pod.container_id_to_name_map.end()) {
        for (size_t pos; (pos = annotation.find(kContainerNamePlaceholder)) != std::string::npos;) {
          annotation.replace(pos, kContainerNamePlaceholder.size(), c->second);
        }
      }
    }
    auto it = pod.annotations.find(annotation);
    if (it == pod.annotations.end()) continue;
    // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
    // so fails the check below.
    nlohmann::json doc = nlohmann::json::parse(it->second, nullptr, false);
    bool ok = doc.is_object();
    if (ok) {
      // One value that is not a string rejects the whole annotation, so no part of it becomes
      // labels. An empty object passes and adds none.
      for (const auto& [k, v] : doc.items()) ok = ok && v.is_string();
    }
    if (!ok) {
      opts_.sampled_logger.Debug("error parsing annotation value for tag extraction from annotations",
                                 {log::String("annotation", it->second),
                                  log::Err(errors::Plain("annotation value is not a JSON object of strings"))});
      continue;
    }
    for (const auto& [k, v] : doc.items()) {
      std::string name = k;
      auto s = sanitizer_->SanitizeLabelNameInPlace(sanitize::Bytes(name.data(), name.size()));
      if (!s) continue;
      add(std::string_view(s->data(), s->size()), v.get_ref<const std::string&>());
    }
  }
  // Counts configured keys absent from the pod or node, once per built list and not per sample.
  // Absent annotations in the extraction list are not included.
  if (missing > 0) label_not_found_.Inc(missing);
  out->labels.reserve(spans.size());
  for (const auto& [n, v] : spans) {
    // Names are encoded only now, over their original length, so the stored offsets still hold.
    // The buffer must not change once the views are taken.
    sanitizer_->SanitizeNameForEncodingInPlace(sanitize::Bytes(out->bytes.data() + n.first, n.second));
    out->labels.push_back({std::string_view(out->bytes).substr(n.first, n.second),
                           std::string_view(out->bytes).substr(v.first, v.second)});
  }
  return out;
}

}  // namespace quorv::lines
