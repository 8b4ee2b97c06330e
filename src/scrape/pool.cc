/*
 * Turns target groups into running scrape loops, one for each distinct target hash. Sync builds
 * the targets of the groups, compares them by hash with the active ones, starts loops for the new
 * and stops those of the missing; Reload swaps the client and the loops, and Stop ends them. mtx_
 * lets one of these three run at a time, while target_mtx_ covers the two maps and is released
 * before a loop is waited for. So ActiveTargets, RequestStop and CancelSends still get through
 * during such a wait.
 */
#include "scrape/pool.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"

namespace quorv::scrape {
namespace {

using Clock = std::chrono::system_clock;

class ScrapePool final : public Pool {
 public:
  ScrapePool(std::shared_ptr<const scrape::ScrapeConfig> cfg, std::shared_ptr<ScrapeClient> client, std::string ua,
             ScrapePoolOptions o)
      : o_(std::move(o)), config_(std::move(cfg)), client_(std::move(client)), http_ua_(std::move(ua)) {
    if (o_.scrape_timestamp_tolerance.count() == 0) o_.scrape_timestamp_tolerance = std::chrono::milliseconds(10);
    if (!o_.now) o_.now = [] { return Clock::now(); };
    // The loops build their appenders through this, so that a stop can reach their sends. The loops may outlive
    // the pool: the list is shared with them.
    o_.appender_factory = [base = std::move(o_.appender_factory), made = appenders_](const Target& t,
                                                                                     const scrape::ScrapeConfig& c) {
      // base is the caller's factory: the capture moves it out before the lambda is assigned over
      // it, so this call does not come back here.
      auto a = base(t, c);
      if (a) made->Add(a);
      return a;
    };
  }

  // A snapshot in no fixed order. The Target objects are shared with the pool, so a later Sync may
  // set new labels on them.
  std::vector<std::shared_ptr<Target>> ActiveTargets() override {
    absl::MutexLock lock(&target_mtx_);
    std::vector<std::shared_ptr<Target>> out;
    out.reserve(active_targets_.size());
    for (auto& [h, t] : active_targets_) out.push_back(t);
    return out;
  }

  // Waits while Sync, Reload or Stop holds mtx_, which includes their wait for loops to end.
  std::shared_ptr<const scrape::ScrapeConfig> ScrapeConfig() override {
    absl::ReaderMutexLock lock(&mtx_);
    return config_;
  }

  void Sync(const std::vector<TargetGroup>& groups) override {
    absl::MutexLock lock(&mtx_);
    std::vector<std::shared_ptr<Target>> all;
    {
      absl::MutexLock tl(&target_mtx_);
      labels::Builder builder;
      std::vector<std::shared_ptr<Target>> group_targets;
      for (const auto& g : groups) {
        auto r = TargetsFromGroup(group_targets, builder, g, *config_);
        if (!r) {
          // A failed group adds nothing to the list, so its active targets count as gone and their
          // loops are stopped, unless another group yields the same hash.
          o_.logger.Error("creating targets failed", {log::Err(r.error())});
          continue;
        }
        all.insert(all.end(), group_targets.begin(), group_targets.end());
      }
    }
    SyncTargets(all);
  }

  Error Reload(std::shared_ptr<const scrape::ScrapeConfig> cfg) override {
    absl::MutexLock lock(&mtx_);
    // Made before anything changes: on an error the old configuration, client and loops go on as
    // they were.
    auto client = NewScrapeClient(*cfg, http_ua_, o_.runtime->fetch_ptr());
    if (!client) return errors::WithMessage(client.error(), "error creating HTTP client");
    config_ = std::move(cfg);
    std::shared_ptr<ScrapeClient> old_client = std::exchange(client_, std::move(*client));
    std::vector<std::pair<std::shared_ptr<Loop>, std::shared_ptr<Loop>>> swaps;
    {
      absl::MutexLock tl(&target_mtx_);
      for (auto& [hash, loop] : loops_) {
        // config_ and client_ are already the new ones, so the first call here remakes the shared
        // loop options.
        auto fresh = NewLoopForTarget(active_targets_.at(hash));
        swaps.emplace_back(loop, fresh);
        loop = fresh;
      }
    }
    // Every old loop is told to stop before any is waited for, so the reload takes one scrape at most.
    for (auto& [old_loop, fresh] : swaps) StopAsync(*old_loop);
    for (auto& [old_loop, fresh] : swaps) {
      // The state is copied after the old loop has ended and before the fresh one runs, so the two
      // do not work on the same target at once.
      old_loop->Stop();
      fresh->CloneState(*old_loop);
      fresh->Run();
    }
    // No loop uses the old client any more: its connections would only idle until their time-out.
    old_client->CloseIdleConnections();
    return {};
  }

