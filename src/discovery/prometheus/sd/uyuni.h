#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors/error.h"
#include "core/config/secret.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/cloud_api.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/refresh.h"

namespace quorv::discovery::prometheus::sd {

// `uyuni_sd_configs`: the monitoring endpoints of the systems an Uyuni server manages, over its XML-RPC API.
struct UyuniSDConfig {
  static constexpr std::string_view kName = "uyuni";
  static constexpr std::string_view kGoTypeName = "uyuni.plain";

  std::string server;
  std::string username;
  config::Secret password;
  HTTPClientConfig http_client_config;
  std::string entitlement = "monitoring_entitled";
  std::string separator = ",";
  ModelDuration refresh_interval{std::chrono::minutes(1)};

  bool operator==(const UyuniSDConfig& o) const { return cloud::Fingerprint(*this) == cloud::Fingerprint(o); }
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  // The polling of this source; its refresh may be called on its own (tests do).
  Result<RefreshOptions> NewRefresh(const DiscovererOptions& options) const;
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const {
    auto r = NewRefresh(options);
    if (!r) return Fail(r.error());
    return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(*r)));
  }
};

template <class V>
void Describe(V& v, UyuniSDConfig& c) {
  v("server", c.server);
  v("username", c.username);
  v("password", c.password);
  Describe(v, c.http_client_config);
  v("entitlement", c.entitlement);
  v("separator", c.separator);
  v("refresh_interval", c.refresh_interval);
}

namespace xmlrpc {

// An XML-RPC value. Integers hold int, i4 and i8; untyped values are strings.
struct Value {
  using Array = std::vector<Value>;
  using Struct = std::map<std::string, Value>;
  std::variant<std::monostate, std::string, int64_t, bool, double, Array, Struct> v;

  const Value* Member(std::string_view name) const;
  // Strings as they are, numbers in decimal, booleans as true/false; anything else is empty.
  std::string Text() const;
  const Array* AsArray() const { return std::get_if<Array>(&v); }
};

// A parameter of a call.
using Param = std::variant<std::string, int64_t, std::vector<int64_t>>;

std::string EncodeCall(std::string_view method, const std::vector<Param>& params);
// The first parameter of a response; a fault is an error "Fault(<code>): <string>".
Result<Value> DecodeResponse(std::string_view body);

}  // namespace xmlrpc

// The targets of the three answers: the entitled systems with their groups, their endpoints and their network
// details.
std::vector<std::map<std::string, std::string>> UyuniTargets(const xmlrpc::Value& groups,
                                                             const xmlrpc::Value& endpoints,
                                                             const xmlrpc::Value& networks, std::string_view separator);

}  // namespace quorv::discovery::prometheus::sd
