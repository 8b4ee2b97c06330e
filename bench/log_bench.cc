// Cost of logging: an entry that is written, and entries that are dropped by the sampler or the level.
// Heap allocations are counted by replacing the global operator new; the dropped paths must show none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/log/build.h"
#include "core/log/sampler.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

void* CountedAlloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* CountedAlignedAlloc(std::size_t n, std::align_val_t al) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  std::size_t a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t al) { return CountedAlignedAlloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return CountedAlignedAlloc(n, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace quorv;

log::Logger MakeLogger(std::optional<log::SamplingConfig> sampling,
                       const std::vector<std::string>& paths = {"stdout"}) {
  log::LoggerConfig cfg;
  cfg.sampling = sampling;
  cfg.output_paths = paths;
  cfg.error_output_paths = paths;
  cfg.initial_fields = {{"cluster", "bench"}};
  log::BuildOptions options;
  options.stdout_sink = std::make_shared<log::DiscardSink>();
  auto logger = log::NewLogger(cfg, options);
  if (!logger) std::abort();
  return logger->Named("scrape").With({log::String("component", "scraper")});
}

void ReportAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

void LogFewFields(const log::Logger& logger) {
  logger.Info("scrape finished", {log::String("target", "http://10.0.0.1:9100/metrics"), log::Int("samples", 1234),
                                  log::Float("ratio", 0.25), log::Duration("took", std::chrono::milliseconds(15))});
}

// Encoded and handed to a sink that drops it: the cost of building the line.
void BM_LoggedEntry(benchmark::State& state) {
  log::Logger logger = MakeLogger(std::nullopt);
  LogFewFields(logger);  // warm the thread's buffer
  uint64_t before = g_allocs.load();
  for (auto _ : state) LogFewFields(logger);
  ReportAllocs(state, before);
}
BENCHMARK(BM_LoggedEntry);

// The same entry written to /dev/null through a file descriptor: adds the write call and the sink's lock.
void BM_LoggedEntryToFile(benchmark::State& state) {
  log::Logger logger = MakeLogger(std::nullopt, {"/dev/null"});
  LogFewFields(logger);
  uint64_t before = g_allocs.load();
  for (auto _ : state) LogFewFields(logger);
  ReportAllocs(state, before);
}
BENCHMARK(BM_LoggedEntryToFile);

// An entry with an error field: the error's text is built for the entry.
void BM_LoggedEntryWithError(benchmark::State& state) {
  log::Logger logger = MakeLogger(std::nullopt);
  Error err = errors::NoTrace(errors::Plain("connection refused"));
  logger.Warn("scrape failed", {log::Err(err)});
  uint64_t before = g_allocs.load();
  for (auto _ : state) logger.Warn("scrape failed", {log::Err(err), log::Int("attempt", 3)});
  ReportAllocs(state, before);
}
BENCHMARK(BM_LoggedEntryWithError);

// Dropped by the sampler: after the first entry of the window, every entry of this message is dropped.
void BM_SampledOutEntry(benchmark::State& state) {
  log::Logger logger = MakeLogger(log::SamplingConfig{1, 0});
  LogFewFields(logger);
  uint64_t before = g_allocs.load();
  for (auto _ : state) LogFewFields(logger);
  ReportAllocs(state, before);
}
BENCHMARK(BM_SampledOutEntry);

// The production sampling (first 100 per second, then every 100th) on a message logged in a tight loop.
void BM_ProductionSampledEntry(benchmark::State& state) {
  log::Logger logger = MakeLogger(log::SamplingConfig{});
  LogFewFields(logger);
  uint64_t before = g_allocs.load();
  for (auto _ : state) LogFewFields(logger);
  ReportAllocs(state, before);
}
BENCHMARK(BM_ProductionSampledEntry);

// The low-sampled twin on top of the production sampler.
void BM_LowSampledTwinEntry(benchmark::State& state) {
  log::Logger logger = log::WithLowSampling(MakeLogger(log::SamplingConfig{}));
  LogFewFields(logger);
  uint64_t before = g_allocs.load();
  for (auto _ : state) LogFewFields(logger);
  ReportAllocs(state, before);
}
BENCHMARK(BM_LowSampledTwinEntry);

// Below the level: dropped before the sampler.
void BM_DisabledLevelEntry(benchmark::State& state) {
  log::Logger logger = MakeLogger(log::SamplingConfig{});
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    logger.Debug("scrape details", {log::String("target", "http://10.0.0.1:9100/metrics"), log::Int("samples", 1)});
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_DisabledLevelEntry);

}  // namespace
