/*
 * Passes cancellation, a deadline and outgoing metadata from a context to those derived from it.
 * Copies point at one State; Child makes a new one and registers a callback on the parent's, so
 * Cancel travels down the tree. Callbacks run with the mutex released, because dropping the last
 * reference to a child inside one calls Unregister on the parent, which locks it again.
 */
#include "core/context.h"

#include <algorithm>

namespace quorv::core {

Context::Context() : state_(std::make_shared<State>()) {}

Context::State::~State() {
  if (auto p = parent.lock()) Context(p).Unregister(parent_id);
}

Context Context::Child() const {
  Context child;
  child.deadline_ = deadline_;
  child.metadata_ = metadata_;
  // The parent holds the child only weakly, so a long-lived parent does not keep ended children alive.
  std::weak_ptr<State> weak = child.state_;
  child.state_->parent = state_;
  // On an already cancelled parent, Register runs the callback before it returns: the child comes
  // back cancelled, with parent_id 0, which Unregister ignores.
  child.state_->parent_id = Register([weak] {
    if (auto s = weak.lock()) Context(s).Cancel();
  });
  return child;
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  Context c = *this;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithOutgoingMetadata(std::shared_ptr<const OutgoingMetadata> md) const {
  Context c = *this;
  if (md && !md->empty()) c.metadata_ = std::make_shared<const MetadataLink>(MetadataLink{metadata_, std::move(md)});
  return c;
}

Context::OutgoingMetadata Context::GetOutgoingMetadata() const {
  std::vector<const OutgoingMetadata*> pieces;
  for (const MetadataLink* l = metadata_.get(); l != nullptr; l = l->prev.get()) pieces.push_back(l->md.get());
  OutgoingMetadata out;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) out.insert(out.end(), (*it)->begin(), (*it)->end());
  return out;
}

void Context::Cancel() const {
  std::vector<std::pair<uint64_t, Callback>> cbs;
  {
    std::lock_guard lock(state_->mu);
    // Set under the lock that Register holds when it checks done, so a callback is either in the
    // list swapped out below or run by Register itself, never lost.
    if (state_->done.exchange(true, std::memory_order_acq_rel)) return;
    cbs.swap(state_->callbacks);
    state_->removed = 0;
  }
  for (auto& [id, cb] : cbs) {
    if (cb) cb();
  }
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  if (left <= Clock::duration::zero()) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

Error Context::Err() const {
  if (Cancelled()) return ErrCanceled();
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return {};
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
  auto it = std::lower_bound(cbs.begin(), cbs.end(), id, [](const auto& e, uint64_t v) { return e.first < v; });
  // An id already emptied returns here too, so removed counts an entry once.
  if (it == cbs.end() || it->first != id || !it->second) return;
  it->second = nullptr;
  // With 10 entries, the fifth removal gives 10 > 10 and keeps the list; the sixth gives 12 > 10
  // and compacts it to 4, still in id order for the binary search.
  if (++state_->removed * 2 > cbs.size()) {
    std::erase_if(cbs, [](const auto& e) { return !e.second; });
    state_->removed = 0;
  }
}

const Error& ErrDeadlineExceeded() {
  static const Error err = errors::NoTrace(errors::WithStatusCode(4, "context deadline exceeded"));
  return err;
}

const Error& ErrCanceled() {
  static const Error err = errors::NoTrace(errors::WithStatusCode(1, "context canceled"));
  return err;
}

}  // namespace quorv::core
