/*
 * Supplies the interceptors that every backend call passes through: one adds the prepared
 * metadata, one logs rejected authentication, and the caller's metrics makers follow. The two
 * Default functions append makers to DialOptions; each maker builds a factory, and the factory
 * builds one interceptor per call. The metadata pairs are shared and constant, so calls on
 * different threads read them without a lock.
 */
#include "delivery/grpc/interceptors.h"

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/interceptor.h>

#include <memory>

namespace quorv::delivery::grpc {
namespace {

using ::grpc::experimental::ClientInterceptorFactoryInterface;
using ::grpc::experimental::ClientRpcInfo;
using ::grpc::experimental::InterceptionHookPoints;
using ::grpc::experimental::Interceptor;
using ::grpc::experimental::InterceptorBatchMethods;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class AuthAndMetadataInterceptor final : public Interceptor {
 public:
  explicit AuthAndMetadataInterceptor(std::shared_ptr<const Pairs> pairs) : pairs_(std::move(pairs)) {}
  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = methods->GetSendInitialMetadata();
      // Adds to the call's metadata and replaces nothing: a key the caller has already set is sent
      // with both values.
      for (const auto& [k, v] : *pairs_) md->emplace(k, v);
    }
    // Called for every batch, including those without initial metadata; a batch that is not
    // continued would leave its call hanging.
    methods->Proceed();
  }

 private:
  std::shared_ptr<const Pairs> pairs_;
};

class AuthAndMetadataFactory final : public ClientInterceptorFactoryInterface {
 public:
  explicit AuthAndMetadataFactory(std::shared_ptr<const Pairs> pairs) : pairs_(std::move(pairs)) {}
  // gRPC owns the returned interceptor and deletes it with the call; only the pointer to the pairs
  // is copied.
  Interceptor* CreateClientInterceptor(ClientRpcInfo*) override { return new AuthAndMetadataInterceptor(pairs_); }

 private:
  std::shared_ptr<const Pairs> pairs_;
};

// Logs UNAUTHENTICATED alone and at debug level. The status itself is left as it is, so the caller
// still receives the failure.
class ErrorLoggerInterceptor final : public Interceptor {
 public:
  explicit ErrorLoggerInterceptor(const log::Logger* logger) : logger_(logger) {}
  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      const ::grpc::Status* st = methods->GetRecvStatus();
      if (st != nullptr && st->error_code() == ::grpc::StatusCode::UNAUTHENTICATED) {
        logger_->Debug("unauthenticated error", {log::Err(StatusError(*st))});
      }
    }
    methods->Proceed();
  }

 private:
  const log::Logger* logger_;
};

class ErrorLoggerFactory final : public ClientInterceptorFactoryInterface {
 public:
  explicit ErrorLoggerFactory(log::Logger logger) : logger_(std::move(logger)) {}
  // The channel owns the factory and outlives its calls' interceptors.
  Interceptor* CreateClientInterceptor(ClientRpcInfo*) override { return new ErrorLoggerInterceptor(&logger_); }

 private:
  // Held by value because the interceptors borrow its address.
  log::Logger logger_;
};

}  // namespace

// Follows the multimap's order, sorted by key, and keeps repeated keys as separate pairs.
std::vector<std::pair<std::string, std::string>> MDToPairs(const Metadata& md) { return Pairs(md.begin(), md.end()); }

// The order of the appends is the order in the list: metadata, error logging, then unary metrics.
void DefaultClientInterceptors(DialOptions& dial, const Metadata& md, const log::Logger& logger,
                               const std::optional<ClientMetricsInterceptors>& metrics) {
  auto pairs = std::make_shared<const Pairs>(MDToPairs(md));
  // Captures the shared list, so each factory made here uses the same pairs instead of a copy.
  dial.interceptors.push_back([pairs] { return std::make_unique<AuthAndMetadataFactory>(pairs); });
  dial.interceptors.push_back([logger] { return std::make_unique<ErrorLoggerFactory>(logger); });
  // Both the optional and the maker inside it may be empty; an empty std::function in the list
  // would throw when called.
  if (metrics && metrics->unary) dial.interceptors.push_back(metrics->unary);
}

// Adds the stream metrics only and leaves metadata and logger unused. The interceptors from
// DefaultClientInterceptors already see streaming calls, and adding them again would send each
// pair twice.
void DefaultStreamInterceptors(DialOptions& dial, const Metadata&, const log::Logger&,
                               const std::optional<ClientMetricsInterceptors>& metrics) {
  if (metrics && metrics->stream) dial.interceptors.push_back(metrics->stream);
}

}  // namespace quorv::delivery::grpc
