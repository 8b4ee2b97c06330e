#pragma once

#include <absl/synchronization/mutex.h>

#include <chrono>
#include <vector>

#include "traces/receivers/consumer.h"

namespace quorv::traces::receivers::testing {

// Keeps every request it is handed and answers with the error set last.
class RecordingConsumer : public TracesConsumer {
 public:
  Error ConsumeTraces(wire::otlp::ExportTraceServiceRequest& td) override {
    absl::MutexLock lock(&mu_);
    requests_.push_back(td);
    return answer_;
  }

  void Answer(Error err) {
    absl::MutexLock lock(&mu_);
    answer_ = std::move(err);
  }

  std::vector<wire::otlp::ExportTraceServiceRequest> requests() {
    absl::MutexLock lock(&mu_);
    return requests_;
  }

  // Waits until n requests have come, up to the timeout; true when they have. The timeout only bounds a failing
  // test: a passing one returns as soon as the requests are in.
  bool WaitFor(size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    absl::MutexLock lock(&mu_);
    auto enough = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return requests_.size() >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::FromChrono(timeout));
  }

 private:
  absl::Mutex mu_;
  std::vector<wire::otlp::ExportTraceServiceRequest> requests_ ABSL_GUARDED_BY(mu_);
  Error answer_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::traces::receivers::testing