  void Stop(bool emit_markers) override {
    absl::MutexLock lock(&mtx_);
    std::vector<std::pair<std::shared_ptr<Loop>, std::shared_ptr<Target>>> stopping;
    {
      absl::MutexLock tl(&target_mtx_);
      for (auto& [hash, loop] : loops_) {
        auto& t = active_targets_.at(hash);
        LogTarget("scrape shutting down, stopping scrape loop", *t);
        stopping.emplace_back(loop, t);
        o_.metrics->IncrTargetRemoved();
      }
      loops_.clear();
      active_targets_.clear();
    }
    for (auto& [loop, t] : stopping) StopAsync(*loop);
    for (auto& [loop, t] : stopping) {
      loop->Stop();
      if (emit_markers) ScheduleStalenessMarkers(loop, *t);
    }
    // The parent context of the loops, cancelled only after they have ended by their own stop.
    ctx_.Cancel();
    client_->CloseIdleConnections();
  }

  // Takes only target_mtx_, so a Stop that waits under mtx_ does not hold it up. The loops stay in
  // the maps and Stop asks them again, so Loop::RequestStop has to bear repeated calls.
  void RequestStop() override {
    absl::MutexLock tl(&target_mtx_);
    for (auto& [hash, loop] : loops_) StopAsync(*loop);
  }

  // Takes neither pool mutex: Stop may be holding mtx_ while it waits for a loop that is still in
  // a send.
  void CancelSends() override { appenders_->CancelSends(); }

 private:
  // The appenders made for the pool's loops, held weakly: they go with their loops.
  class Appenders {
   public:
    void Add(const std::shared_ptr<OptimizedAppender>& a) {
      absl::MutexLock lock(&mu_);
      // The expired ones are swept once the list has doubled since the last sweep: a pool that starts thousands of
      // loops at once would otherwise walk the whole list for each of them.
      if (made_.size() >= 2 * swept_size_) {
        std::erase_if(made_, [](const auto& w) { return w.expired(); });
        // The floor of 16 keeps an empty list from being swept on each Add. With 32 entries the
        // next Add sweeps; if 20 are still live, the following sweep comes at 40 entries, if 5
        // are, at 32.
        swept_size_ = std::max<size_t>(made_.size(), 16);
      }
      made_.push_back(a);
    }
    void CancelSends() {
      // Strong references are gathered under mu_ and used after its release, so loops can still
      // add appenders while the sends are being cancelled.
      std::vector<std::shared_ptr<OptimizedAppender>> live;
      {
        absl::MutexLock lock(&mu_);
        for (const auto& w : made_) {
          if (auto a = w.lock()) live.push_back(std::move(a));
        }
      }
      for (const auto& a : live) a->CancelSends();
    }

   private:
    absl::Mutex mu_;
    std::vector<std::weak_ptr<OptimizedAppender>> made_ ABSL_GUARDED_BY(mu_);
    size_t swept_size_ ABSL_GUARDED_BY(mu_) = 16;
  };

  // Asking every loop to stop before waiting for any lets them end in parallel.
  static void StopAsync(Loop& loop) { loop.RequestStop(); }

  void LogTarget(std::string_view msg, const Target& t) {
    const std::string labels_text = t.Labels()->String();
    o_.unsampled_logger.Info(msg, {log::Uint("targetHash", t.Hash()), log::String("targetLabels", labels_text),
                                   log::String("targetUrl", t.String())});
  }

  // Two entries with one hash are allowed: the second finds the first in active_targets_ and only
  // updates its labels, so one loop results and the last labels count.
  void SyncTargets(const std::vector<std::shared_ptr<Target>>& targets) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mtx_) {
    std::vector<std::shared_ptr<Loop>> to_start;
    std::vector<std::pair<std::shared_ptr<Loop>, std::shared_ptr<Target>>> stopping;
    {
      absl::MutexLock tl(&target_mtx_);
      if (targets.empty() && !active_targets_.empty()) o_.unsampled_logger.Warn("all targets getting cleared");
      absl::flat_hash_set<uint64_t> kept;
      for (const auto& t : targets) {
        const uint64_t hash = t->Hash();
        auto it = active_targets_.find(hash);
        if (it != active_targets_.end()) {
          // Replaced only when they differ, so that the loop's series cache survives syncs that change nothing.
          if (!it->second->SameDiscoveredLabels(*t)) {
            it->second->SetDiscoveredLabels(*t->DiscoveredLabels());
          }
          if (!(*it->second->RelabelingLabels() == *t->RelabelingLabels())) {
            it->second->SetRelabelingLabels(*t->RelabelingLabels());
          }
          kept.insert(hash);
          continue;
        }
        auto loop = NewLoopForTarget(t);
        active_targets_[hash] = t;
        loops_[hash] = loop;
        to_start.push_back(loop);
        kept.insert(hash);
        o_.metrics->IncrTargetAdded();
        LogTarget("adding new scrape target", *t);
      }
      for (auto it = active_targets_.begin(); it != active_targets_.end();) {
        const uint64_t hash = it->first;
        if (kept.contains(hash)) {
          // A target that went away and came back may still have markers scheduled from its
          // removal. New targets pass here too, as they are already in kept, and this happens
          // before their loops run.
          o_.staleness_processor->CancelProcessingForTarget(*it->second, nullptr);
          ++it;
          continue;
        }
        LogTarget("target no longer active, stopping scrape loop", *it->second);
        stopping.emplace_back(loops_.at(hash), it->second);
        loops_.erase(hash);
        active_targets_.erase(it++);
        o_.metrics->IncrTargetRemoved();
      }
    }
    // New loops start first, so that they need not wait for the last scrapes of the removed
    // targets.
    for (auto& loop : to_start) loop->Run();
    for (auto& [loop, t] : stopping) StopAsync(*loop);
    for (auto& [loop, t] : stopping) {
      loop->Stop();
      ScheduleStalenessMarkers(loop, *t);
    }
  }

