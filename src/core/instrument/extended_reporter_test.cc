/*
 * Tests the base reporter's lifecycle, the metrics each extended level reports, the plausibility
 * of the figures and the Prometheus process collector. The reporter tests run real timers of a
 * millisecond against a capturing reporter, so they wait with Eventually for a first report and
 * read the results after Stop and closer. The collector tests need no timer: each registers a
 * collector with its own registry and calls Gather. Figures that depend on the machine are checked
 * against lower bounds or wide tolerances.
 */
#include "core/instrument/extended_reporter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "base/build/sanitizers.h"
#include "base/testutil/eventually.h"
#include "core/instrument/process_collector.h"
#include "core/instrument/prom/registry.h"
#include "core/instrument/prom/text_writer.h"
#include "core/instrument/reporter.h"
#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::instrument {
namespace {

using std::chrono::milliseconds;

TEST(BaseReporterTest, LifecycleTexts) {
  std::atomic<int> runs{0};
  // The interval is checked by Start, not by the constructor, so building this reporter succeeds.
  BaseReporter zero(std::chrono::nanoseconds(0), [&] { ++runs; });
  EXPECT_EQ(zero.Start().Message(), "reporter report interval is invalid");

  BaseReporter r(milliseconds(1), [&] { ++runs; });
  // A Stop that comes too early fails without using the reporter up: the Start below still works.
  EXPECT_EQ(r.Stop().Message(), "reporter not running");
  ASSERT_FALSE(r.Start());
  EXPECT_EQ(r.Start().Message(), "reporter already started or stopped");
  EXPECT_TRUE(testutil::Eventually([&] { return runs.load() > 0; }));
  ASSERT_FALSE(r.Stop());
  EXPECT_GT(runs, 0);
  EXPECT_EQ(r.Stop().Message(), "reporter not running");
  // A base reporter runs once only, unlike the build reporter, which may start again after Stop.
  EXPECT_EQ(r.Start().Message(), "reporter already started or stopped");
}

// The names a level reports, once it has reported at least `want` (a level that reports nothing is given a few
// ticks to show it).
std::set<std::string> NamesAtLevel(ExtendedMetricsType::Value level, const std::set<std::string>& want) {
  auto reporter = std::make_shared<testing::CapturingReporter>();
  auto [root, closer] = scope::NewRootScope({.reporter = reporter}, milliseconds(1));
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& k : reporter->Allocated()) {
      // Being allocated is not enough, since the constructors create gauges that a level may never
      // update. A name counts once a gauge has a report or a counter a total other than zero, so
      // "process.num-fd-errors" stays out as long as the descriptors can be counted.
      if (!reporter->GaugeReports(k.name).empty() || reporter->CounterTotal(k.name) != 0) out.insert(k.name);
    }
    return out;
  };
  auto r = NewExtendedMetricsReporter(root, milliseconds(1), ExtendedMetricsType{level});
  EXPECT_FALSE(r->Start());
  // With an empty want the check below passes at once, so without this pause the level "none"
  // would be tested before a tick could report anything.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(testutil::Eventually([&] {
    auto got = names();
    // std::includes needs both ranges sorted, which std::set provides. It accepts extra names; the
    // caller's equality check does not.
    return std::includes(got.begin(), got.end(), want.begin(), want.end());
  }));
  EXPECT_FALSE(r->Stop());
  EXPECT_FALSE(closer());
  // Gathered again after the stop, to include names that came in after the wait ended.
  return names();
}

TEST(ExtendedReporterTest, WhatEachLevelReports) {
  const std::set<std::string> runtime = {"runtime.num-threads", "runtime.usable-cpus"};
  const std::set<std::string> memory = {"runtime.memory.allocated", "runtime.memory.heap", "runtime.memory.heapidle",
                                        "runtime.memory.heapinuse", "runtime.memory.stack"};
  // Takes a by value, so the shared runtime and memory sets are not changed while the cases are
  // built.
  auto with = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const std::set<std::string> process = {"process.num-fds"};
  const struct {
    ExtendedMetricsType::Value level;
    std::set<std::string> want;
  } cases[] = {
      {ExtendedMetricsType::kNone, {}},
      {ExtendedMetricsType::kSimple, runtime},
      {ExtendedMetricsType::kModerate, with(runtime, process)},
      {ExtendedMetricsType::kDetailed, with(with(runtime, memory), process)},
      {ExtendedMetricsType::kRuntime, with(runtime, memory)},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesAtLevel(c.level, c.want), c.want) << static_cast<int>(c.level);
}

