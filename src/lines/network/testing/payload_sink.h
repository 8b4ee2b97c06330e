#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/metric/payload.h"
#include "core/instrument/scope/scope.h"
#include "core/instrument/testing/capturing_logger.h"
#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::lines::network::testing {

// A line-payload sink that keeps a copy of every payload, and can be held inside SendBatch to stand for a slow
// processor.
class PayloadSink final : public metric::Processor {
 public:
  struct Received {
    std::string data;
    std::optional<boost::asio::ip::address> addr;
  };

  void SendBatch(std::span<const metric::Payload> batch) override {
    absl::MutexLock l(&mu_);
    ++entered_;
    mu_.Await(absl::Condition(
        +[](bool* held) { return !*held; }, &held_));
    for (const auto& p : batch) received_.push_back({std::string(p.data), p.metadata.connection_addr});
    ++batches_;
  }

  void Hold() {
    absl::MutexLock l(&mu_);
    held_ = true;
  }
  void Release() {
    absl::MutexLock l(&mu_);
    held_ = false;
  }
  // Waits until SendBatch has been called n times (finished or not).
  void AwaitEntered(size_t n) {
    absl::MutexLock l(&mu_);
    auto cond = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return entered_ >= n; };
    mu_.Await(absl::Condition(&cond));
  }
  // Waits until the payloads received hold n bytes in all.
  void AwaitBytes(size_t n) {
    absl::MutexLock l(&mu_);
    auto cond = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return BytesLocked() >= n; };
    mu_.Await(absl::Condition(&cond));
  }

  std::vector<Received> Payloads() const {
    absl::MutexLock l(&mu_);
    return received_;
  }
  size_t Batches() const {
    absl::MutexLock l(&mu_);
    return batches_;
  }
  // Every payload's bytes, in arrival order.
  std::string Joined() const {
    absl::MutexLock l(&mu_);
    std::string out;
    for (const auto& r : received_) out += r.data;
    return out;
  }

 private:
  size_t BytesLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    size_t n = 0;
    for (const auto& r : received_) n += r.data.size();
    return n;
  }

  mutable absl::Mutex mu_;
  bool held_ ABSL_GUARDED_BY(mu_) = false;
  size_t entered_ ABSL_GUARDED_BY(mu_) = 0;
  size_t batches_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<Received> received_ ABSL_GUARDED_BY(mu_);
};

// The handler's logger and scope as a server sees them, with what they recorded.
struct ServerEnv {
  std::shared_ptr<instrument::testing::CapturingCore> log_core = std::make_shared<instrument::testing::CapturingCore>();
  log::Logger logger{log_core};
  std::shared_ptr<instrument::testing::CapturingReporter> reporter =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope scope = instrument::scope::NewRootScope({.reporter = reporter}, {}).first;

  int64_t Count(std::string_view sub, std::string_view listen_address, std::string_view name,
                const instrument::scope::Tags& tags = {}) const {
    instrument::scope::Tags all = tags;
    all["listen_address"] = std::string(listen_address);
    return scope.SubScope(sub).Tagged(all).Counter(name).Value();
  }
  bool Logged(std::string_view message) const {
    for (const auto& e : log_core->Entries()) {
      if (e.message == message) return true;
    }
    return false;
  }
};

}  // namespace quorv::lines::network::testing
