/*
 * Times how long relabelling one series takes, and matching one regular expression. Each chain
 * benchmark picks a processor, builds its rules and hands both to Run, which goes round the series
 * of NodeScrape, copies each into a scratch label set and passes it through the rules. Run reports
 * allocations and the share of series kept beside the time, so a change in what a chain filters
 * shows up in the counters. The two regexp benchmarks go without a processor and time MatchString
 * against RE2 on a fixed text.
 */
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/labels/labels.h"
#include "scrape/relabel/config.h"
#include "scrape/relabel/processor.h"
#include "scrape/relabel/regexp.h"

namespace {

using quorv::labels::Configuration;
using quorv::labels::Labels;
using quorv::relabel::Config;

// An empty sources list or regex leaves that field of the Configuration unset, so NewConfig sees
// it as not given rather than as an empty value; the constant-label rule in TypicalChain relies on
// both. A rule that NewConfig rejects aborts the whole program.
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

// One scrape of a node exporter, as a scrape loop passes each series to the chain: the parsed labels plus the
// target's. With vary_instance, every series comes from a different target, so no rule input repeats.
std::vector<Labels> NodeScrape(bool vary_instance) {
  // Builds 105 series: 64 of CPU time (8 CPUs by 8 modes), 10 of memory, 15 of filesystems (3
  // mounts by 5 names), 8 of network (2 devices by 4 names) and 8 others. The kept shares of the
  // chains follow from these counts.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> families;
  static const char* modes[] = {"idle", "iowait", "irq", "nice", "softirq", "steal", "system", "user"};
  for (int cpu = 0; cpu < 8; ++cpu) {
    for (const char* mode : modes)
      families.push_back({"node_cpu_seconds_total", {{"cpu", std::to_string(cpu)}, {"mode", mode}}});
  }
  for (const char* m : {"MemAvailable_bytes", "MemFree_bytes", "MemTotal_bytes", "Buffers_bytes", "Cached_bytes",
                        "SwapFree_bytes", "SwapTotal_bytes", "Active_bytes", "Inactive_bytes", "Dirty_bytes"}) {
    families.push_back({std::string("node_memory_") + m, {}});
  }
  for (const char* fs : {"/", "/boot", "/var/lib/kubelet"}) {
    for (const char* m : {"avail_bytes", "size_bytes", "files", "files_free", "readonly"}) {
      families.push_back(
          {std::string("node_filesystem_") + m, {{"device", "/dev/sda1"}, {"fstype", "ext4"}, {"mountpoint", fs}}});
    }
  }
  for (const char* dev : {"eth0", "lo"}) {
    for (const char* m :
         {"receive_bytes_total", "transmit_bytes_total", "receive_packets_total", "transmit_packets_total"}) {
      families.push_back({std::string("node_network_") + m, {{"device", dev}}});
    }
  }
  for (const char* m : {"go_goroutines", "go_threads", "go_memstats_alloc_bytes", "process_cpu_seconds_total",
                        "process_open_fds", "promhttp_metric_handler_requests_total", "node_load1", "node_load5"}) {
    families.push_back({m, {}});
  }
  std::vector<Labels> out;
  int i = 0;
  for (const auto& [name, extra] : families) {
    std::vector<quorv::labels::Label> pairs = {{"__name__", name}};
    for (const auto& [k, v] : extra) pairs.push_back({k, v});
    const std::string instance =
        vary_instance ? "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":9100" : "10.0.3.17:9100";
    ++i;
    pairs.push_back({"instance", instance});
    pairs.push_back({"job", "node-exporter"});
    pairs.push_back({"namespace", "monitoring"});
    pairs.push_back({"pod", "node-exporter-7x2kq"});
    pairs.push_back({"pod_template_hash", "7d9f8b6c5"});
    out.push_back(Labels::New(pairs));
  }
  return out;
}

void Run(benchmark::State& state, quorv::relabel::Processor& p, const std::vector<Config>& rules,
         bool vary_instance = false) {
  const std::vector<Labels> scrape = NodeScrape(vary_instance);
  Labels scratch;
  const uint64_t before = bench_alloc::t_allocs;
  int64_t kept = 0;
  size_t i = 0;
  for (auto _ : state) {
    const Labels& in = scrape[i];
    i = i + 1 == scrape.size() ? 0 : i + 1;
    // The scratch set is filled afresh from the const input, so the rules start from the scraped
    // labels and not from what the last pass left. The copy is inside the timed loop and is part
    // of each chain's figure.
    scratch.Reset();
    for (const auto& l : in) scratch.Push(l.name, l.value);
    kept += p.Process(scratch, rules);
  }
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  // TypicalChain drops 8 of the 105 series, six runtime ones by its first rule and node_load1 and
  // node_load5 by its last, so its share settles near 97 / 105 = 0.92.
  state.counters["kept"] = benchmark::Counter(double(kept) / double(state.iterations()));
  state.SetItemsProcessed(int64_t(state.iterations()));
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

// Every series from another target: the replace rule's captures run RE2 each time.
void BM_RelabelTypicalChainNoRepeats(benchmark::State& state) {
  auto p = quorv::relabel::NewMemoryEfficientProcessor();
  Run(state, *p, TypicalChain(), true);
}
BENCHMARK(BM_RelabelTypicalChainNoRepeats);

void BM_RelabelTypicalChainPlain(benchmark::State& state) {
  auto p = quorv::relabel::NewProcessor();
  Run(state, *p, TypicalChain());
}
BENCHMARK(BM_RelabelTypicalChainPlain);

// Keep and drop by regular expressions only: a list of names (a literal set), a joined pair, a mode filter.
void BM_RelabelKeepDropChain(benchmark::State& state) {
  auto p = quorv::relabel::NewMemoryEfficientProcessor();
  // The name list keeps 78 of the 105 series (node_load15 matches none), the mode filter takes out
  // idle and steal on 8 CPUs, 16 in all, and the last two rules let the rest pass, so kept is
  // about 62 / 105 = 0.59.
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

// Puts the instance value into one of 16 buckets and stores the bucket number in __tmp_hash. The
// series share one instance here, so the rule gets the same input on each pass.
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
  // The seventh of the ten names. It shares the prefix node_network_ with the sixth, so a matcher
  // has to read past that to tell them apart.
  const std::string text = "node_network_transmit_bytes_total";
  for (auto _ : state) {
    benchmark::DoNotOptimize(fast ? re.MatchString(text) : RE2::FullMatch(text, *re.re2()));
  }
  state.SetLabel(fast ? "fast path" : "RE2");
}
BENCHMARK(BM_RegexpLiteralList)->Arg(1)->Arg(0);

}  // namespace
