#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/handlers/clock.h"
#include "traces/sender/best_effort_sender.h"

namespace quorv::traces::sender {

// A receiver's sender: hands every batch to the current best-effort sender, checks the backend's parameters every
// second and, when they changed, builds a new best-effort sender and retires the old one, which drains on a
// thread of its own. The first check always builds a second sender, even when nothing changed.
class DynamicSender final : public Sender, public std::enable_shared_from_this<DynamicSender> {
 public:
  static constexpr std::chrono::seconds kPauseBetweenConfigChecks{1};

  struct Options {
    std::shared_ptr<const ConfigReader> config_reader;
    IngestSpanBatchFn ingest;
    config::SpansCompressionConfiguration compression;
    instrument::scope::Scope scope;
    log::Logger logger;
    SenderEnv env;
    // Schedules the checks.
    std::shared_ptr<handlers::Clock> ticker;
  };

  static std::shared_ptr<DynamicSender> New(Options options);
  ~DynamicSender() override;

  // Builds the first best-effort sender from the parameters in force and schedules the checks. Called once.
  void Start();
  void EnqueueBatch(const core::Context& ctx, BatchPtr batch) override;
  // Ends the checks, closes the current sender (waiting for its close) and waits for the retired ones. Called once,
  // last.
  void Close();

  // The best-effort sender in force (for tests).
  std::shared_ptr<BestEffortSpanBatchSender> Current() const;

 private:
  // A best-effort sender and the batches being handed to it outside mu_. Once it is no longer the one in force
  // the count only falls, and it is closed when it reaches zero, so no batch reaches it after its close.
  struct Delegate {
    explicit Delegate(std::shared_ptr<BestEffortSpanBatchSender> s) : sender(std::move(s)) {}
    bool Idle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return forwarding == 0; }
    // Waits for the hand-overs in progress, then closes the sender.
    void CloseWhenIdle();

    const std::shared_ptr<BestEffortSpanBatchSender> sender;
    absl::Mutex mu;
    int forwarding ABSL_GUARDED_BY(mu) = 0;
  };

  explicit DynamicSender(Options options);
  void Check();
  void Schedule() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Swap(const SpanBatchSenderConfig& cfg) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void JoinRetired() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Options options_;
  const instrument::scope::Counter swap_count_;
  // Taken before a Delegate's own mutex, never after it.
  mutable absl::Mutex mu_;
  std::shared_ptr<Delegate> delegate_ ABSL_GUARDED_BY(mu_);
  std::optional<SpanBatchSenderConfig> current_config_ ABSL_GUARDED_BY(mu_);
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  std::unique_ptr<handlers::Timer> timer_ ABSL_GUARDED_BY(mu_);
  struct Retired {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Retired> retired_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::traces::sender
