// The discovery manager's intake of service-discovery updates for many jobs: what each update costs on the
// discoverer's thread while the consumer has not taken the last state yet, so that updates coalesce into the
// pending slots.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "discovery/prometheus/manager.h"
#include "discovery/prometheus/testing/fake_mechanism.h"

namespace {

using quorv::discovery::prometheus::JobTargets;
using quorv::discovery::prometheus::Manager;
using quorv::discovery::prometheus::ManagerOptions;
using quorv::discovery::prometheus::ScrapeConfig;
using quorv::discovery::prometheus::TargetGroup;
using quorv::discovery::prometheus::sd::GroupsSink;
using quorv::discovery::prometheus::sd::SDConfigOf;
using quorv::discovery::prometheus::testing::FakeHub;
using quorv::discovery::prometheus::testing::FakeSDConfig;
namespace labels = quorv::labels;

constexpr int kJobs = 1000;
constexpr int kTargetsPerGroup = 10;

// kJobs jobs; with shared, all of them use one entry, else each its own. The consumer takes the first state and
// then never comes back within the benchmark (an hour's update interval), so every later update coalesces.
struct Setup {
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::unique_ptr<Manager> manager;
  std::vector<GroupsSink> sinks;

  explicit Setup(bool shared) {
    ManagerOptions o;
    for (int j = 0; j < kJobs; ++j) {
      ScrapeConfig c;
      c.job_name = "job-" + std::to_string(j);
      c.sd_configs.push_back(std::make_shared<SDConfigOf<FakeSDConfig>>(
          FakeSDConfig{.id = shared ? "shared" : c.job_name, .fail = false, .hub = hub}));
      o.scrape_configs.push_back(std::move(c));
    }
    o.consumer = [](std::vector<JobTargets>) {};
    o.update_interval = std::chrono::hours(1);
    manager = std::move(*Manager::New(std::move(o)));
    (void)manager->Start();
    const size_t want = shared ? 1 : kJobs;
    while (hub->RunningCount() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (shared) {
      sinks.push_back(hub->Sink("shared"));
    } else {
      for (int j = 0; j < kJobs; ++j) sinks.push_back(hub->Sink("job-" + std::to_string(j)));
    }
  }
  ~Setup() { manager->Stop(); }
};

// One update of one group with kTargetsPerGroup targets; round alternates the addresses, so every update changes
// what its jobs hold.
std::vector<TargetGroup> Update(int round) {
  TargetGroup g;
  g.source = "src";
  for (int t = 0; t < kTargetsPerGroup; ++t) {
    g.targets.push_back(labels::Labels::FromStrings(
        "__address__", "10.0." + std::to_string(round % 2) + "." + std::to_string(t) + ":9100"));
  }
  return {std::move(g)};
}

// Every job's own discoverer sends one update: kJobs updates per iteration.
void BM_CoalesceOwnEntries(benchmark::State& state) {
  Setup s(false);
  const std::vector<TargetGroup> updates[2] = {Update(0), Update(1)};
  int round = 0;
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    ++round;
    for (auto& sink : s.sinks) sink(updates[round % 2]);
  }
  state.counters["allocs_per_update"] =
      benchmark::Counter(double(bench_alloc::t_allocs - before) / double(state.iterations() * kJobs));
  state.counters["updates"] = benchmark::Counter(double(state.iterations() * kJobs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoalesceOwnEntries)->Unit(benchmark::kMillisecond);

// One discoverer shared by every job sends one update, fanned out to kJobs jobs.
void BM_CoalesceSharedEntry(benchmark::State& state) {
  Setup s(true);
  const std::vector<TargetGroup> updates[2] = {Update(0), Update(1)};
  int round = 0;
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    ++round;
    s.sinks[0](updates[round % 2]);
  }
  state.counters["allocs_per_job"] =
      benchmark::Counter(double(bench_alloc::t_allocs - before) / double(state.iterations() * kJobs));
}
BENCHMARK(BM_CoalesceSharedEntry)->Unit(benchmark::kMillisecond);

}  // namespace
