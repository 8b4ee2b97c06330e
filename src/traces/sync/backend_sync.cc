/*
 * Keeps the collector configuration current by calling the backend in a loop. StartSyncLoop checks
 * its arguments and starts a SyncLoop, whose steps follow one another: Sync makes the call through
 * PerformSync, AfterSync picks the wait with SyncBackoff and arms a timer, and the timer runs Sync
 * again. Cancelling the context leads to Stop from whichever step notices it. Steps and
 * cancellation may run on different threads, so the timer, the clock and the stopped flag are
 * shared under mu_.
 */
#include "traces/sync/backend_sync.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <random>

namespace quorv::traces::sync {

Error DynamicConfigHandler::Receive(const slimspan::CollectorConfig* cfg) {
  tag_rules_source_->Set(cfg);
  span_batch_config_source_->SetFromConfig(cfg);
  return {};
}

SyncCollectorFn SyncCollectorOf(std::shared_ptr<spanhandler::SpanHandlerClient> client) {
  // The function holds a share of the client, so the client lives at least as long as any copy of
  // the function.
  return [client = std::move(client)](const core::Context& ctx, const slimspan::SyncCollectorRequest& request,
                                      const spanhandler::CallOptions& options,
                                      spanhandler::Done<slimspan::SyncCollectorResponse> done) {
    client->SyncCollector(ctx, request, options, std::move(done));
  };
}

void PerformSync(const core::Context& ctx, const SyncCollectorFn& sync_collector, ConfigHandler& handler,
                 const log::Logger& logger, absl::AnyInvocable<void(Error) &&> done) {
  slimspan::SyncCollectorRequest request;
  // The handler is captured by reference and must live until done has run; SyncLoop ensures this
  // by holding itself in done. request is a local, so sync_collector may use it only until it
  // returns.
  sync_collector(ctx, request, spanhandler::CallOptions{},
                 [&handler, logger, done = std::move(done)](Result<slimspan::SyncCollectorResponse> response) mutable {
                   if (!response) {
                     Error err = errors::Propagate(response.error());
                     logger.Error("failed to sync collector with backend", {log::Err(err)});
                     std::move(done)(std::move(err));
                     return;
                   }
                   // cfg points into response, so it is valid only during Receive; a handler must
                   // copy what it wants to keep.
                   const slimspan::CollectorConfig* cfg =
                       response->collector_config ? &*response->collector_config : nullptr;
                   if (Error err = handler.Receive(cfg)) {
                     logger.Error("failed to process collector config from backend", {log::Err(err)});
                     std::move(done)(std::move(err));
                     return;
                   }
                   if (logger.Enabled(log::Level::kDebug)) {
                     // The request is built afresh because the one sent was a local of the outer
                     // call; both are empty.
                     const std::string req = slimspan::SyncCollectorRequest{}.String();
                     const std::string resp = response->String();
                     logger.Debug("spanhandler sync", {log::String("request", req), log::String("response", resp)});
                   }
                   std::move(done)(Error{});
                 });
}

// With interval at 15 s and random at 0.5, min is 7.5 s and max 22.5 s, so the wait is 15 s and
// the interval becomes 30 s.
std::chrono::nanoseconds SyncBackoff::Next(double random) {
  const double current = static_cast<double>(interval.count());
  const double delta = kRandomization * current;
  const double min = current - delta;
  const double max = current + delta;
  const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(min + random * (max - min + 1)));
  // Comparing before multiplying keeps the interval within kMax: it goes 15, 30, 60, 120 s and
  // stays there. The cap is on the interval, not the wait, which can reach 180 s.
  if (static_cast<double>(interval.count()) >= static_cast<double>(kMax.count()) / kMultiplier) {
    interval = kMax;
  } else {
    interval = std::chrono::nanoseconds(static_cast<int64_t>(current * kMultiplier));
  }
  return wait;
}

namespace {

// Nothing outside owns the loop for long: the pending timer or the call in flight holds a
// shared_ptr to it, and it is freed once the last such callback is dropped.
class SyncLoop final : public std::enable_shared_from_this<SyncLoop> {
 public:
  SyncLoop(const core::Context& ctx, SyncCollectorFn sync_collector, std::shared_ptr<ConfigHandler> handler,
           log::Logger logger, SyncLoopOptions options)
      : ctx_(ctx),
        sync_collector_(std::move(sync_collector)),
        handler_(std::move(handler)),
        logger_(std::move(logger)),
        options_(std::move(options)) {
    // Moved out of options_ so that clock_ is the loop's one lasting reference, which Stop can
    // release.
    clock_ = std::move(options_.clock);
    if (!options_.random) {
      options_.random = [gen = std::mt19937_64(std::random_device{}())]() mutable {
        return std::uniform_real_distribution<double>(0, 1)(gen);
      };
    }
  }

