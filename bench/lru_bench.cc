// The LRU cache under 1 and 8 threads: Get hits, and Get misses that run the loader (new keys evicting old
// ones, and expired entries reloaded in place).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/cache/lru_cache.h"

namespace {

using quorv::Result;
using quorv::cache::LRU;
using quorv::cache::LRUOptions;

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < 100000; ++i) k.push_back("namespace/pod-" + std::to_string(i) + ";relabel");
    return k;
  }();
  return keys;
}

const quorv::cache::LoaderFunc<int> kLoader = [](std::stop_token, std::string_view key) -> Result<int> {
  return static_cast<int>(key.size());
};

std::unique_ptr<LRU<int>> shared_cache;

void BM_GetHit(benchmark::State& state) {
  const auto& keys = Keys();
  if (state.thread_index() == 0) {
    shared_cache = quorv::cache::NewLRU<int>();
    for (int i = 0; i < 1000; ++i) (void)shared_cache->Get(keys[i], kLoader);
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto v = shared_cache->Get(keys[i++ % 1000], kLoader);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetHit)->Threads(1)->Threads(8)->UseRealTime();

// Each Get asks for a key long evicted from a cache of 1,000 entries: miss, evict the least recently
// accessed, load, insert.
void BM_GetMissNewKey(benchmark::State& state) {
  const auto& keys = Keys();
  if (state.thread_index() == 0) shared_cache = quorv::cache::NewLRU<int>(LRUOptions{.max_entries = 1000});
  size_t i = static_cast<size_t>(state.thread_index()) * (keys.size() / 8);
  for (auto _ : state) {
    auto v = shared_cache->Get(keys[i++ % keys.size()], kLoader);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMissNewKey)->Threads(1)->Threads(8)->UseRealTime();

// Entries expire as soon as they are stored, so every Get reloads an existing entry.
void BM_GetMissExpired(benchmark::State& state) {
  const auto& keys = Keys();
  if (state.thread_index() == 0)
    shared_cache = quorv::cache::NewLRU<int>(LRUOptions{.ttl = std::chrono::nanoseconds(-1)});
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto v = shared_cache->Get(keys[i++ % 1000], kLoader);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMissExpired)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
