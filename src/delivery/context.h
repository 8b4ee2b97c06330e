#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/errors/error.h"

namespace quorv::delivery {

// What bounds one delivery call: an optional deadline and an optional cancellation signal shared with the
// contexts derived from it. A plain value, cheap to copy; the default context never expires.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;

  // This context with a deadline of now + timeout, or its own deadline when that is earlier.
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // This context with a cancellation signal of its own (and still the parent's).
  Context WithCancel() const;
  // Cancels this context and every context derived from it after WithCancel; nothing for a context without one.
  void Cancel() const;

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // The time left before the deadline (zero once it has passed); nothing without a deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // ErrDeadlineExceeded once the deadline has passed, ErrCanceled once cancelled, else no error.
  Error Err() const;

 private:
  struct CancelState {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<const CancelState> parent;
    bool Cancelled() const;
  };

  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<CancelState> cancel_;
};

// "context deadline exceeded", carrying the gRPC code DeadlineExceeded; one shared value.
const Error& ErrDeadlineExceeded();
// "context canceled", carrying the gRPC code Canceled; one shared value.
const Error& ErrCanceled();

}  // namespace quorv::delivery
