#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// A cancellation signal shared by a pool, its loops and their fetches: cancelling a context cancels every
// context derived from it and runs the callbacks registered on them.
namespace quorv::scrape {

class Context {
 public:
  using Callback = std::function<void()>;

  // A new root context.
  Context();
  // A context that is cancelled with its parent (or on its own).
  Context Child() const;

  // Idempotent; runs each registered callback once, on the calling thread, outside the lock.
  void Cancel() const;
  bool Done() const { return state_->done.load(std::memory_order_acquire); }

  // Registers a callback for the cancellation; when the context is already done it runs at once. The id removes
  // it again (Unregister), which waits for nothing: a callback that is running may still finish.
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

  std::shared_ptr<State> state_;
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

}  // namespace quorv::scrape
