#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"

// What bounds a piece of work: an optional deadline and a cancellation signal shared by the contexts derived from
// it. Cancelling a context cancels every context derived from it and runs the callbacks registered on them. A value,
// cheap to copy: copies share the signal.
namespace quorv::core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // A new root context: no deadline, and cancelled only by its own Cancel.
  Context();

  // A context that is cancelled with this one (or on its own), with the same deadline.
  Context Child() const;
  Context WithCancel() const { return Child(); }
  // This context with a deadline of now + timeout, or its own deadline when that is earlier; it shares the signal.
  Context WithTimeout(std::chrono::nanoseconds timeout) const;

  // Key and value pairs that a call made under this context sends along (gRPC metadata, keys in lower case).
  using OutgoingMetadata = std::vector<std::pair<std::string, std::string>>;
  // This context with these pairs after the ones it already carries; it shares the signal and the deadline. Shared,
  // so that a caller that sends the same pairs on every call builds them once.
  Context WithOutgoingMetadata(std::shared_ptr<const OutgoingMetadata> md) const;
  // Every pair carried, in the order they were added.
  OutgoingMetadata GetOutgoingMetadata() const;
  bool HasOutgoingMetadata() const { return metadata_ != nullptr; }

  // Idempotent; runs each registered callback once, on the calling thread, outside the lock.
  void Cancel() const;
  bool Cancelled() const { return state_->done.load(std::memory_order_acquire); }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // The time left before the deadline (zero once it has passed); nothing without a deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const;
  // ErrCanceled once cancelled, ErrDeadlineExceeded once the deadline has passed, else no error.
  Error Err() const;
  bool Done() const { return Cancelled() || (deadline_ && Clock::now() >= *deadline_); }

  // Registers a callback for the cancellation; when the context is already cancelled it runs at once. The id removes
  // it again (Unregister), which waits for nothing: a callback that is running may still finish. The deadline runs
  // no callback: a caller that waits bounds the wait by it.
  uint64_t Register(Callback cb) const;
  void Unregister(uint64_t id) const;

 private:
  struct State {
    std::atomic<bool> done{false};
    std::mutex mu;
    uint64_t next_id = 1;
    // In id order (ids only grow), so an id is found by binary search; an unregistered entry is left empty and the
    // empty ones are dropped once they are the majority, which keeps both Register and Unregister cheap with
    // thousands of children on one context.
    std::vector<std::pair<uint64_t, Callback>> callbacks;
    size_t removed = 0;
    // The parent's entry for this child, removed when the child goes.
    std::weak_ptr<State> parent;
    uint64_t parent_id = 0;
    ~State();
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<State> state_;
  // A list of the shared pieces added by WithOutgoingMetadata, newest last.
  struct MetadataLink {
    std::shared_ptr<const MetadataLink> prev;
    std::shared_ptr<const OutgoingMetadata> md;
  };
  std::shared_ptr<const MetadataLink> metadata_;
};

// Keeps a callback registered for its own lifetime.
class ContextRegistration {
 public:
  ContextRegistration(const Context& ctx, Context::Callback cb) : ctx_(ctx), id_(ctx.Register(std::move(cb))) {}
  ~ContextRegistration() { ctx_.Unregister(id_); }
  ContextRegistration(const ContextRegistration&) = delete;
  ContextRegistration& operator=(const ContextRegistration&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

// "context deadline exceeded", carrying the gRPC code DeadlineExceeded; one shared value.
const Error& ErrDeadlineExceeded();
// "context canceled", carrying the gRPC code Canceled; one shared value.
const Error& ErrCanceled();

}  // namespace quorv::core
