/*
 * Measures what label sets cost in time and in memory: hashing them, copying them, packing them
 * into the compact form and walking that form. Most inputs come from one generator of
 * node-exporter-like series and are built before the timed loops, so the loops cover only the
 * operation itself. Where allocations are reported, the thread's counter is read just before the
 * loop and turned into a per-iteration figure after it. The last benchmark fills a map with many
 * series and compares the bytes each takes in the two forms.
 */
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/labels/compact.h"
#include "base/labels/labels.h"

namespace {

using quorv::labels::CompactLabelBuilder;
using quorv::labels::CompactLabels;
using quorv::labels::Labels;

Labels NodeSeries(int i) {
  static const char* modes[] = {"idle", "iowait", "irq", "nice", "softirq", "steal", "system", "user"};
  return Labels::FromStrings("__name__", "node_cpu_seconds_total", "cpu", std::to_string(i / 8 % 64), "mode",
                             modes[i % 8], "instance", "10.0.3." + std::to_string(i / 512 % 250) + ":9100", "job",
                             "node-exporter", "cluster", "prod-eu-1");
}

void BM_LabelsHash(benchmark::State& state) {
  const Labels ls = NodeSeries(42);
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) benchmark::DoNotOptimize(ls.Hash());
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  // ByteSize() less 32 per label is the figure the memory benchmark below uses for the text block;
  // two bytes per label are added to it. With six labels that is ByteSize() - 192 + 12.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ls.ByteSize() - 32 * ls.Len() + 2 * ls.Len()));
}
BENCHMARK(BM_LabelsHash);

// One value of 2,000 characters makes up nearly all of the input, in contrast to the short texts
// of BM_LabelsHash.
void BM_LabelsHashLong(benchmark::State& state) {
  const Labels ls = Labels::FromStrings("__name__", "kube_pod_annotations", "annotation", std::string(2000, 'a'), "pod",
                                        "web-7d9f", "namespace", "default");
  for (auto _ : state) benchmark::DoNotOptimize(ls.Hash());
}
BENCHMARK(BM_LabelsHashLong);

void BM_LabelsHashForLabels(benchmark::State& state) {
  const Labels ls = NodeSeries(42);
  const std::vector<std::string> names = {"instance", "job"};
  // Kept outside the loop so that storage it has gained in one call can serve the next.
  std::string buf;
  for (auto _ : state) benchmark::DoNotOptimize(ls.HashForLabels(buf, names));
}
BENCHMARK(BM_LabelsHashForLabels);

// A copy shares the texts: the pair array and one reference count.
void BM_LabelsCopy(benchmark::State& state) {
  const Labels ls = NodeSeries(42);
  for (auto _ : state) benchmark::DoNotOptimize(ls.Copy());
}
BENCHMARK(BM_LabelsCopy);

// Uses the same series as BM_LabelsCopy, so the two times can be compared directly.
void BM_LabelsDeepCopy(benchmark::State& state) {
  const Labels ls = NodeSeries(42);
  for (auto _ : state) benchmark::DoNotOptimize(ls.DeepCopy());
}
BENCHMARK(BM_LabelsDeepCopy);

// Packing a series for the payload state: one reusable builder, one copy out.
void BM_CompactBuild(benchmark::State& state) {
  const Labels ls = NodeSeries(42);
  // The builder outlives the iterations, so any growth in the first Build is spread over all of
  // them in the allocation count.
  CompactLabelBuilder b;
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    b.Build(ls);
    benchmark::DoNotOptimize(b.AsCompact());
  }
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
}
BENCHMARK(BM_CompactBuild);

void BM_CompactRange(benchmark::State& state) {
  const CompactLabels c = CompactLabels::FromLabels(NodeSeries(42));
  for (auto _ : state) {
    // Adding up the sizes gives every visited pair a visible effect, so the walk cannot be
    // optimised away.
    size_t n = 0;
    c.Range([&n](std::string_view name, std::string_view value) {
      n += name.size() + value.size();
      return true;
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CompactRange);

// What one remembered series costs: the handle plus its heap block as the allocator sizes it (usable size plus
// the 8-byte chunk header of glibc's malloc), against the same set kept as a label set.
void BM_RememberedSeriesBytes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Labels> series;
  for (int i = 0; i < n; ++i) series.push_back(NodeSeries(i));
  double compact_bytes = 0, labels_bytes = 0, packed = 0;
  for (auto _ : state) {
    absl::flat_hash_map<uint64_t, CompactLabels> state_map;
    state_map.reserve(static_cast<size_t>(n));
    CompactLabelBuilder b;
    for (const Labels& ls : series) {
      b.Build(ls);
      // emplace keeps the first entry when a hash repeats, while the averages below divide by n.
      // They rely on the n series having n different hashes.
      state_map.emplace(ls.Hash(), b.AsCompact());
    }
    compact_bytes = 0;
    packed = 0;
    for (const auto& [h, c] : state_map) {
      // Bytes() starts behind a header within the block. The difference of the two sizes is that
      // header's length, so stepping back by it yields the address malloc returned, the only one
      // malloc_usable_size accepts. With 104 bytes allocated and 100 in view, the step is 4.
      const void* block = c.Bytes().data() - (c.AllocatedBytes() - c.Bytes().size());
      compact_bytes += double(sizeof(CompactLabels) + malloc_usable_size(const_cast<void*>(block)) + 8);
      packed += double(c.Bytes().size());
    }
    benchmark::DoNotOptimize(state_map);
  }
  // Computed from sizes, not measured, and outside the timed loop because it does not depend on
  // the iterations.
  for (const Labels& ls : series) {
    // The pair array and the text block, each with its chunk header, plus the set itself.
    labels_bytes +=
        double(sizeof(Labels) + ls.Len() * sizeof(quorv::labels::Label) + 8 + (ls.ByteSize() - 32 * ls.Len()) + 16 + 8);
  }
  state.counters["compact_bytes_per_series"] = compact_bytes / n;
  state.counters["packed_bytes_per_series"] = packed / n;
  state.counters["labels_bytes_per_series"] = labels_bytes / n;
}
BENCHMARK(BM_RememberedSeriesBytes)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
