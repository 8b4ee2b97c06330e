#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cache/lookup_refreshable_cache.h"
#include "base/errors/error.h"
#include "core/log/logger.h"

// Container identifiers by control-group inode number: DogStatsD clients that cannot read their container
// identifier send the inode of their control group ("in-<number>") instead, which the host's control-group tree
// maps back to a container.
namespace quorv::lines::cgroups {

inline constexpr std::string_view kDefaultCgroupRoot = "/sys/fs/cgroup";
inline constexpr std::chrono::nanoseconds kDefaultRefreshInterval = std::chrono::seconds(300);
// What names a container in a control-group directory name.
inline constexpr std::string_view kContainerIDPattern =
    "([0-9a-f]{64})|([0-9a-f]{32}-\\d+)|([0-9a-f]{8}(-[0-9a-f]{4}){4}$)";

struct ContainerIDResolved {
  std::string container_id;
  uint64_t inode = 0;
};

class ContainerIDProvider {
 public:
  virtual ~ContainerIDProvider() = default;
  // The host's current inode-to-container mapping.
  virtual Result<std::vector<ContainerIDResolved>> Refresh() = 0;
};

using ProviderConstructor = std::function<Result<std::unique_ptr<ContainerIDProvider>>()>;

// Knows no container.
class NoopProvider final : public ContainerIDProvider {
 public:
  Result<std::vector<ContainerIDResolved>> Refresh() override { return std::vector<ContainerIDResolved>{}; }
};

Result<std::unique_ptr<ContainerIDProvider>> NewNoopProvider();
// The control-group tree under root: every directory whose name holds a container identifier, with its inode.
// Fails when root is not a readable directory.
Result<std::unique_ptr<ContainerIDProvider>> NewContainerIDProvider(std::string root = std::string(kDefaultCgroupRoot));

// Inode lookups through a cache that the provider refills, as a whole every interval and on a miss.
class CachingResolver {
 public:
  // The interval is 300 s when zero; it is also the lifetime of found and not-found entries.
  static Result<std::unique_ptr<CachingResolver>> New(const ProviderConstructor& provider,
                                                      std::chrono::nanoseconds refresh_interval, log::Logger logger);
  // The first refresh, then one every interval on the cache's own task until the resolver is destroyed.
  Error Start() { return cache_->StartRefreshing(); }
  std::optional<std::string> LookupIDByInode(uint64_t inode) { return cache_->Lookup(inode); }

 private:
  using Cache = cache::LookupRefreshableCache<uint64_t, std::string>;
  std::unique_ptr<ContainerIDProvider> provider_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace quorv::lines::cgroups
