#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/http/client.h"
#include "core/http/testing/test_server.h"
#include "core/instrument/scope/scope.h"
#include "core/instrument/testing/capturing_reporter.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/testing/seen_request.h"

// Test support for the discovery mechanisms: a fake source that records its requests, a discoverer run on its own
// thread, configuration loading and readable metrics.
namespace quorv::discovery::prometheus::sd::fakes {

using SeenRequest = testing::SeenRequest;

// An HTTP server on loopback that answers with the test's function and records every request.
class FakeSource {
 public:
  using Answer = std::function<void(const http::Request&, http::Response&)>;
  explicit FakeSource(Answer answer);

  void SetAnswer(Answer answer);
  std::string URL(std::string_view path = "") const { return "http://" + server_.address() + std::string(path); }
  std::vector<SeenRequest> Requests();

 private:
  void Handle(const http::Request& req, http::Response& res);

  absl::Mutex mu_;
  Answer answer_ ABSL_GUARDED_BY(mu_);
  std::vector<SeenRequest> seen_ ABSL_GUARDED_BY(mu_);
  http::testing::TestServer server_;
};

// A minimal HTTP/1.1 server on a unix socket: one request per connection, answered by the test's function with a
// status, headers and a body.
class UnixSource {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using Answer = std::function<Reply(const std::string& method, const std::string& target)>;

  UnixSource(std::string path, Answer answer);
  ~UnixSource();
  // Every request line seen ("GET /v1.40/containers/json").
  std::vector<std::string> Requests();

 private:
  void Serve();

  std::string path_;
  Answer answer_;
  int fd_ = -1;
  absl::Mutex mu_;
  std::vector<std::string> seen_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

// Carries every connection made to a unix socket on to a TCP port of this host, so that a fake served over TCP
// answers on the socket as well.
class UnixRelay {
 public:
  UnixRelay(const std::string& path, unsigned short port);
  ~UnixRelay();
  int connections() const { return connections_; }

 private:
  void Accept();
  // Copies both ways until either side closes.
  void Pump(int a, int b);

  unsigned short port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // one per connection, touched by the acceptor alone while it runs
};

// Readable metrics: a root scope reporting every few milliseconds into a capturing reporter.
class Metrics {
 public:
  Metrics();
  ~Metrics();
  const instrument::scope::Scope& scope() const { return scope_; }
  // The counter's total as reported (waiting up to 10 s for it to reach want, when given).
  int64_t Counter(const std::string& name, const instrument::scope::Tags& tags = {}, int64_t want = -1) const;
  std::vector<double> Gauge(const std::string& name) const;

 private:
  std::shared_ptr<instrument::testing::CapturingReporter> reporter_;
  instrument::scope::Scope scope_;
  instrument::scope::Closer closer_;
};

// Options on the test's metrics, the process's libcurl client and the user agent "Prometheus/test".
DiscovererOptions Options(const Metrics& metrics);

// Runs a discoverer on its own thread until destroyed, keeping the latest group per source.
class RunningDiscoverer {
 public:
  using Groups = std::map<std::string, TargetGroup>;
  explicit RunningDiscoverer(std::unique_ptr<Discoverer> d);
  ~RunningDiscoverer();

  // Waits up to timeout for pred to hold on the groups; true when it did.
  bool WaitFor(const std::function<bool(const Groups&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Groups Latest();
  int Updates();

 private:
  std::unique_ptr<Discoverer> d_;
  core::Context ctx_;
  absl::Mutex mu_;
  Groups groups_ ABSL_GUARDED_BY(mu_);
  int updates_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

// The one target of a group, as a name to value map (empty when the group does not hold exactly one).
std::map<std::string, std::string> OnlyTarget(const TargetGroup& group);
std::map<std::string, std::string> AsMap(const labels::Labels& ls);

// The message with which the YAML fails to load as C, or "" when it loads.
template <class C>
std::string LoadError(const std::string& yaml) {
  auto parsed = ParseSDConfig<C>(YAML::Load(yaml), 0);
  return parsed ? "" : parsed.error().Message();
}

// The YAML loaded as C; a failure fails the test.
template <class C>
C Load(const std::string& yaml) {
  auto parsed = ParseSDConfig<C>(YAML::Load(yaml), 0);
  if (!parsed) {
    ADD_FAILURE() << yaml << ": " << parsed.error().Message();
    return C{};
  }
  return static_cast<const SDConfigOf<C>&>(**parsed).config();
}

// One entry of a load table: the YAML and a part of the message it fails with, "" when it must load.
struct LoadCase {
  std::string yaml;
  std::string error;
};

template <class C>
void ExpectLoads(const std::vector<LoadCase>& cases) {
  for (const auto& c : cases) {
    const std::string err = LoadError<C>(c.yaml);
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.yaml;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos)
          << c.yaml << "\n  fails with: " << err << "\n  expected: " << c.error;
    }
  }
}

}  // namespace quorv::discovery::prometheus::sd::fakes
