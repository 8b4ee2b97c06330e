/*
 * Maps control-group inodes to container identifiers by walking the control-group tree, and keeps
 * the result in a cache. CachingResolver::New builds a provider through the constructor it is
 * given, then a cache whose refresh function calls the provider's Refresh and stores each pair
 * under its inode. Lookups are answered by that cache.
 */
#include "lines/cgroups.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/log/cache_log.h"

namespace quorv::lines::cgroups {
namespace {

class TreeProvider final : public ContainerIDProvider {
 public:
  explicit TreeProvider(std::string root) : root_(std::move(root)), pattern_(std::string(kContainerIDPattern)) {}

  Result<std::vector<ContainerIDResolved>> Refresh() override {
    namespace fs = std::filesystem;
    std::vector<ContainerIDResolved> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    if (ec) return Fail(errors::Errorf("reading control groups under {}: {}", root_, ec.message()));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return Fail(errors::Errorf("reading control groups under {}: {}", root_, ec.message()));
      // Symbolic links are not followed: each control group is listed once, under its own directory.
      if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
      // Only the last path component is searched, so a child such as init inside a container's
      // directory is not taken for the container.
      const std::string name = it->path().filename().string();
      re2::StringPiece id;
      // Unanchored, so the identifier may have text around it, as 64 hex digits do between docker-
      // and .scope. The one submatch asked for is the whole match, whichever alternative of the
      // pattern applied.
      if (!pattern_.Match(name, 0, name.size(), RE2::UNANCHORED, &id, 1)) continue;
      struct stat st {};
      // A group can vanish between the listing and this call; it is left out rather than failing
      // the refresh.
      if (::stat(it->path().c_str(), &st) != 0) continue;
      out.push_back({std::string(id.data(), id.size()), uint64_t(st.st_ino)});
    }
    return out;
  }

 private:
  std::string root_;
  RE2 pattern_;
};

}  // namespace

Result<std::unique_ptr<ContainerIDProvider>> NewNoopProvider() {
  return std::unique_ptr<ContainerIDProvider>(std::make_unique<NoopProvider>());
}

Result<std::unique_ptr<ContainerIDProvider>> NewContainerIDProvider(std::string root) {
  std::error_code ec;
  // A check that fails, as for a missing root, also gives false and ends in the same error.
  if (!std::filesystem::is_directory(root, ec)) {
    return Fail(errors::Errorf("control group root {} is not a readable directory", root));
  }
  return std::unique_ptr<ContainerIDProvider>(std::make_unique<TreeProvider>(std::move(root)));
}

Result<std::unique_ptr<CachingResolver>> CachingResolver::New(const ProviderConstructor& provider,
                                                              std::chrono::nanoseconds refresh_interval,
                                                              log::Logger logger) {
  auto p = provider();
  if (!p) return Fail(p.error());
  const auto interval = refresh_interval.count() != 0 ? refresh_interval : kDefaultRefreshInterval;
  std::unique_ptr<CachingResolver> r(new CachingResolver());
  r->provider_ = std::move(*p);
  // Stays valid when r is moved, as r owns the provider through a pointer. provider_ is declared
  // before cache_, so the cache, whose refresh function uses this pointer, is destroyed first.
  ContainerIDProvider* prov = r->provider_.get();
  cache::LookupRefreshableCacheOptions<uint64_t, std::string> o;
  o.refresh_interval = interval;
  o.key_found_ttl = interval;
  o.key_not_found_ttl = interval;
  o.logger = log::CacheLogFunc(std::move(logger));
  // A miss and the periodic refresh alike reload the whole mapping.
  o.refresh_fn = [prov](cache::LookupRefreshType, const uint64_t&, cache::RefreshReadsRunner<uint64_t, std::string>,
                        cache::RefreshModificationsRunner<uint64_t, std::string> modifications) -> Error {
    // The tree is read before modifications is called, so a failed read changes no entry.
    auto pairs = prov->Refresh();
    if (!pairs) return pairs.error();
    return modifications([&](const cache::RefreshModificationsWithLockFunctions<uint64_t, std::string>& m) -> Error {
      // Inodes that have gone are not deleted here; key_found_ttl ends them.
      for (auto& p : *pairs) m.Set(p.inode, std::move(p.container_id));
      return {};
    });
  };
  auto c = cache::NewLookupRefreshableUint64KeyedCache<std::string>(std::move(o));
  if (!c) return Fail(c.error());
  r->cache_ = std::move(*c);
  return r;
}

}  // namespace quorv::lines::cgroups
