/*
 * Runs callbacks after a delay on an Asio executor. AfterFunc gives each timer its own strand and
 * posts the wait there; the returned handle posts its cancel to the same strand, so the two never
 * touch the timer at once. The pending handlers share ownership of the timer, so dropping the
 * handle without Stop does not cancel the callback.
 */
#include "core/handlers/clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quorv::handlers {
namespace {

namespace asio = boost::asio;

class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(std::shared_ptr<asio::steady_timer> timer) : timer_(std::move(timer)) {}
  void Stop() override {
    // The timer's strand serialises the cancel with its own completion.
    asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

class AsioClock final : public Clock {
 public:
  explicit AsioClock(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor_));
    // Set before the post, so the delay counts from this call; a negative delay becomes zero and
    // is due at once.
    timer->expires_after(std::max(delay, std::chrono::nanoseconds::zero()));
    // Started on the strand, as every other use of this timer.
    asio::post(timer->get_executor(), [timer, fn = std::move(fn)]() mutable {
      timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
        // A cancelled wait completes with an error code, which is how Stop keeps fn from running.
        if (!ec) fn();
      });
    });
    return std::make_unique<AsioTimer>(std::move(timer));
  }

 private:
  asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<Clock> NewAsioClock(asio::any_io_executor executor) {
  return std::make_shared<AsioClock>(std::move(executor));
}

}  // namespace quorv::handlers
