#pragma once

#include <absl/functional/any_invocable.h>
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/context.h"
#include "delivery/grpc/client_options.h"
#include "delivery/grpccodec/codec.h"

// Unary calls to the backend without blocking the caller: a call starts on gRPC's callback API and its completion
// runs on a gRPC thread, or, through AsyncInvoke, on the executor of the caller's completion handler.
namespace quorv::delivery::grpc {

// Runs once when a call ends: no error, or the call's error (with its gRPC code).
using InvokeCallback = absl::AnyInvocable<void(Error) &&>;

// What one call may ask for beyond its context.
struct CallOptions {
  // The compressor of the request message: "gzip", or empty for none.
  std::string compressor;
};

// What the clients call: one channel, or a pool of them.
class ClientConnInterface {
 public:
  virtual ~ClientConnInterface() = default;
  // Starts the unary call method ("/package.Service/Method") with these request bytes; response must live until
  // done runs. ctx's deadline bounds the call and its cancellation cancels it.
  virtual void Invoke(const core::Context& ctx, const std::string& method, const ::grpc::ByteBuffer& request,
                      ::grpc::ByteBuffer* response, InvokeCallback done) = 0;
  // The same with call options; a connection that cannot honour them makes the plain call.
  virtual void InvokeWithOptions(const core::Context& ctx, const std::string& method, const ::grpc::ByteBuffer& request,
                                 ::grpc::ByteBuffer* response, const CallOptions& options, InvokeCallback done) {
    Invoke(ctx, method, request, response, std::move(done));
  }
};

// One channel to the backend with the call defaults of its dial options: wait for ready, and Unavailable retried
// after a back-off (initial_backoff times 2 to the power of the attempt before) until max_attempts. Every attempt is a
// call of its own through the channel's interceptors.
class ClientConn final : public ClientConnInterface {
 public:
  // Makes the channel; it connects on first use.
  static Result<std::unique_ptr<ClientConn>> Dial(std::string_view target, const DialOptions& options);

  void Invoke(const core::Context& ctx, const std::string& method, const ::grpc::ByteBuffer& request,
              ::grpc::ByteBuffer* response, InvokeCallback done) override;
  // Honours the compressor: every attempt's request is compressed with it ("gzip" is the one known).
  void InvokeWithOptions(const core::Context& ctx, const std::string& method, const ::grpc::ByteBuffer& request,
                         ::grpc::ByteBuffer* response, const CallOptions& options, InvokeCallback done) override;

  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }

 private:
  struct Call;
  ClientConn(std::shared_ptr<::grpc::Channel> channel, CallDefaults defaults);

  std::shared_ptr<::grpc::Channel> channel_;
  // Shared with the calls in progress, which may outlive this object. The stub holds the channel; its last release is
  // never made on one of gRPC's callback threads (see client_conn.cc).
  std::shared_ptr<::grpc::GenericStub> stub_;
  CallDefaults defaults_;
};

// A unary call of encoded request bytes whose answer is decoded into response, which must live until done runs.
template <class Response>
void InvokeEncoded(ClientConnInterface& conn, const core::Context& ctx, const std::string& method,
                   const ::grpc::ByteBuffer& request, Response* response, InvokeCallback done) {
  auto reply = std::make_unique<::grpc::ByteBuffer>();
  ::grpc::ByteBuffer* raw = reply.get();
  conn.Invoke(ctx, method, request, raw,
              [reply = std::move(reply), response, done = std::move(done)](Error err) mutable {
                if (!err) err = grpccodec::Unmarshal(*reply, response);
                std::move(done)(std::move(err));
              });
}

// A typed unary call: the request goes through the backend codec, the answer is decoded into response, which must
// live until done runs.
template <class Request, class Response>
void Invoke(ClientConnInterface& conn, const core::Context& ctx, const std::string& method, const Request& request,
            Response* response, InvokeCallback done) {
  auto req = grpccodec::Marshal(request);
  if (!req) {
    std::move(done)(req.error());
    return;
  }
  InvokeEncoded(conn, ctx, method, *req, response, std::move(done));
}

// The same with an Asio completion token (use_awaitable, a handler, ...): the completion is posted to the
// handler's associated executor, never run on gRPC's thread. Signature void(Error). The request is encoded and ctx
// copied at once, so neither needs to outlive this call; response must live until the completion.
template <class Request, class Response, class CompletionToken>
auto AsyncInvoke(ClientConnInterface& conn, const core::Context& ctx, std::string method, const Request& request,
                 Response* response, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(Error)>(
      [&conn, response](auto handler, core::Context ctx, std::string method, Result<::grpc::ByteBuffer> req) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto complete = [handler = std::move(handler), work = std::move(work)](Error err) mutable {
          auto ex = work.get_executor();
          boost::asio::post(ex, [handler = std::move(handler), err = std::move(err)]() mutable {
            std::move(handler)(std::move(err));
          });
        };
        if (!req) {
          complete(req.error());
          return;
        }
        InvokeEncoded(conn, ctx, method, *req, response, std::move(complete));
      },
      token, ctx, std::move(method), grpccodec::Marshal(request));
}

}  // namespace quorv::delivery::grpc
