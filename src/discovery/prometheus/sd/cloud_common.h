#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/labels/labels.h"
#include "core/context.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/http_client.h"
#include "discovery/prometheus/sd/refresh.h"

// Plumbing the cloud discoverers share.
namespace quorv::discovery::prometheus::sd {

// One HTTP exchange: the discoverer's HTTP client, or a test's stand-in.
using RequestFunc = std::function<Result<HTTPResponse>(const core::Context&, const HTTPRequest&)>;
// The value of an environment variable, empty when unset.
using EnvFunc = std::function<std::string(std::string_view)>;
std::string ProcessEnv(std::string_view name);

// The exchanges of a discoverer's HTTP client built from config; fails as HTTPClient::New does.
Result<RequestFunc> NewRequestFunc(const HTTPClientConfig& config, const DiscovererOptions& options);

// Builds one target's labels; a name set twice keeps the later value.
class TargetBuilder {
 public:
  // Copies name and value.
  void Set(std::string name, std::string value);
  // Texts the caller keeps alive until Build has returned (literal names, fields of the record being read).
  void View(std::string_view name, std::string_view value) { pairs_.emplace_back(name, value); }
  labels::Labels Build();
  void Clear() {
    pairs_.clear();
    owned_.clear();
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> pairs_;
  std::deque<std::string> owned_;  // stable addresses for the copies
};

// The discoverer that runs a refresh of source (a mechanism's state, shared with the discoverer) every interval.
template <class Source>
std::unique_ptr<Discoverer> PollingDiscoverer(const DiscovererOptions& options, std::string_view mechanism,
                                              std::chrono::nanoseconds interval, std::shared_ptr<Source> source) {
  return std::make_unique<RefreshDiscoverer>(
      options, RefreshOptions{.mechanism = std::string(mechanism),
                              .interval = interval,
                              .refresh = [source](const core::Context& ctx) { return source->Refresh(ctx); }});
}

// A string member of a JSON object; "" when j is no object, or the member is absent or of another type.
std::string JSONString(const nlohmann::json& j, std::string_view key);

// The most pages one list may take: a source whose page tokens run in a circle fails the refresh instead of
// holding it for ever.
inline constexpr int kMaxPages = 10000;

// The start of a body, for error messages about it.
std::string_view BodyExcerpt(std::string_view body);

}  // namespace quorv::discovery::prometheus::sd
