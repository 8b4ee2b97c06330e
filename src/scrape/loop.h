#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/errors/error.h"
#include "core/log/logger.h"
#include "scrape/appender.h"
#include "scrape/config_provider.h"
#include "scrape/context.h"
#include "scrape/runtime.h"
#include "scrape/scrape_client.h"
#include "scrape/scrape_config.h"
#include "scrape/scrape_metrics.h"
#include "scrape/target.h"
#include "scrape/tunnel.h"

// The scrape loop of one target: waits for the target's offset, then once per interval fetches, appends,
// reports and flushes. Loops are coroutines on the runtime's threads, never threads of their own.
namespace quorv::scrape {

class Loop {
 public:
  virtual ~Loop() = default;
  // Takes over other's payload state, appender and buffers (when other is a scrape loop); other must have
  // stopped and this one not yet run.
  virtual void CloneState(Loop& other) = 0;
  // Writes the staleness markers of a stopped loop's series and report series at stale_time and flushes them;
  // done runs once that flush has ended, on whatever thread ends it or before the call returns.
  virtual void EmitEndOfRunStalenessMarkers(const Context& ctx, std::chrono::system_clock::time_point stale_time,
                                            std::function<void()> done) = 0;
  virtual std::chrono::nanoseconds Interval() const = 0;
  // Starts the loop and returns at once; the loop runs until Stop or until its pool's context ends.
  virtual void Run() = 0;
  virtual bool StalenessMarkerEnabled() const = 0;
  // Ends the loop and waits until it has: a scrape in progress is completed first.
  virtual void Stop() = 0;
  // The first half of Stop: tells the loop to end, without waiting.
  virtual void RequestStop() = 0;
};

// What a test hands a scrape loop to watch it and to step it through time. In operation all are empty; an empty one
// is skipped.
struct LoopTestHooks {
  using Callback = std::function<void(Loop&)>;
  Callback run;                                    // at the start of the run
  Callback scrape_started;                         // before each scrape of the run
  Callback scrape_completed;                       // after each scrape of the run
  std::function<void(Loop&, const Error&)> error;  // with the first error of a failed scrape
  Callback stopped;                                // at the start of Stop
  Callback end_of_run;                             // at the start of EmitEndOfRunStalenessMarkers
  // Given each wait of the run (for the target's offset, then until each next scrape), returns the wait it does. A
  // test moves the clock that the loop's `now` reads instead and returns zero: the loop then keeps its schedule
  // whatever the load of the machine.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> wait;
};

// The per-sample scratch that loops borrow for each pass of a scrape; one serves a whole pool of loops.
class SampleScratchPool;
std::shared_ptr<SampleScratchPool> NewSampleScratchPool();

struct ScrapeLoopOptions {
  Context parent_ctx;
  std::shared_ptr<Target> target;
  std::shared_ptr<const ScrapeConfig> config;
  log::Logger logger;  // low-sampled
  log::Logger unsampled_logger;
  // The factory of the base appender; the loop wraps what it returns with limits.
  AppenderFactoryFn appender_factory;
  LimitOptions limits;
  NowFn now;
  std::shared_ptr<const ConfigurationProvider> config_provider;
  std::shared_ptr<ScrapeMetrics> metrics;
  uint64_t jitter_seed = 0;
  std::shared_ptr<const ScrapeClient> client;
  std::shared_ptr<TunnelProvider> tunnel_provider;
  std::chrono::nanoseconds scrape_timestamp_tolerance{std::chrono::milliseconds(10)};
  ScrapeRuntime* runtime = nullptr;
  std::shared_ptr<SampleScratchPool> scratch_pool;  // a loop of its own when empty
  // Absent in operation: thousands of loops would otherwise each carry seven empty callbacks.
  std::shared_ptr<const LoopTestHooks> test_hooks;
};

std::shared_ptr<Loop> NewScrapeLoop(ScrapeLoopOptions options);

// The options as the loops of a pool share them: one copy for all of its targets, without a target of its own,
// defaults filled in.
std::shared_ptr<const ScrapeLoopOptions> ShareScrapeLoopOptions(ScrapeLoopOptions options);
// A loop for target with options that ShareScrapeLoopOptions made.
std::shared_ptr<Loop> NewScrapeLoop(std::shared_ptr<const ScrapeLoopOptions> shared, std::shared_ptr<Target> target);

// Runs one scrape, with its report and flush, of a loop that NewScrapeLoop made and that is not running, and waits
// for it: for tests and benchmarks.
void ScrapeOnceForTest(Loop& loop, std::chrono::system_clock::time_point append_time);

// The wait before a loop's first scrape: its offset, carried on to the next multiple of slot in Unix time (the
// offset itself when slot is zero). The loops whose offsets fall within one slot then wake up together, at one
// timer, where each would wake its worker and the fetch thread on its own a fraction of a millisecond apart; every
// later scrape of a loop follows its first by whole intervals, so they stay together.
std::chrono::nanoseconds FirstScrapeWait(std::chrono::system_clock::time_point now, std::chrono::nanoseconds offset,
                                         std::chrono::nanoseconds slot);

// Places scrape times on the interval grid when they are within the tolerance of it.
class TimestampAligner {
 public:
  TimestampAligner(std::chrono::nanoseconds interval, std::chrono::nanoseconds tolerance)
      : interval_(interval), tolerance_(tolerance) {}
  std::chrono::system_clock::time_point AlignTimestamps(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point Grid() const { return grid_; }

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds tolerance_;
  std::chrono::system_clock::time_point grid_{};
  bool started_ = false;
};

// The text formats' suffix rule for a family's root name.
std::string_view HistogramRootName(std::string_view name);

}  // namespace quorv::scrape
