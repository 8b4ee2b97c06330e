#include "delivery/grpc/client_conn.h"

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quorv::delivery::grpc {
namespace {

// The caller's context error as the status it would have had from gRPC.
Error ContextStatusError(const core::Context& ctx) {
  Error err = ctx.Err();
  if (errors::Is(err, core::ErrDeadlineExceeded())) {
    return StatusError(::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, err.Message()));
  }
  return StatusError(::grpc::Status(::grpc::StatusCode::CANCELLED, err.Message()));
}

std::chrono::system_clock::time_point ToSystem(core::Context::Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - core::Context::Clock::now());
}

// Set while one of this file's completions runs on a gRPC callback thread.
thread_local bool in_grpc_callback = false;

class CallbackScope {
 public:
  CallbackScope() : outer_(in_grpc_callback) { in_grpc_callback = true; }
  ~CallbackScope() { in_grpc_callback = outer_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  bool outer_;
};

// The stub's deleter. A channel destroyed on one of the threads that run gRPC's callbacks can be the last user of
// gRPC's shared callback queue, whose shutdown joins those threads, the current one among them: the join fails and
// the queue is freed under the thread still polling it. A call that ends after its connection was closed drops the
// last reference there, so the stub, and the channel with it, is then released on a thread of its own.
void ReleaseStub(::grpc::GenericStub* stub) {
  if (!in_grpc_callback) {
    delete stub;
    return;
  }
  std::thread([stub] { delete stub; }).detach();
}

}  // namespace

ClientConn::ClientConn(std::shared_ptr<::grpc::Channel> channel, CallDefaults defaults)
    : channel_(std::move(channel)), stub_(new ::grpc::GenericStub(channel_), ReleaseStub), defaults_(defaults) {}

// One call across its attempts. It owns itself while an attempt or a back-off is pending; the context's cancellation
// reaches the attempt or the back-off under mu.
struct ClientConn::Call : std::enable_shared_from_this<Call> {
  std::shared_ptr<::grpc::GenericStub> stub;
  CallDefaults defaults;
  core::Context ctx;
  std::string method;
  ::grpc::ByteBuffer request;
  ::grpc::ByteBuffer* response = nullptr;
  InvokeCallback done;
  bool gzip = false;
  int attempt = 0;
  uint64_t registration = 0;

  // Every attempt's context and every back-off's alarm live as long as the call, so a cancellation may reach a
  // finished one without harm; cancelling happens outside mu, since gRPC may complete inside TryCancel.
  absl::Mutex mu;
  std::vector<std::unique_ptr<::grpc::ClientContext>> client_ctxs ABSL_GUARDED_BY(mu);
  std::vector<std::unique_ptr<::grpc::Alarm>> alarms ABSL_GUARDED_BY(mu);
  bool waiting ABSL_GUARDED_BY(mu) = false;
  bool finished ABSL_GUARDED_BY(mu) = false;

  void Start() {
    std::weak_ptr<Call> weak = weak_from_this();
    registration = ctx.Register([weak] {
      if (auto self = weak.lock()) self->OnCancel();
    });
    StartAttempt();
  }

  void OnCancel() {
    ::grpc::Alarm* alarm = nullptr;
    ::grpc::ClientContext* cc = nullptr;
    {
      absl::MutexLock l(&mu);
      if (finished) return;
      if (waiting) {
        alarm = alarms.back().get();
      } else if (!client_ctxs.empty()) {
        cc = client_ctxs.back().get();
      }
    }
    if (alarm != nullptr) alarm->Cancel();
    if (cc != nullptr) cc->TryCancel();
  }

  void StartAttempt() {
    if (ctx.Done()) {
      Finish(ContextStatusError(ctx));
      return;
    }
    ++attempt;
    ::grpc::ClientContext* cc;
    {
      absl::MutexLock l(&mu);
      waiting = false;
      client_ctxs.push_back(std::make_unique<::grpc::ClientContext>());
      cc = client_ctxs.back().get();
      cc->set_wait_for_ready(defaults.wait_for_ready);
      if (gzip) cc->set_compression_algorithm(GRPC_COMPRESS_GZIP);
      if (auto deadline = ctx.Deadline()) cc->set_deadline(ToSystem(*deadline));
      if (ctx.HasOutgoingMetadata()) {
        for (auto& [key, value] : ctx.GetOutgoingMetadata()) cc->AddMetadata(key, value);
      }
    }
    // A cancellation that came between the check above and the new client context is seen here.
    if (ctx.Cancelled()) cc->TryCancel();
    auto self = shared_from_this();
    stub->UnaryCall(cc, method, ::grpc::StubOptions(), &request, response, [self](::grpc::Status status) mutable {
      CallbackScope scope;
      auto call = std::move(self);
      call->OnAttempt(std::move(status));
    });
  }

