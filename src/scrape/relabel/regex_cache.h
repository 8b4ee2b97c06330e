#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/cache/lru_cache.h"
#include "base/errors/error.h"
#include "base/metrics/scope.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "scrape/relabel/regexp.h"

namespace quorv::relabel {

struct RegexCacheOptions {
  // The cache reports under its sub-scope "relabel_regex_cache" (and the LRU's "lru-cache" below it); none
  // reports nothing.
  std::shared_ptr<metrics::Scope> metrics;
  // The clock of entry expiry; none means the system clock.
  cache::NowFunc now;

  Result<void> Validate() const { return {}; }
};

// Compiled expressions shared by pattern text, so that rebuilding scrape jobs compiles each distinct pattern once
// per 30 minutes. At most 10,000 patterns; an entry lives 30 minutes after it was compiled; an invalid pattern is
// not remembered (it fails again at every request). Safe for any number of tasks: one task compiles a given
// pattern while the others asking for it wait for that result.
class RegexCache {
 public:
  explicit RegexCache(RegexCacheOptions opts = {});

  Result<Regexp> ParseRegex(std::string_view pattern);

 private:
  cache::LRU<Regexp> lru_;
};

std::unique_ptr<RegexCache> NewRegexCache(RegexCacheOptions opts = {});

// The start-up step of the process's one regex cache: puts it in the context and gives the component that holds it
// until the steps after it, which compile their rules through it, have stopped.
Result<component::ComponentPtr> StartRegexCache(component::ServerContext& ctx);

}  // namespace quorv::relabel
