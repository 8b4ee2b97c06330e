#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorv::lines::network {

// A fixed set of byte buffers. Taking one waits, without blocking a thread, until one is free; a buffer keeps the
// capacity it grew to when it is given back. Since the set is fixed, it bounds what its users have in flight.
class BufferPool {
 public:
  explicit BufferPool(size_t n) : free_(n) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A free buffer now, else nothing.
  std::optional<std::string> TryGet() {
    absl::MutexLock l(&mu_);
    if (free_.empty()) return std::nullopt;
    std::string b = std::move(free_.back());
    free_.pop_back();
    return b;
  }

  // Completes on the caller's executor once a buffer is free.
  boost::asio::awaitable<std::string> Get() {
    if (auto b = TryGet()) co_return std::move(*b);
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::string)>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          Waiter w = [h, ex](std::string b) mutable {
            boost::asio::post(ex, [h, b = std::move(b)]() mutable { (*h)(std::move(b)); });
          };
          std::optional<std::string> ready;
          {
            absl::MutexLock l(&mu_);
            if (free_.empty()) {
              waiters_.push_back(std::move(w));
              return;
            }
            ready = std::move(free_.back());
            free_.pop_back();
          }
          w(std::move(*ready));
        },
        boost::asio::use_awaitable);
  }

  // Gives a buffer back, emptied; the longest waiter gets it first.
  void Put(std::string b) {
    b.clear();
    Waiter w;
    {
      absl::MutexLock l(&mu_);
      if (waiters_.empty()) {
        free_.push_back(std::move(b));
        return;
      }
      w = std::move(waiters_.front());
      waiters_.pop_front();
    }
    w(std::move(b));
  }

  size_t Free() const {
    absl::MutexLock l(&mu_);
    return free_.size();
  }

 private:
  using Waiter = std::function<void(std::string)>;
  mutable absl::Mutex mu_;
  std::vector<std::string> free_ ABSL_GUARDED_BY(mu_);
  std::deque<Waiter> waiters_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::lines::network
