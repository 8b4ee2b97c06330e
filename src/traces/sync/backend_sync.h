#pragma once

#include <absl/functional/any_invocable.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/errors/error.h"
#include "core/context.h"
#include "core/handlers/clock.h"
#include "core/log/logger.h"
#include "traces/sender/config_source.h"
#include "traces/spanhandler/client.h"
#include "traces/sync/tag_rules.h"

// The backend sync: SyncCollector of the span handler at start and then after jittered, backed-off waits, each
// answer's collector configuration handed to a handler that stores its parts where the pipeline reads them.
namespace quorv::traces::sync {

namespace slimspan = wire::slimspan;

// Takes each answer's collector configuration (null when the answer has none).
class ConfigHandler {
 public:
  virtual ~ConfigHandler() = default;
  virtual Error Receive(const slimspan::CollectorConfig* cfg) = 0;
};

// Stores the tag rules and the switch in one source and the sender settings in the other; never fails. The two
// sources are set one after the other, not under one lock.
class DynamicConfigHandler final : public ConfigHandler {
 public:
  DynamicConfigHandler(std::shared_ptr<TagRulesSource> tag_rules_source,
                       std::shared_ptr<sender::ConfigSource> span_batch_config_source)
      : tag_rules_source_(std::move(tag_rules_source)),
        span_batch_config_source_(std::move(span_batch_config_source)) {}

  Error Receive(const slimspan::CollectorConfig* cfg) override;

 private:
  std::shared_ptr<TagRulesSource> tag_rules_source_;
  std::shared_ptr<sender::ConfigSource> span_batch_config_source_;
};

// The SyncCollector operation of the chosen span-handler client.
using SyncCollectorFn =
    std::function<void(const core::Context&, const slimspan::SyncCollectorRequest&, const spanhandler::CallOptions&,
                       spanhandler::Done<slimspan::SyncCollectorResponse>)>;

// SyncCollector of client as a SyncCollectorFn; the client must outlive the loop.
SyncCollectorFn SyncCollectorOf(std::shared_ptr<spanhandler::SpanHandlerClient> client);

// One sync: an empty request with no call options of its own, bounded only by ctx. A failed call logs Error
// "failed to sync collector with backend"; a failure of the handler logs Error "failed to process collector
// config from backend"; a success logs Debug "spanhandler sync" with the request and response in text form. done
// runs once with the outcome.
void PerformSync(const core::Context& ctx, const SyncCollectorFn& sync_collector, ConfigHandler& handler,
                 const log::Logger& logger, absl::AnyInvocable<void(Error) &&> done);

// The waits between syncs: 15 s with ±50 % jitter, doubled after each failure up to 120 s (the jitter applies to
// the capped interval too), back to 15 s after each success.
struct SyncBackoff {
  static constexpr std::chrono::nanoseconds kInitial = std::chrono::seconds(15);
  static constexpr std::chrono::nanoseconds kMax = std::chrono::seconds(120);
  static constexpr double kMultiplier = 2;
  static constexpr double kRandomization = 0.5;

  std::chrono::nanoseconds interval = kInitial;

  // The next wait, uniform in [interval/2, interval*3/2] (one nanosecond more at most) for random in [0, 1); then
  // the interval is raised for the wait after it.
  std::chrono::nanoseconds Next(double random);
  void Reset() { interval = kInitial; }
};

struct SyncLoopOptions {
  std::shared_ptr<handlers::Clock> clock;  // the waits are its timers
  std::function<double()> random;          // uniform in [0, 1); default: a generator seeded at random
  std::function<void()> on_stop;           // runs once when the loop has ended

  // "sync loop: no clock" when clock is missing.
  Error Validate() const;
};

// Syncs at once, then after each wait, until ctx is cancelled: a wait in progress ends at once without a further
// call, and a call in progress is cancelled with ctx. Returns at once (an error only for invalid options, and then
// nothing runs); the loop runs on the clock's timers and the calls' completions, never two steps at a time, and
// keeps the handler for as long as it runs.
[[nodiscard]] Error StartSyncLoop(const core::Context& ctx, SyncCollectorFn sync_collector,
                                  std::shared_ptr<ConfigHandler> handler, log::Logger logger, SyncLoopOptions options);

}  // namespace quorv::traces::sync
