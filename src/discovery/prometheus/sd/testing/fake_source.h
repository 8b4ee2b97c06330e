#pragma once

#include <absl/synchronization/mutex.h>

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
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/testing/seen_request.h"

// What the discovery mechanisms' tests share: a discovery source over HTTP that serves what a test sets per path
// and records every request, and a discoverer run on its own thread whose updates a test can wait for.
namespace quorv::discovery::prometheus::sd::testing {

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeSource {
 public:
  // A handler that answers in place of the fixed answers (for answers that depend on the query).
  using Handler = std::function<FakeAnswer(const SeenRequest&)>;

  FakeSource();
  ~FakeSource();

  std::string URL() const { return "http://" + server_->address(); }
  std::string HostPort() const { return server_->address(); }
  void Set(const std::string& path, FakeAnswer answer);
  void SetHandler(Handler h);
  std::vector<SeenRequest> Requests();
  std::vector<SeenRequest> RequestsTo(const std::string& path);

 private:
  absl::Mutex mu_;
  std::map<std::string, FakeAnswer> answers_ ABSL_GUARDED_BY(mu_);
  Handler handler_ ABSL_GUARDED_BY(mu_);
  std::vector<SeenRequest> seen_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<http::testing::TestServer> server_;
};

// Options as the manager gives them: a root scope whose metrics the test reads, the process's client.
struct TestOptions {
  TestOptions();
  DiscovererOptions options;
  instrument::scope::Scope scope;
  instrument::scope::Closer closer;
  int64_t Counter(std::string_view name) const { return scope.Counter(name).Value(); }
};

// Runs a discoverer on a thread of its own until destroyed, keeping every update it sends.
class RunningDiscoverer {
 public:
  explicit RunningDiscoverer(std::unique_ptr<Discoverer> d);
  ~RunningDiscoverer();

  // Waits until the updates satisfy done (given them all so far); false after the timeout.
  bool WaitFor(const std::function<bool(const std::vector<std::vector<TargetGroup>>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::vector<TargetGroup>> Updates();

 private:
  std::unique_ptr<Discoverer> d_;
  core::Context ctx_;
  absl::Mutex mu_;
  std::vector<std::vector<TargetGroup>> updates_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

// One list entry of mechanism C decoded and validated as a scrape configuration's would be.
template <class C>
Result<C> LoadSDConfig(const std::string& yaml) {
  auto c = ParseSDConfig<C>(YAML::Load(yaml), 0);
  if (!c) return Fail(c.error());
  return dynamic_cast<SDConfigOf<C>&>(**c).config();
}

// A target's labels as a map, for comparisons that ignore order.
std::map<std::string, std::string> LabelMap(const labels::Labels& ls);

}  // namespace quorv::discovery::prometheus::sd::testing
