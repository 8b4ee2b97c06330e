#include "traces/sender/dynamic_sender.h"

#include "core/os/thread_name.h"

namespace quorv::traces::sender {

std::shared_ptr<DynamicSender> DynamicSender::New(Options options) {
  return std::shared_ptr<DynamicSender>(new DynamicSender(std::move(options)));
}

DynamicSender::DynamicSender(Options options)
    : options_(std::move(options)), swap_count_(options_.scope.Counter("dynamic_sender_swap_count")) {}

DynamicSender::~DynamicSender() {
  absl::MutexLock lock(&mu_);
  done_ = true;
  if (timer_) timer_->Stop();
  for (Retired& r : retired_) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void DynamicSender::Start() {
  absl::MutexLock lock(&mu_);
  // The parameters of the first sender are not recorded, so the first check builds another.
  Swap(options_.config_reader->Get());
  Schedule();
}

void DynamicSender::Schedule() {
  if (done_) return;
  std::weak_ptr<DynamicSender> weak = weak_from_this();
  timer_ = options_.ticker->AfterFunc(kPauseBetweenConfigChecks, [weak] {
    if (auto self = weak.lock()) self->Check();
  });
}

void DynamicSender::Check() {
  absl::MutexLock lock(&mu_);
  if (done_) return;
  SpanBatchSenderConfig latest = options_.config_reader->Get();
  if (!current_config_ || !SameParams(*current_config_, latest)) {
    current_config_ = latest;
    Swap(latest);
  }
  JoinRetired();
  Schedule();
}

void DynamicSender::Swap(const SpanBatchSenderConfig& cfg) {
  swap_count_.Inc();
  auto next = std::make_shared<BestEffortSpanBatchSender>(cfg, options_.ingest, options_.compression, options_.scope,
                                                          options_.logger, options_.env);
  next->Start();
  std::shared_ptr<Delegate> previous = std::exchange(delegate_, std::make_shared<Delegate>(std::move(next)));
  if (!previous) return;
  // The retired sender drains through its own workers while the new one already takes batches.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  retired_.push_back({std::thread([previous, finished] {
                        os::SetThreadName("span-sender-close");
                        previous->CloseWhenIdle();
                        finished->store(true);
                      }),
                      finished});
}

void DynamicSender::Delegate::CloseWhenIdle() {
  {
    absl::MutexLock lock(&mu);
    mu.Await(absl::Condition(this, &Delegate::Idle));
  }
  sender->Close();
}

void DynamicSender::JoinRetired() {
  std::erase_if(retired_, [](Retired& r) {
    if (!r.finished->load()) return false;
    r.thread.join();
    return true;
  });
}

void DynamicSender::EnqueueBatch(const core::Context& ctx, BatchPtr batch) {
  // Only the pick of the sender is under the lock: a swap or another receiver's batch never waits on a hand-over.
  std::shared_ptr<Delegate> d;
  {
    absl::MutexLock lock(&mu_);
    if (!delegate_) return;
    d = delegate_;
    absl::MutexLock hold(&d->mu);
    ++d->forwarding;
  }
  d->sender->EnqueueBatch(ctx, std::move(batch));
  absl::MutexLock hold(&d->mu);
  --d->forwarding;
}

void DynamicSender::Close() {
  std::shared_ptr<Delegate> current;
  std::vector<Retired> retired;
  {
    absl::MutexLock lock(&mu_);
    done_ = true;
    if (timer_) timer_->Stop();
    current = delegate_;
    retired = std::move(retired_);
    retired_.clear();
  }
  // The closes wait for the queues to drain: no batch, check or reader waits for them on mu_.
  if (current) current->CloseWhenIdle();
  for (Retired& r : retired) r.thread.join();
}

std::shared_ptr<BestEffortSpanBatchSender> DynamicSender::Current() const {
  absl::MutexLock lock(&mu_);
  return delegate_ ? delegate_->sender : nullptr;
}

}  // namespace quorv::traces::sender
