/*
 * Fetches the gateway's configuration over a shared connection, or stands in with an empty
 * response. The real client serializes the request, has the connection carry it under a per-call
 * time-out and parses the returned bytes; a failure comes back as a Result error. Both kinds sit
 * behind the Client interface and are made by the two factory functions at the end.
 */
#include "delivery/clients/gateway/client.h"

#include <grpcpp/support/status.h>

#include "delivery/grpc/client_options.h"

namespace quorv::delivery::clients::gateway {
namespace {

class SnappyClient final : public Client {
 public:
  SnappyClient(std::shared_ptr<SnappyUnaryConn> conn, Options options)
      : conn_(std::move(conn)), options_(std::move(options)) {}

  Result<::gateway::GetConfigurationResponse> GetConfiguration(const Context& ctx) override {
    // The function is asked anew for each call, so a changed value counts from the next call on.
    const std::chrono::seconds timeout =
        options_.timeout_func ? std::chrono::seconds(options_.timeout_func()) : kDefaultPushTimeout;
    Context call_ctx = ctx.WithTimeout(timeout);
    const std::string request = ::gateway::GetConfigurationRequest().SerializeAsString();
    auto reply = conn_->Invoke(call_ctx, std::string(kGetConfigurationMethod), request, options_.metadata_kv_pairs);
    if (!reply) return Fail(reply.error());
    ::gateway::GetConfigurationResponse response;
    if (!response.ParseFromString(*reply)) {
      return Fail(grpc::StatusError(
          ::grpc::Status(::grpc::StatusCode::INTERNAL, "grpc: failed to unmarshal the received message")));
    }
    return response;
  }

 private:
  std::shared_ptr<SnappyUnaryConn> conn_;
  Options options_;
};

class NoOp final : public Client {
 public:
  Result<::gateway::GetConfigurationResponse> GetConfiguration(const Context&) override {
    return ::gateway::GetConfigurationResponse();
  }
};

}  // namespace

std::unique_ptr<Client> NewClient(std::shared_ptr<SnappyUnaryConn> conn, Options options) {
  return std::make_unique<SnappyClient>(std::move(conn), std::move(options));
}

std::unique_ptr<Client> NoOpClient() { return std::make_unique<NoOp>(); }

}  // namespace quorv::delivery::clients::gateway
