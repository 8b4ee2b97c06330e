/*
 * Runs two kinds of loopback gRPC server for tests. FakeSpanHandler is registered through
 * RegisterSpanHandlerServer, so its calls pass through the backend codec; each is recorded, then
 * fails with the oldest queued failure or succeeds. RawAnswerServer works below the codec and
 * returns fixed bytes whatever the method. Test threads and gRPC threads share the fake's records,
 * failure queue and sync answer under mu_.
 */
#include "traces/spanhandler/testing/fake_span_handler.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include "delivery/testing/fake_backend.h"

namespace quorv::traces::spanhandler::testing {

FakeSpanHandler::FakeSpanHandler() {
  delivery::testing::KeepGRPCInitialised();
  ::grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 asks the system for a free port. BuildAndStart writes the chosen number to port, so
  // address_ can be composed only after it.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  service_ = RegisterSpanHandlerServer(builder, *this);
  server_ = builder.BuildAndStart();
  address_ = "127.0.0.1:" + std::to_string(port);
}

FakeSpanHandler::~FakeSpanHandler() {
  // mu_ and the records are declared after server_ and so destroyed before it; the server must
  // have stopped by then, or a handler could still touch them. The deadline of now cancels calls
  // in flight.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

void FakeSpanHandler::FailNext(::grpc::StatusCode code, std::string message) {
  absl::MutexLock lock(&mu_);
  // One queue serves all three methods: after two FailNext calls the next two calls fail in that
  // order, whatever their methods, and the third succeeds.
  failures_.push_back(errors::WithStatusCode(static_cast<int>(code), std::move(message)));
}

void FakeSpanHandler::SetSyncResponse(slimspan::SyncCollectorResponse response) {
  absl::MutexLock lock(&mu_);
  sync_response_ = std::move(response);
}

std::vector<ReceivedCall> FakeSpanHandler::Calls() const {
  absl::MutexLock lock(&mu_);
  return calls_;
}

std::vector<slimspan::IngestSpanBatchRequest> FakeSpanHandler::Batches() const {
  absl::MutexLock lock(&mu_);
  return batches_;
}

bool FakeSpanHandler::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  absl::MutexLock lock(&mu_);
  // absl evaluates this through a pointer with mu_ held, so enough must live until the wait
  // returns.
  auto enough = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return calls_.size() >= n; };
  return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::FromChrono(timeout));
}

Error FakeSpanHandler::Record(::grpc::ServerContext& ctx, std::string method) {
  // grpc++ reports a call without a deadline as time_point::max().
  ReceivedCall call{std::move(method), {}, ctx.deadline() != std::chrono::system_clock::time_point::max()};
  for (const auto& [k, v] : ctx.client_metadata()) {
    call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  absl::MutexLock lock(&mu_);
  // Stored before the failure queue is consulted, so failed calls count too.
  calls_.push_back(std::move(call));
  if (failures_.empty()) return {};
  Error err = failures_.front();
  failures_.pop_front();
  return err;
}

Result<slimspan::IngestSpanBatchResponse> FakeSpanHandler::IngestSpanBatch(
    ::grpc::ServerContext& ctx, const slimspan::IngestSpanBatchRequest& request) {
  if (Error err = Record(ctx, "IngestSpanBatch")) return Fail(err);
  // Record has released mu_, so a call can show in Calls before its batch shows in Batches; a
  // failed call's batch is not stored.
  absl::MutexLock lock(&mu_);
  batches_.push_back(request);
  return slimspan::IngestSpanBatchResponse{};
}

Result<slimspan::IngestSpanBinaryBatchResponse> FakeSpanHandler::IngestSpanBinaryBatch(
    ::grpc::ServerContext& ctx, const slimspan::IngestSpanBinaryBatchRequest& /*request*/) {
  if (Error err = Record(ctx, "IngestSpanBinaryBatch")) return Fail(err);
  return slimspan::IngestSpanBinaryBatchResponse{};
}

Result<slimspan::SyncCollectorResponse> FakeSpanHandler::SyncCollector(
    ::grpc::ServerContext& ctx, const slimspan::SyncCollectorRequest& /*request*/) {
  if (Error err = Record(ctx, "SyncCollector")) return Fail(err);
  absl::MutexLock lock(&mu_);
  return sync_response_;
}

class RawAnswerServer::Service final : public ::grpc::CallbackGenericService {
 public:
  explicit Service(std::string answer) : answer_(std::move(answer)) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* /*ctx*/) override {
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(const std::string& answer) {
        ::grpc::Slice slice(answer);
        // The write is asynchronous, so its buffer is a member that lives as long as the reactor.
        response_ = ::grpc::ByteBuffer(&slice, 1);
        StartRead(&request_);
      }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status::OK);
          return;
        }
        StartWriteAndFinish(&response_, ::grpc::WriteOptions(), ::grpc::Status::OK);
      }
      // OnDone is the last callback of a call, so the reactor made for that call can free itself
      // here.
      void OnDone() override { delete this; }

     private:
      ::grpc::ByteBuffer request_;
      ::grpc::ByteBuffer response_;
    };
    return new Reactor(answer_);
  }

 private:
  std::string answer_;
};

RawAnswerServer::RawAnswerServer(std::string answer) : service_(std::make_unique<Service>(std::move(answer))) {
  delivery::testing::KeepGRPCInitialised();
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  address_ = "127.0.0.1:" + std::to_string(port);
}

RawAnswerServer::~RawAnswerServer() {
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

}  // namespace quorv::traces::spanhandler::testing
