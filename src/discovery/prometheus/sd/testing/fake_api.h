#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/http/client.h"
#include "core/http/testing/test_server.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/sd/testing/seen_request.h"

namespace quorv::discovery::prometheus::sd::apifakes {

// A request as the fake saw it.
using SeenRequest = testing::SeenRequest;

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
};

// A vendor API on loopback: each route ("GET /v2/droplets", matched on the path alone) answers from its handler;
// other requests get 404. Records every request.
class FakeAPI {
 public:
  using Handler = std::function<FakeAnswer(const SeenRequest&)>;

  FakeAPI();
  ~FakeAPI();

  std::string URL(std::string_view path = "") const { return "http://" + server_->address() + std::string(path); }
  std::string Address() const { return server_->address(); }
  unsigned short Port() const { return server_->port(); }

  // Replaces the route's handler.
  void Route(std::string method_and_path, Handler handler);
  // A route that always gives the same JSON body.
  void JSON(std::string method_and_path, std::string body, int status = 200);

  std::vector<SeenRequest> Requests();
  std::vector<SeenRequest> RequestsTo(std::string_view path);

 private:
  void Handle(const http::Request& req, http::Response& res);

  absl::Mutex mu_;
  std::map<std::string, Handler> routes_ ABSL_GUARDED_BY(mu_);
  std::vector<SeenRequest> seen_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<http::testing::TestServer> server_;
};

// Runs one refresh of a mechanism's configuration the way its discoverer would, with a process client of its own.
class RefreshRunner {
 public:
  template <class C>
  Result<std::vector<TargetGroup>> Run(const C& config) {
    auto r = config.NewRefresh(Options());
    if (!r) return Fail(r.error());
    return r->refresh(ctx_);
  }
  // The refresh itself, for tests that run several.
  template <class C>
  RefreshFunc Refresh(const C& config) {
    auto r = config.NewRefresh(Options());
    return r ? r->refresh : RefreshFunc();
  }
  const core::Context& ctx() const { return ctx_; }
  DiscovererOptions Options() const;

 private:
  std::shared_ptr<http::Client> client_ = std::make_shared<http::Client>();
  core::Context ctx_;
};

// The targets of the only group, as maps, in order.
std::vector<std::map<std::string, std::string>> Targets(const std::vector<TargetGroup>& groups);

}  // namespace quorv::discovery::prometheus::sd::apifakes
