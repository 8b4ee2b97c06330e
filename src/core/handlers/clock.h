#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace quorv::handlers {

// A pending call made by a Clock.
class Timer {
 public:
  virtual ~Timer() = default;
  // The call will not happen, unless it has already started.
  virtual void Stop() = 0;
};

// The source of timers of the handlers, so that tests can drive time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Calls fn once after delay (at once for a delay of zero or less), never from inside AfterFunc itself.
  virtual std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
};

// Timers on the given executor: no thread of their own. Its context must outlive the clock and its timers.
std::shared_ptr<Clock> NewAsioClock(boost::asio::any_io_executor executor);

}  // namespace quorv::handlers