  void Start() {
    // Weak, so that the registration in the context does not keep the loop alive. This also needs
    // an existing shared_ptr owner, which is why it is not done in the constructor.
    std::weak_ptr<SyncLoop> weak = weak_from_this();
    registration_ = ctx_.Register([weak] {
      if (auto self = weak.lock()) self->OnCancel();
    });
    Sync(/*first=*/true);
  }

 private:
  void Sync(bool first) {
    {
      absl::MutexLock lock(&mu_);
      // An empty timer_ tells OnCancel that no wait is pending.
      timer_.reset();
      if (stopped_) return;
    }
    if (ctx_.Cancelled()) {
      Stop();
      return;
    }
    auto self = shared_from_this();
    PerformSync(ctx_, sync_collector_, *handler_, logger_,
                [self, first](Error err) mutable { self->AfterSync(first, std::move(err)); });
  }

  void AfterSync(bool first, Error err) {
    // The result of the first sync does not matter; later successes bring the wait back to its start.
    if (first || !err) backoff_.Reset();
    if (ctx_.Cancelled()) {
      Stop();
      return;
    }
    // Next returns a wait from the current interval and raises it afterwards: if the first three
    // syncs fail, the waits centre on 15, 30 and 60 s.
    const auto wait = backoff_.Next(options_.random());
    std::shared_ptr<handlers::Clock> clock;
    {
      absl::MutexLock lock(&mu_);
      if (stopped_) return;
      // Copied under the lock because Stop may move clock_ away at the same time.
      clock = clock_;
    }
    auto self = shared_from_this();
    auto timer = clock->AfterFunc(wait, [self] { self->Sync(/*first=*/false); });
    {
      absl::MutexLock lock(&mu_);
      // OnCancel does nothing while timer_ is empty, so a cancellation that came before this point
      // has to end the loop here.
      if (!stopped_ && !ctx_.Cancelled()) {
        timer_ = std::move(timer);
        return;
      }
    }
    // A cancellation between the check above and the timer is seen here.
    timer->Stop();
    Stop();
  }

  void OnCancel() {
    std::unique_ptr<handlers::Timer> timer;
    {
      absl::MutexLock lock(&mu_);
      if (!timer_) return;  // a call is in flight: its completion sees the cancellation
      timer = std::move(timer_);
    }
    timer->Stop();
    Stop();
  }

  // Lets go of the clock as well: a clock that keeps stopped timers' calls (and so this loop) must not be kept
  // alive by the loop in turn.
  void Stop() {
    std::shared_ptr<handlers::Clock> clock;
    {
      absl::MutexLock lock(&mu_);
      // Only the first caller gets past this, so on_stop runs once even when a step and a
      // cancellation both arrive here.
      if (stopped_) return;
      stopped_ = true;
      timer_.reset();
      clock = std::move(clock_);
    }
    // Done after mu_ is released, so neither the context nor on_stop is called with the lock held.
    ctx_.Unregister(registration_);
    if (options_.on_stop) options_.on_stop();
  }

  core::Context ctx_;
  SyncCollectorFn sync_collector_;
  std::shared_ptr<ConfigHandler> handler_;
  log::Logger logger_;
  SyncLoopOptions options_;
  uint64_t registration_ = 0;
  SyncBackoff backoff_;  // used by one step at a time

  absl::Mutex mu_;
  // The pending wait; it holds the loop until it fires or is stopped.
  std::unique_ptr<handlers::Timer> timer_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<handlers::Clock> clock_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

Error SyncLoopOptions::Validate() const {
  if (!clock) return errors::New("sync loop: no clock");
  return {};
}

Error StartSyncLoop(const core::Context& ctx, SyncCollectorFn sync_collector, std::shared_ptr<ConfigHandler> handler,
                    log::Logger logger, SyncLoopOptions options) {
  if (Error err = options.Validate()) return err;
  if (!handler || !sync_collector) return errors::New("sync loop: no handler or no sync function");
  auto loop = std::make_shared<SyncLoop>(ctx, std::move(sync_collector), std::move(handler), std::move(logger),
                                         std::move(options));
  loop->Start();
  return {};
}

}  // namespace quorv::traces::sync
