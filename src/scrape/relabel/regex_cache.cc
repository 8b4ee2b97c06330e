/*
 * Looks up compiled expressions by pattern text in an LRU cache, calling NewRegexp on a miss, and
 * ties the process-wide cache to the start-up sequence.
 */
#include "scrape/relabel/regex_cache.h"

namespace quorv::relabel {

namespace {

cache::LRUOptions LRUOptionsFor(RegexCacheOptions opts) {
  cache::LRUOptions lru;
  if (opts.metrics) lru.metrics = opts.metrics->SubScope("relabel_regex_cache");
  lru.now = std::move(opts.now);
  return lru;
}

}  // namespace

RegexCache::RegexCache(RegexCacheOptions opts) : lru_(LRUOptionsFor(std::move(opts))) {}

Result<Regexp> RegexCache::ParseRegex(std::string_view pattern) {
  Result<Regexp> r =
      lru_.Get(pattern, [](std::stop_token, std::string_view key) -> Result<Regexp> { return NewRegexp(key); });
  if (!r) return Fail(errors::Propagate(r.error()));
  return r;
}

std::unique_ptr<RegexCache> NewRegexCache(RegexCacheOptions opts) {
  return std::make_unique<RegexCache>(std::move(opts));
}

Result<component::ComponentPtr> StartRegexCache(component::ServerContext& ctx) {
  std::shared_ptr<RegexCache> cache = NewRegexCache();
  ctx.regex_cache = cache.get();
  // The context holds only a raw pointer; the cache stays alive through the shared pointer
  // captured here, even though the stop function itself does nothing.
  return component::FromStop("regex cache", [cache]() -> Error { return {}; });
}

}  // namespace quorv::relabel
