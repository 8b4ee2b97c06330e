/*
 * Cancellation that spreads from parent to child: Cancel marks a state done and runs its
 * callbacks, one of which cancels each live child. The mutex orders Register against Cancel, so a
 * callback is either kept for Cancel or run at once by Register. A dying child takes its callback
 * out of the parent.
 */
#include "scrape/context.h"

namespace quorv::scrape {

Context::Context() : state_(std::make_shared<State>()) {}

Context::State::~State() {
  if (auto p = parent.lock()) Context(p).Unregister(parent_id);
}

Context Context::Child() const {
  Context child;
  // The parent holds the child only weakly, so a long-lived parent does not keep ended children alive.
  std::weak_ptr<State> weak = child.state_;
  child.state_->parent = state_;
  child.state_->parent_id = Register([weak] {
    if (auto s = weak.lock()) Context(s).Cancel();
  });
  return child;
}

void Context::Cancel() const {
  std::vector<std::pair<uint64_t, Callback>> cbs;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done.exchange(true, std::memory_order_acq_rel)) return;
    cbs.swap(state_->callbacks);
  }
  // Run with the lock released: a callback may drop the last reference to a child, whose
  // destructor locks this mutex again in Unregister.
  for (auto& [id, cb] : cbs) cb();
}

uint64_t Context::Register(Callback cb) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done.load(std::memory_order_acquire)) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void Context::Unregister(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  auto& cbs = state_->callbacks;
  for (size_t i = 0; i < cbs.size(); ++i) {
    if (cbs[i].first == id) {
      cbs.erase(cbs.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace quorv::scrape
