/*
 * Puts a SpanHandlerServer behind grpc++ with a service whose method table is built by hand.
 * Received bytes pass through the SerializationTraits specialisation into a typed request, then
 * through the handler made by Add to the matching operation. Answer turns that operation's Result
 * into a status and a response, which the same traits encode on the way out. The service borrows
 * the implementation and keeps no state per call.
 */
#include "traces/spanhandler/server.h"

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/method_handler.h>

#include <string>
#include <type_traits>

#include "delivery/grpccodec/codec.h"
#include "traces/spanhandler/client.h"

namespace quorv::traces::spanhandler::internal {

// The list that switches on the SerializationTraits specialisation below. Both the request and the
// response type of a method belong here; a type left out would bypass the backend codec.
template <class T>
inline constexpr bool kIsServedMessage =
    std::is_same_v<T, slimspan::IngestSpanBatchRequest> || std::is_same_v<T, slimspan::IngestSpanBatchResponse> ||
    std::is_same_v<T, slimspan::IngestSpanBinaryBatchRequest> ||
    std::is_same_v<T, slimspan::IngestSpanBinaryBatchResponse> || std::is_same_v<T, slimspan::SyncCollectorRequest> ||
    std::is_same_v<T, slimspan::SyncCollectorResponse>;

}  // namespace quorv::traces::spanhandler::internal

namespace grpc {

// How grpc++'s method handlers read and write the service's messages: through the backend codec.
template <class T>
class SerializationTraits<T, std::enable_if_t<quorv::traces::spanhandler::internal::kIsServedMessage<T>>> {
 public:
  static Status Serialize(const T& msg, ByteBuffer* bb, bool* own_buffer) {
    auto out = quorv::delivery::grpccodec::Marshal(msg);
    if (!out) return Status(StatusCode::INTERNAL, out.error().Message());
    // Swapping hands the encoded slices to the runtime's buffer without copying them.
    bb->Swap(&*out);
    *own_buffer = true;
    return Status::OK;
  }

  // The runtime hands the received bytes over: they are freed here, decoded or not.
  static Status Deserialize(ByteBuffer* bb, T* msg) {
    quorv::Error err = quorv::delivery::grpccodec::Unmarshal(*bb, msg);
    bb->Clear();
    if (err) return Status(StatusCode::INTERNAL, "grpc: error unmarshalling request: " + err.Message());
    return Status::OK;
  }
};

}  // namespace grpc

namespace quorv::traces::spanhandler {
namespace {

// On failure response stays untouched and only the status travels: an error carrying code 14 is
// answered with UNAVAILABLE, one without a code with UNKNOWN.
template <class Response>
::grpc::Status Answer(Result<Response> result, Response* response) {
  if (!result) {
    int code = errors::StatusCode(result.error()).value_or(static_cast<int>(::grpc::StatusCode::UNKNOWN));
    return ::grpc::Status(static_cast<::grpc::StatusCode>(code), result.error().Message());
  }
  *response = std::move(*result);
  return ::grpc::Status::OK;
}

class Service final : public ::grpc::Service {
 public:
  explicit Service(SpanHandlerServer& impl) : impl_(impl) {
    Add<slimspan::IngestSpanBatchRequest, slimspan::IngestSpanBatchResponse>(
        kIngestSpanBatchMethod,
        [](SpanHandlerServer& s, ::grpc::ServerContext& c, const auto& r) { return s.IngestSpanBatch(c, r); });
    Add<slimspan::IngestSpanBinaryBatchRequest, slimspan::IngestSpanBinaryBatchResponse>(
        kIngestSpanBinaryBatchMethod,
        [](SpanHandlerServer& s, ::grpc::ServerContext& c, const auto& r) { return s.IngestSpanBinaryBatch(c, r); });
    Add<slimspan::SyncCollectorRequest, slimspan::SyncCollectorResponse>(
        kSyncCollectorMethod,
        [](SpanHandlerServer& s, ::grpc::ServerContext& c, const auto& r) { return s.SyncCollector(c, r); });
  }

 private:
  template <class Request, class Response, class F>
  void Add(std::string_view method, F f) {
    // The runtime keeps the name's pointer for the life of the service.
    names_.push_back(std::make_unique<std::string>(method));
    // AddMethod takes ownership of the RpcServiceMethod, which in turn owns its handler, so
    // neither is deleted here. f is copied into the handler because it must outlast this call.
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        names_.back()->c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC,
        new ::grpc::internal::RpcMethodHandler<Service, Request, Response>(
            [f](Service* self, ::grpc::ServerContext* ctx, const Request* request, Response* response) {
              return Answer<Response>(f(self->impl_, *ctx, *request), response);
            },
            this)));
  }

  SpanHandlerServer& impl_;
  // Each string has its own allocation so that its characters stay put when the vector grows; a
  // short string held by value would move with its element and invalidate the pointer given out.
  std::vector<std::unique_ptr<std::string>> names_;
};

}  // namespace

std::unique_ptr<::grpc::Service> RegisterSpanHandlerServer(::grpc::ServerBuilder& builder, SpanHandlerServer& impl) {
  auto service = std::make_unique<Service>(impl);
  builder.RegisterService(service.get());
  return service;
}

}  // namespace quorv::traces::spanhandler
