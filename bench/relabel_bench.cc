#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/labels/labels.h"
#include "scrape/relabel/config.h"
#include "scrape/relabel/processor.h"
#include "scrape/relabel/regexp.h"

#include <re2/re2.h>

namespace {

using quorv::labels::Configuration;
using quorv::labels::Labels;
using quorv::relabel::Config;

Config Rule(std::string action, std::vector<std::string> sources, std::string regex, std::string target = "",
            std::optional<std::string> replacement = std::nullopt) {
  Configuration c;
  c.action = std::move(action);
  if (!sources.empty()) c.source_labels = std::move(sources);
  if (!regex.empty()) c.regex = std::move(regex);
  c.target_label = std::move(target);
  c.replacement = std::move(replacement);
  auto r = quorv::relabel::NewConfig(c);
  if (!r) std::abort();
  return *r;
}

// What a scrape loop passes: the parsed labels plus the target's, as views.
const Labels& NodeSeries() {
  static const Labels ls = Labels::FromStrings(
      "__name__", "node_cpu_seconds_total", "cpu", "3", "mode", "iowait", "instance", "10.0.3.17:9100", "job",
      "node-exporter", "namespace", "monitoring", "pod", "node-exporter-7x2kq", "pod_template_hash", "7d9f8b6c5");
  return ls;
}

void Run(benchmark::State& state, quorv::relabel::Processor& p, const std::vector<Config>& rules) {
  const Labels& in = NodeSeries();
  Labels scratch;
  const uint64_t before = bench_alloc::t_allocs;
  int64_t kept = 0;
  for (auto _ : state) {
    scratch.Reset();
    for (const auto& l : in) scratch.Push(l.name, l.value);
    kept += p.Process(scratch, rules);
  }
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  state.counters["kept"] = benchmark::Counter(double(kept) / double(state.iterations()));
}

// A typical metric-relabelling chain: drop runtime series, derive a host label, add a constant, drop a noisy
// label, keep the families that matter.
std::vector<Config> TypicalChain() {
  return {
      Rule("drop", {"__name__"}, "go_.*|process_.*|promhttp_.*"),
      Rule("replace", {"instance"}, "(.*):\\d+", "host"),
      Rule("replace", {}, "", "cluster", "prod-eu-1"),
      Rule("labeldrop", {}, "pod_template_hash|controller_revision_hash"),
      Rule("keep", {"__name__"}, "node_(cpu|memory|filesystem|network)_.*"),
  };
}

void BM_RelabelTypicalChain(benchmark::State& state) {
  auto p = quorv::relabel::NewMemoryEfficientProcessor();
  Run(state, *p, TypicalChain());
}
BENCHMARK(BM_RelabelTypicalChain);

void BM_RelabelTypicalChainPlain(benchmark::State& state) {
  auto p = quorv::relabel::NewProcessor();
  Run(state, *p, TypicalChain());
}
BENCHMARK(BM_RelabelTypicalChainPlain);

// Keep and drop by regular expressions only: a list of names (a literal set), a joined pair, a mode filter.
void BM_RelabelKeepDropChain(benchmark::State& state) {
  auto p = quorv::relabel::NewMemoryEfficientProcessor();
  const std::vector<Config> rules = {
      Rule("keep", {"__name__"},
           "node_cpu_seconds_total|node_memory_MemAvailable_bytes|node_memory_MemTotal_bytes|"
           "node_filesystem_avail_bytes|node_filesystem_size_bytes|node_network_receive_bytes_total|"
           "node_network_transmit_bytes_total|node_load1|node_load5|node_load15"),
      Rule("drop", {"mode"}, "idle|steal|guest.*"),
      Rule("drop", {"namespace", "pod"}, "kube-system;.*|monitoring;prometheus-.*"),
      Rule("keep", {"job"}, "node-exporter|kubelet"),
  };
  Run(state, *p, rules);
}
BENCHMARK(BM_RelabelKeepDropChain);

void BM_RelabelHashMod(benchmark::State& state) {
  auto p = quorv::relabel::NewMemoryEfficientProcessor();
  Configuration c;
  c.action = "hashmod";
  c.source_labels = std::vector<std::string>{"instance"};
  c.target_label = "__tmp_hash";
  c.modulus = 16;
  Run(state, *p, {*quorv::relabel::NewConfig(c)});
}
BENCHMARK(BM_RelabelHashMod);

// The fast paths against RE2 on the same pattern and text.
void BM_RegexpPrefix(benchmark::State& state) {
  const auto re = *quorv::relabel::NewRegexp("node_memory_.*");
  const bool fast = state.range(0) == 1;
  const std::string text = "node_memory_MemAvailable_bytes";
  for (auto _ : state) {
    benchmark::DoNotOptimize(fast ? re.MatchString(text) : RE2::FullMatch(text, *re.re2()));
  }
  state.SetLabel(fast ? "fast path" : "RE2");
}
BENCHMARK(BM_RegexpPrefix)->Arg(1)->Arg(0);

void BM_RegexpLiteralList(benchmark::State& state) {
  const auto re = *quorv::relabel::NewRegexp(
      "node_cpu_seconds_total|node_memory_MemAvailable_bytes|node_memory_MemTotal_bytes|"
      "node_filesystem_avail_bytes|node_filesystem_size_bytes|node_network_receive_bytes_total|"
      "node_network_transmit_bytes_total|node_load1|node_load5|node_load15");
  const bool fast = state.range(0) == 1;
  const std::string text = "node_network_transmit_bytes_total";
  for (auto _ : state) {
    benchmark::DoNotOptimize(fast ? re.MatchString(text) : RE2::FullMatch(text, *re.re2()));
  }
  state.SetLabel(fast ? "fast path" : "RE2");
}
BENCHMARK(BM_RegexpLiteralList)->Arg(1)->Arg(0);

}  // namespace
