#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "retry/buffer.h"

namespace quorv::retry::testing {

// A retry client that keeps a copy of every payload it is given, with the arguments and the time of the call on
// the buffer's clock. An optional hook runs inside the call (to block, or to fail).
class FakeMetricsClient final : public MetricsClient {
 public:
  struct Call {
    std::chrono::system_clock::time_point at;  // the clock's time when the call came
    std::chrono::system_clock::time_point first_send_time;
    std::chrono::nanoseconds ttl{0};
    bool has_deadline = false;
    std::chrono::nanoseconds deadline_in{0};  // time left on the context's deadline at the call
    MetricsEncoding encoding = ::metricsingester::UNKNOWN_METRICS_ENCODING;
    std::string data;
    std::optional<wire::metricsingesterpb::MetricsPayload_Metadata> metadata;
  };

  explicit FakeMetricsClient(std::function<std::chrono::system_clock::time_point()> clock,
                             std::function<Error(const core::Context&)> hook = {})
      : clock_(std::move(clock)), hook_(std::move(hook)) {}

  Error IngestWithDeadline(const core::Context& ctx, std::chrono::system_clock::time_point first_send_time,
                           std::chrono::nanoseconds ttl, std::span<const ReplayPayload> payloads) override {
    {
      absl::MutexLock l(&mu_);
      for (const auto& p : payloads) {
        const auto left = ctx.Remaining();
        calls_.push_back({.at = clock_(),
                          .first_send_time = first_send_time,
                          .ttl = ttl,
                          .has_deadline = left.has_value(),
                          .deadline_in = left.value_or(std::chrono::nanoseconds(0)),
                          .encoding = p.encoding,
                          .data = std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()),
                          .metadata = p.metadata ? std::optional(*p.metadata) : std::nullopt});
      }
    }
    return hook_ ? hook_(ctx) : Error{};
  }

  std::vector<Call> Calls() const {
    absl::MutexLock l(&mu_);
    return calls_;
  }
  size_t NumCalls() const {
    absl::MutexLock l(&mu_);
    return calls_.size();
  }

 private:
  const std::function<std::chrono::system_clock::time_point()> clock_;
  const std::function<Error(const core::Context&)> hook_;
  mutable absl::Mutex mu_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::retry::testing
