/*
 * Deadline and cancellation rules for a call context. Derived contexts are copies: a new timeout
 * can bring the deadline closer but not push it back, and cancel states link to their parents, so
 * cancelling one reaches the contexts derived from it and never its ancestors.
 */
#include "delivery/context.h"

namespace quorv::delivery {

bool Context::CancelState::Cancelled() const {
  for (const CancelState* s = this; s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) return true;
  }
  return false;
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  Context c = *this;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // The earlier deadline wins: asking for 5 s on a context with 2 s left keeps the 2 s.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithCancel() const {
  Context c = *this;
  c.cancel_ = std::make_shared<CancelState>();
  c.cancel_->parent = cancel_;
  return c;
}

void Context::Cancel() const {
  if (cancel_) cancel_->cancelled.store(true, std::memory_order_release);
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  if (left <= Clock::duration::zero()) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

Error Context::Err() const {
  // Cancellation is tested first, so a context both cancelled and expired reports code 1, not 4.
  if (cancel_ && cancel_->Cancelled()) return ErrCanceled();
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return {};
}

const Error& ErrDeadlineExceeded() {
  static const Error err = errors::NoTrace(errors::WithStatusCode(4, "context deadline exceeded"));
  return err;
}

const Error& ErrCanceled() {
  static const Error err = errors::NoTrace(errors::WithStatusCode(1, "context canceled"));
  return err;
}

}  // namespace quorv::delivery
