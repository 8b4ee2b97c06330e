// Counts heap allocations per thread, for benchmarks that show a warm path allocates nothing. Include it from
// exactly one file of a benchmark executable: it replaces the global operator new.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_alloc {
inline thread_local uint64_t t_allocs = 0;

// Heap allocations made by this thread since `before`, per iteration of the state, averaged over threads.
inline benchmark::Counter PerIteration(const benchmark::State& state, uint64_t before) {
  return benchmark::Counter(double(t_allocs - before) / double(state.iterations()), benchmark::Counter::kAvgThreads);
}
}  // namespace bench_alloc

// None of these is inlined: seen through, g++ takes the malloc/free pairs for mismatched new and delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++bench_alloc::t_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
