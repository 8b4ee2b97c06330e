/*
 * Answers HTTP requests from handlers keyed by method and path, and keeps a record that tests can
 * read back. The server calls Handle, which records the request and looks up its route under mu_,
 * then runs the handler with the lock released. Route and JSON can thus change answers while
 * requests arrive. RefreshRunner's options and Targets serve tests that run a refresh and compare
 * its targets as maps.
 */
#include "discovery/prometheus/sd/testing/fake_api.h"

namespace quorv::discovery::prometheus::sd::apifakes {

FakeAPI::FakeAPI()
    : server_(std::make_unique<http::testing::TestServer>(
          [this](http::Request& req, http::Response& res) { Handle(req, res); })) {}

// The server goes first, because its callback reaches the mutex, routes and record through this.
FakeAPI::~FakeAPI() { server_.reset(); }

void FakeAPI::Route(std::string method_and_path, Handler handler) {
  absl::MutexLock l(&mu_);
  routes_[std::move(method_and_path)] = std::move(handler);
}

void FakeAPI::JSON(std::string method_and_path, std::string body, int status) {
  // The JSON content type comes from FakeAnswer's default headers.
  Route(std::move(method_and_path),
        [body = std::move(body), status](const SeenRequest&) { return FakeAnswer{.status = status, .body = body}; });
}

std::vector<SeenRequest> FakeAPI::Requests() {
  absl::MutexLock l(&mu_);
  return seen_;
}

std::vector<SeenRequest> FakeAPI::RequestsTo(std::string_view path) {
  absl::MutexLock l(&mu_);
  std::vector<SeenRequest> out;
  for (const auto& s : seen_) {
    if (s.path == path) out.push_back(s);
  }
  return out;
}

void FakeAPI::Handle(const http::Request& req, http::Response& res) {
  SeenRequest s = testing::Seen(req);
  Handler handler;
  {
    absl::MutexLock l(&mu_);
    seen_.push_back(s);
    auto it = routes_.find(req.method + " " + req.path);
    // Copied out so that the handler runs unlocked: it may call Requests or Route, which take mu_,
    // and absl::Mutex is not reentrant.
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    res.SetStatus(404);
    res.Write("not found");
    return;
  }
  FakeAnswer a = handler(s);
  res.SetStatus(a.status);
  for (const auto& [k, v] : a.headers) res.headers().Set(k, v);
  res.Write(a.body);
}

DiscovererOptions RefreshRunner::Options() const {
  DiscovererOptions o;
  o.http_client = client_;
  o.user_agent = "Prometheus/2.45.6";
  return o;
}

std::vector<std::map<std::string, std::string>> Targets(const std::vector<TargetGroup>& groups) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& g : groups) {
    for (const auto& t : g.targets) out.push_back(t.Map());
  }
  return out;
}

}  // namespace quorv::discovery::prometheus::sd::apifakes
