/*
 * Gives tests a scripted HTTP source, discoverer options and a discoverer running on its own
 * thread. A request is recorded under the source's mutex, then answered by the handler if one is
 * set, otherwise by the answer stored for its path, or with 404. RunningDiscoverer appends updates
 * from its thread under a mutex of its own, while WaitFor polls that list from the test's thread.
 */
#include "discovery/prometheus/sd/testing/fake_source.h"

#include <cctype>

namespace quorv::discovery::prometheus::sd::testing {

FakeSource::FakeSource() {
  server_ = std::make_unique<http::testing::TestServer>([this](http::Request& req, http::Response& res) {
    SeenRequest s = Seen(req);
    FakeAnswer a{.status = 404, .body = "not found", .headers = {}};
    Handler h;
    {
      absl::MutexLock l(&mu_);
      seen_.push_back(s);
      h = handler_;
      if (auto it = answers_.find(s.path); it != answers_.end()) a = it->second;
    }
    // Runs after the lock is released, so the handler may itself call Requests or Set.
    if (h) a = h(s);
    res.SetStatus(a.status);
    for (const auto& [k, v] : a.headers) res.headers().Set(k, v);
    res.Write(a.body);
  });
}

FakeSource::~FakeSource() = default;

void FakeSource::Set(const std::string& path, FakeAnswer answer) {
  absl::MutexLock l(&mu_);
  answers_[path] = std::move(answer);
}

void FakeSource::SetHandler(Handler h) {
  absl::MutexLock l(&mu_);
  handler_ = std::move(h);
}

std::vector<SeenRequest> FakeSource::Requests() {
  absl::MutexLock l(&mu_);
  return seen_;
}

std::vector<SeenRequest> FakeSource::RequestsTo(const std::string& path) {
  std::vector<SeenRequest> out;
  // Requests takes the lock itself and returns a copy, so mu_ must not be held here and the
  // elements can be moved out.
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

TestOptions::TestOptions() {
  auto [s, c] = instrument::scope::NewRootScope({}, instrument::scope::Duration(0));
  scope = s;
  closer = c;
  options.logger = log::Nop();
  options.scope = scope;
  options.http_client = std::make_shared<http::Client>();
  options.user_agent = "Prometheus/2.45.6";
}

RunningDiscoverer::RunningDiscoverer(std::unique_ptr<Discoverer> d) : d_(std::move(d)) {
  thread_ = std::thread([this] {
    d_->Run(ctx_, [this](std::vector<TargetGroup> groups) {
      absl::MutexLock l(&mu_);
      updates_.push_back(std::move(groups));
    });
  });
}

RunningDiscoverer::~RunningDiscoverer() {
  // Cancel must precede join, as the thread ends only when Run returns. The join keeps the
  // callback from touching destroyed members.
  ctx_.Cancel();
  thread_.join();
}

bool RunningDiscoverer::WaitFor(const std::function<bool(const std::vector<std::vector<TargetGroup>>&)>& done,
                                std::chrono::milliseconds timeout) {
  // Polled: done may also look at what lies outside (requests a fake source saw, counters).
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      absl::MutexLock l(&mu_);
      // Runs with mu_ held: done must not call Updates, which would deadlock. It is tested before
      // the deadline, so a zero timeout still gets one check.
      if (done(updates_)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::vector<TargetGroup>> RunningDiscoverer::Updates() {
  absl::MutexLock l(&mu_);
  return updates_;
}

std::map<std::string, std::string> LabelMap(const labels::Labels& ls) {
  std::map<std::string, std::string> m;
  // If a name occurs twice, the last value wins.
  for (const auto& l : ls) m[std::string(l.name)] = std::string(l.value);
  return m;
}

}  // namespace quorv::discovery::prometheus::sd::testing
