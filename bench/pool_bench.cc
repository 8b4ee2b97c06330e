// The payload byte pool and the object pools under 1 and 8 threads. allocs_per_iter counts heap allocations made by
// each thread inside its timed loop (averaged over threads); once a pool is warm it must be 0.
#include <benchmark/benchmark.h>

#include <memory>

#include "alloc_counter.h"
#include "base/pool/object_pool.h"
#include "base/pool/pool.h"
#include "base/proto/payload_pool.h"

namespace quorv {
namespace {

proto::Pool& PayloadPool() {
  static proto::Pool* pool = new proto::Pool();
  return *pool;
}

// Sizes cycle over small and large buckets, as payload copies and compression outputs do.
constexpr int64_t kSizes[] = {300, 4000, 20000, 100000, 786432, 900000};

void BM_PayloadPoolGetPut(benchmark::State& state) {
  proto::Pool& pool = PayloadPool();
  // Warm this thread's share of every bucket it uses.
  for (int round = 0; round < 4; ++round) {
    for (int64_t s : kSizes) pool.PayloadBytesPoolPut(pool.PayloadBytesPoolGet(s));
  }
  size_t i = static_cast<size_t>(state.thread_index());
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    proto::PayloadBytes b = pool.PayloadBytesPoolGet(kSizes[i++ % std::size(kSizes)]);
    b.Value()[0] = 1;
    benchmark::DoNotOptimize(b.Value().data());
    pool.PayloadBytesPoolPut(std::move(b));
  }
  state.counters["allocs_per_iter"] = bench_alloc::PerIteration(state, before);
}
BENCHMARK(BM_PayloadPoolGetPut)->Threads(1)->Threads(8)->UseRealTime();

// Each thread holds a few arrays at once, as a sender with requests in flight does.
void BM_PayloadPoolHoldFour(benchmark::State& state) {
  proto::Pool& pool = PayloadPool();
  for (int k = 0; k < 4; ++k) pool.PayloadBytesPoolPut(pool.PayloadBytesPoolGet(65536));
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    proto::PayloadBytes a = pool.PayloadBytesPoolGet(60000), b = pool.PayloadBytesPoolGet(60000),
                        c = pool.PayloadBytesPoolGet(60000), d = pool.PayloadBytesPoolGet(60000);
    benchmark::DoNotOptimize(a.Value().data());
    pool.PayloadBytesPoolPut(std::move(a));
    pool.PayloadBytesPoolPut(std::move(b));
    pool.PayloadBytesPoolPut(std::move(c));
    pool.PayloadBytesPoolPut(std::move(d));
  }
  state.counters["allocs_per_iter"] = bench_alloc::PerIteration(state, before);
}
BENCHMARK(BM_PayloadPoolHoldFour)->Threads(1)->Threads(8)->UseRealTime();

pool::Pool<std::unique_ptr<int>>& TypedPool() {
  static auto* p = [] {
    auto* p = new pool::Pool<std::unique_ptr<int>>();
    p->Init([] { return std::make_unique<int>(0); });
    return p;
  }();
  return *p;
}

pool::FixedObjectPool<std::unique_ptr<int>>& FixedPool() {
  static auto* p = [] {
    auto* p = new pool::FixedObjectPool<std::unique_ptr<int>>(pool::NewObjectPoolOptions().SetSize(1024));
    p->Init([] { return std::make_unique<int>(0); });
    return p;
  }();
  return *p;
}

// Take one object and give it back.
template <class P, P& (*Get)()>
void BM_ObjectPoolGetPut(benchmark::State& state) {
  P& p = Get();
  p.Put(p.Get());
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    auto v = p.Get();
    benchmark::DoNotOptimize(v.get());
    p.Put(std::move(v));
  }
  state.counters["allocs_per_iter"] = bench_alloc::PerIteration(state, before);
}
BENCHMARK(BM_ObjectPoolGetPut<pool::Pool<std::unique_ptr<int>>, TypedPool>)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ObjectPoolGetPut<pool::FixedObjectPool<std::unique_ptr<int>>, FixedPool>)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace quorv