  // Called after the loop's Stop, so the time passed on is taken after its last scrape. A failure
  // is only logged. Reload does not call this, as its targets carry on in fresh loops.
  void ScheduleStalenessMarkers(const std::shared_ptr<Loop>& loop, const Target& t) {
    if (!loop->StalenessMarkerEnabled()) return;
    if (Error err = o_.staleness_processor->ScheduleMarkersForLoop(t, loop, o_.now())) {
      o_.unsampled_logger.Error("failed to schedule staleness markers", {log::Err(err)});
    }
  }

  // Neither runs the loop nor enters it in loops_; the callers do both. The options are compared
  // by pointer, so a Reload with an equal configuration remakes them too.
  std::shared_ptr<Loop> NewLoopForTarget(const std::shared_ptr<Target>& t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mtx_) {
    // One copy of the options for every loop of a configuration and client.
    if (!loop_options_ || loop_options_->config != config_ || loop_options_->client != client_) {
      loop_options_ =
          ShareScrapeLoopOptions(ScrapeLoopOptions{.parent_ctx = ctx_,
                                                   .config = config_,
                                                   .logger = o_.logger,
                                                   .unsampled_logger = o_.unsampled_logger,
                                                   .appender_factory = o_.appender_factory,
                                                   .limits = LimitOptionsFromConfig(*config_),
                                                   .now = o_.now,
                                                   .config_provider = o_.config_provider,
                                                   .metrics = o_.metrics,
                                                   .jitter_seed = o_.jitter_seed,
                                                   .client = client_,
                                                   .tunnel_provider = o_.tunnel_provider,
                                                   .scrape_timestamp_tolerance = o_.scrape_timestamp_tolerance,
                                                   .runtime = o_.runtime,
                                                   .scratch_pool = scratch_pool_});
    }
    return NewScrapeLoop(loop_options_, t);
  }

  std::shared_ptr<Appenders> appenders_ = std::make_shared<Appenders>();
  const std::shared_ptr<SampleScratchPool> scratch_pool_ = NewSampleScratchPool();
  ScrapePoolOptions o_;
  Context ctx_;
  // Taken first: Sync, Reload and Stop run one at a time.
  absl::Mutex mtx_;
  std::shared_ptr<const scrape::ScrapeConfig> config_ ABSL_GUARDED_BY(mtx_);
  std::shared_ptr<ScrapeClient> client_ ABSL_GUARDED_BY(mtx_);
  // What the loops of config_ and client_ share; remade when either changes.
  std::shared_ptr<const ScrapeLoopOptions> loop_options_ ABSL_GUARDED_BY(mtx_);
  const std::string http_ua_;
  absl::Mutex target_mtx_ ABSL_ACQUIRED_AFTER(mtx_);
  // Both maps have the same keys, the targets' hashes, and change together under one hold of
  // target_mtx_. The at() calls that look up one map with a key of the other depend on it.
  absl::flat_hash_map<uint64_t, std::shared_ptr<Loop>> loops_ ABSL_GUARDED_BY(target_mtx_);
  absl::flat_hash_map<uint64_t, std::shared_ptr<Target>> active_targets_ ABSL_GUARDED_BY(target_mtx_);
};

}  // namespace

Result<std::shared_ptr<ScrapeClient>> NewScrapeClient(const ScrapeConfig& cfg, const std::string& user_agent,
                                                      const std::shared_ptr<FetchRuntime>& runtime) {
  // An interval of 15 s gives 45 s and is raised to 90 s; one of 60 s gives 180 s. Either way an
  // idle connection can last until the next scrape.
  const auto idle = std::max<std::chrono::nanoseconds>(3 * cfg.scrape_interval, std::chrono::seconds(90));
  return ScrapeClient::New(cfg.http_client_config, cfg.job_name,
                           ScrapeClientOptions{.user_agent = user_agent, .idle_conn_timeout = idle}, runtime);
}

// config_provider and runtime must be set, as both are used here at once. runtime and
// staleness_processor are raw pointers that the pool does not own, so they must outlive it. The
// user agent is read once and serves later reloads too.
Result<std::shared_ptr<Pool>> NewScrapePool(std::shared_ptr<const ScrapeConfig> cfg, ScrapePoolOptions options) {
  if (!options.logger.core()) options.logger = log::Nop();
  std::string ua = options.config_provider->UserAgent();
  auto client = NewScrapeClient(*cfg, ua, options.runtime->fetch_ptr());
  if (!client) return Fail(errors::WithMessage(client.error(), "error creating HTTP client"));
  return std::shared_ptr<Pool>(
      std::make_shared<ScrapePool>(std::move(cfg), std::move(*client), std::move(ua), std::move(options)));
}

}  // namespace quorv::scrape
