#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "traces/spanhandler/client.h"
#include "traces/spanhandler/server.h"

// An in-process span handler for tests, served by grpc++ on a loopback port of its own.
namespace quorv::traces::spanhandler::testing {

// One call as the server saw it.
struct ReceivedCall {
  std::string method;  // "IngestSpanBatch", "IngestSpanBinaryBatch" or "SyncCollector"
  std::multimap<std::string, std::string> metadata;
  bool has_deadline = false;
};

class FakeSpanHandler final : public SpanHandlerServer {
 public:
  FakeSpanHandler();
  ~FakeSpanHandler() override;

  // "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }

  // The next call fails with this status; calls queue up one failure each, in order.
  void FailNext(::grpc::StatusCode code, std::string message);
  // What SyncCollector answers (by default a response without a configuration).
  void SetSyncResponse(slimspan::SyncCollectorResponse response);

  std::vector<ReceivedCall> Calls() const;
  std::vector<slimspan::IngestSpanBatchRequest> Batches() const;
  // Waits, bounded by timeout, until at least n calls have arrived; false when they have not.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  Result<slimspan::IngestSpanBatchResponse> IngestSpanBatch(::grpc::ServerContext& ctx,
                                                            const slimspan::IngestSpanBatchRequest& request) override;
  Result<slimspan::IngestSpanBinaryBatchResponse> IngestSpanBinaryBatch(
      ::grpc::ServerContext& ctx, const slimspan::IngestSpanBinaryBatchRequest& request) override;
  Result<slimspan::SyncCollectorResponse> SyncCollector(::grpc::ServerContext& ctx,
                                                        const slimspan::SyncCollectorRequest& request) override;

 private:
  // Records the call; the failure queued for it, if any.
  Error Record(::grpc::ServerContext& ctx, std::string method);

  std::unique_ptr<::grpc::Service> service_;
  std::unique_ptr<::grpc::Server> server_;
  std::string address_;

  mutable absl::Mutex mu_;
  std::vector<ReceivedCall> calls_ ABSL_GUARDED_BY(mu_);
  std::vector<slimspan::IngestSpanBatchRequest> batches_ ABSL_GUARDED_BY(mu_);
  std::deque<Error> failures_ ABSL_GUARDED_BY(mu_);
  slimspan::SyncCollectorResponse sync_response_ ABSL_GUARDED_BY(mu_);
};

// A server that answers every call of every method with the same message bytes, for answers that do not decode.
class RawAnswerServer {
 public:
  explicit RawAnswerServer(std::string answer);
  ~RawAnswerServer();
  const std::string& Address() const { return address_; }

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<::grpc::Server> server_;
  std::string address_;
};

// Runs start with a callback and waits for its one result.
template <class Response, class Start>
Result<Response> Await(Start start) {
  absl::Mutex mu;
  std::optional<Result<Response>> out;
  start([&](Result<Response> r) {
    absl::MutexLock lock(&mu);
    out.emplace(std::move(r));
  });
  absl::MutexLock lock(&mu);
  mu.Await(absl::Condition(
      +[](std::optional<Result<Response>>* o) { return o->has_value(); }, &out));
  return std::move(*out);
}

}  // namespace quorv::traces::spanhandler::testing