TEST(ExtendedReporterTest, FiguresArePlausible) {
  auto reporter = std::make_shared<testing::CapturingReporter>();
  auto [root, closer] = scope::NewRootScope({.reporter = reporter}, milliseconds(1));
  // A thread that lives until the reporter has stopped, so that every report counts it.
  std::jthread extra([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
  });
  // The level "detailed" is the one that reports both the memory and the descriptor figures read
  // below.
  auto r = StartReportingExtendedMetrics(root, milliseconds(1), ExtendedMetricsType{ExtendedMetricsType::kDetailed});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(testutil::Eventually([&] {
    // Waits for one gauge of each timer, as the runtime and process reporters tick independently.
    return !reporter->GaugeReports("runtime.num-threads").empty() && !reporter->GaugeReports("process.num-fds").empty();
  }));
  ASSERT_FALSE((*r)->Stop());
  // Only after the reporter has stopped, so that the last thread count still includes this thread.
  extra.request_stop();
  extra.join();
  EXPECT_FALSE(closer());
  auto threads = reporter->GaugeReports("runtime.num-threads");
  ASSERT_FALSE(threads.empty());
  EXPECT_GE(threads.back(), 3);  // this one, the reporter's and the extra thread
  EXPECT_GE(reporter->GaugeReports("runtime.usable-cpus").back(), 1);
#if !QUORV_ADDRESS_SANITIZER  // the sanitiser's allocator gives the C library's statistics nothing to count
  EXPECT_GT(reporter->GaugeReports("runtime.memory.allocated").back(), 0);
#endif
  auto fds = reporter->GaugeReports("process.num-fds");
  ASSERT_FALSE(fds.empty());
  EXPECT_GE(fds.back(), 3);  // at least the standard streams
}

TEST(ProcessCollectorTest, ExportsTheStandardProcessMetrics) {
  prom::Registry reg;
  // Open descriptors must be asked for; the other options keep their defaults, so the collector
  // looks at the test's own process.
  ASSERT_FALSE(reg.Register(NewPrometheusProcessCollector({.report_open_fds = true})));
  auto g = reg.Gather();
  ASSERT_FALSE(g.error) << g.error.Message();
  std::map<std::string, const prom::MetricFamily*> by_name;
  // The pointers refer into g.families, so g has to outlive the map.
  for (const auto& f : g.families) by_name[f.name] = &f;
  struct Want {
    std::string name;
    std::string help;
    prom::MetricType type;
  };
  for (const Want& w : std::vector<Want>{
           {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            prom::MetricType::kCounter},
           {"process_open_fds", "Number of open file descriptors.", prom::MetricType::kGauge},
           {"process_max_fds", "Maximum number of open file descriptors.", prom::MetricType::kGauge},
           {"process_virtual_memory_bytes", "Virtual memory size in bytes.", prom::MetricType::kGauge},
           {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
            prom::MetricType::kGauge},
           {"process_resident_memory_bytes", "Resident memory size in bytes.", prom::MetricType::kGauge},
           {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            prom::MetricType::kGauge},
       }) {
    // Must stop the test on a missing name: operator[] below would insert a null pointer and then
    // dereference it.
    ASSERT_TRUE(by_name.contains(w.name)) << w.name;
    EXPECT_EQ(by_name[w.name]->help, w.help);
    EXPECT_EQ(by_name[w.name]->type, w.type);
  }
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The expected value is the soft limit, rlim_cur, not the hard one.
  EXPECT_EQ(by_name["process_max_fds"]->metrics[0].value, static_cast<double>(lim.rlim_cur));
  EXPECT_GE(by_name["process_open_fds"]->metrics[0].value, 3);
  // 1 << 20 is 1048576 bytes, one MiB, a floor that a running test program exceeds.
  EXPECT_GT(by_name["process_resident_memory_bytes"]->metrics[0].value, 1 << 20);
  double start = by_name["process_start_time_seconds"]->metrics[0].value;
  // An hour of tolerance allows for a long test run, yet a value counted from boot instead of the
  // epoch would still fail.
  EXPECT_NEAR(start, static_cast<double>(std::time(nullptr)), 3600);

  // Open descriptors are off by default; an unreadable process leaves the metrics out, or says why when asked.
  prom::Registry quiet;
  // The pid is 2147483632, far above the largest that Linux hands out, so no such process can
  // exist.
  ASSERT_FALSE(quiet.Register(NewPrometheusProcessCollector({.pid_fn = []() -> Result<int> { return 0x7ffffff0; }})));
  auto none = quiet.Gather();
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.families.empty());
  prom::Registry loud;
  ASSERT_FALSE(loud.Register(
      NewPrometheusProcessCollector({.pid_fn = []() -> Result<int> { return 0x7ffffff0; }, .report_errors = true})));
  // The same pid as above; report_errors alone turns the silent gap into an error from Gather.
  EXPECT_TRUE(loud.Gather().error);
}

}  // namespace
}  // namespace quorv::instrument
