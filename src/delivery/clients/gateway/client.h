#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "delivery/clients/gateway/unary_call.h"
#include "delivery/context.h"
#include "gatewaypb/gateway.pb.h"

// The thin client of the backend's gateway service.
namespace quorv::delivery::clients::gateway {

inline constexpr std::string_view kGetConfigurationMethod = "/gateway.Gateway/GetConfiguration";
// The time-out of a call when the client has no time-out function.
inline constexpr std::chrono::seconds kDefaultPushTimeout{30};

struct Options {
  std::function<int64_t()> timeout_func;  // whole seconds; none: kDefaultPushTimeout
  std::vector<std::pair<std::string, std::string>> metadata_kv_pairs;
};

class Client {
 public:
  virtual ~Client() = default;
  // One GetConfiguration call under the client's time-out (within ctx's own deadline); the answer, or the call's
  // error as it came.
  virtual Result<::gateway::GetConfigurationResponse> GetConfiguration(const Context& ctx) = 0;
};

// Calls over conn, which must outlive the client, with every message compressed as "snappy".
std::unique_ptr<Client> NewClient(std::shared_ptr<SnappyUnaryConn> conn, Options options);

// Answers every call with an empty response and no error.
std::unique_ptr<Client> NoOpClient();

}  // namespace quorv::delivery::clients::gateway