  void OnAttempt(::grpc::Status status) {
    if (status.ok()) {
      Finish({});
      return;
    }
    auto code = status.error_code();
    bool ctx_code = code == ::grpc::StatusCode::DEADLINE_EXCEEDED || code == ::grpc::StatusCode::CANCELLED;
    if ((ctx_code && ctx.Done()) || code != defaults.retry_code || attempt >= defaults.max_attempts) {
      Finish(StatusError(status));
      return;
    }
    auto backoff = defaults.initial_backoff * (1 << (attempt - 1));
    auto fire = core::Context::Clock::now() + backoff;
    if (auto deadline = ctx.Deadline(); deadline && *deadline < fire) fire = *deadline;
    auto self = shared_from_this();
    ::grpc::Alarm* alarm;
    {
      absl::MutexLock l(&mu);
      waiting = true;
      alarms.push_back(std::make_unique<::grpc::Alarm>());
      alarm = alarms.back().get();
    }
    // The call may end inside the callback, which then destroys the alarm: gRPC holds the alarm's state until the
    // callback returns, but not the callback's captures, so the call's reference leaves them first.
    alarm->Set(ToSystem(fire), [self](bool ok) mutable {
      CallbackScope scope;
      auto call = std::move(self);
      if (!ok || call->ctx.Done()) {
        call->Finish(ContextStatusError(call->ctx));
      } else {
        call->StartAttempt();
      }
    });
    // A cancellation between the checks above and the alarm is seen here.
    if (ctx.Cancelled()) alarm->Cancel();
  }

  void Finish(Error err) {
    {
      absl::MutexLock l(&mu);
      if (finished) return;
      finished = true;
    }
    ctx.Unregister(registration);
    std::move(done)(err ? errors::Propagate(std::move(err)) : Error{});
  }
};

Result<std::unique_ptr<ClientConn>> ClientConn::Dial(std::string_view target, const DialOptions& options) {
  if (target.empty()) return Fail(errors::New("no target to dial"));
  if (!options.credentials) return Fail(errors::New("no transport credentials"));
  std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> factories;
  for (const auto& make : options.interceptors) factories.push_back(make());
  auto channel = ::grpc::experimental::CreateCustomChannelWithInterceptors(std::string(target), options.credentials,
                                                                           options.args, std::move(factories));
  if (!channel) return Fail(errors::Errorf("cannot create a channel to {}", target));
  return std::unique_ptr<ClientConn>(new ClientConn(std::move(channel), options.call));
}

void ClientConn::Invoke(const core::Context& ctx, const std::string& method, const ::grpc::ByteBuffer& request,
                        ::grpc::ByteBuffer* response, InvokeCallback done) {
  InvokeWithOptions(ctx, method, request, response, CallOptions{}, std::move(done));
}

void ClientConn::InvokeWithOptions(const core::Context& ctx, const std::string& method,
                                   const ::grpc::ByteBuffer& request, ::grpc::ByteBuffer* response,
                                   const CallOptions& options, InvokeCallback done) {
  if (!options.compressor.empty() && options.compressor != "gzip") {
    std::move(done)(StatusError(::grpc::Status(
        ::grpc::StatusCode::INTERNAL,
        fmt::format("grpc: Compressor is not installed for requested grpc-encoding \"{}\"", options.compressor))));
    return;
  }
  auto call = std::make_shared<Call>();
  call->gzip = options.compressor == "gzip";
  call->stub = stub_;
  call->defaults = defaults_;
  call->ctx = ctx;
  call->method = method;
  call->request = request;
  call->response = response;
  call->done = std::move(done);
  call->Start();
}

}  // namespace quorv::delivery::grpc
