/*
 * Provides fakes for discovery tests: HTTP sources on TCP and on a unix socket, a relay from a
 * unix socket to TCP, captured metrics and a discoverer on its own thread. The sources record a
 * request under a mutex before calling the test's function, so a client that has its answer finds
 * its request in the record. The relay uses one accepting thread and one more thread per
 * connection. RunningDiscoverer merges updates into a map by source, which WaitFor polls from the
 * test's thread.
 */
#include "discovery/prometheus/sd/testing/source_fakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quorv::discovery::prometheus::sd::fakes {

FakeSource::FakeSource(Answer answer)
    : answer_(std::move(answer)), server_([this](http::Request& req, http::Response& res) { Handle(req, res); }) {}

void FakeSource::SetAnswer(Answer answer) {
  absl::MutexLock l(&mu_);
  answer_ = std::move(answer);
}

std::vector<SeenRequest> FakeSource::Requests() {
  absl::MutexLock l(&mu_);
  return seen_;
}

void FakeSource::Handle(const http::Request& req, http::Response& res) {
  SeenRequest s = testing::Seen(req);
  Answer answer;
  {
    absl::MutexLock l(&mu_);
    seen_.push_back(std::move(s));
    // Copied so that the test's function runs without the lock and may call SetAnswer or Requests.
    // A change made meanwhile applies from the next request on.
    answer = answer_;
  }
  // With an empty function the response stays as the server handed it over.
  if (answer) answer(req, res);
}

namespace {

// A listening socket at path, which is replaced; a failure fails the test.
int ListenUnix(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the copy leaves out the last byte, so sun_path stays null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind fails when the path already exists, which is why the path is unlinked first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
  }
  return fd;
}

}  // namespace

UnixSource::UnixSource(std::string path, Answer answer)
    : path_(std::move(path)), answer_(std::move(answer)), fd_(ListenUnix(path_)) {
  // Started in the body, once the members that Serve uses are initialised.
  thread_ = std::thread([this] { Serve(); });
}

UnixSource::~UnixSource() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
  thread_.join();
  ::unlink(path_.c_str());
}

std::vector<std::string> UnixSource::Requests() {
  absl::MutexLock l(&mu_);
  return seen_;
}

void UnixSource::Serve() {
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if ((p.revents & POLLIN) == 0) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string in;
    char buf[4096];
    // Reads up to the blank line that ends the headers, since one read may return only part of
    // them. A closed connection or a failed read ends the loop too.
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string line = in.substr(0, in.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    // For "GET /v1.40/containers/json HTTP/1.1", sp1 is 3 and sp2 is 26, so the target is the 22
    // characters from position 4.
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      absl::MutexLock l(&mu_);
      seen_.push_back(method + " " + target);
    }
    // Called on the serving thread without the lock, so the function may call Requests; the next
    // connection waits until it returns.
    const Reply r = answer_(method, target);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    // A HEAD answer states the body's length but must not carry the body.
    if (method != "HEAD") out += r.body;
    // send may take only part of the data, so off tracks how much has gone out.
    for (size_t off = 0; off < out.size();) {
      // A client that has hung up fails the send instead of raising SIGPIPE in the test process.
      const ssize_t n = ::send(conn, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(conn);
  }
}

UnixRelay::UnixRelay(const std::string& path, unsigned short port) : port_(port), listener_(ListenUnix(path)) {
  acceptor_ = std::thread([this] { Accept(); });
}

UnixRelay::~UnixRelay() {
  stop_ = true;
  // The acceptor is joined before pumps_ is walked, since until then it may still add threads.
  // Idle loops wake from poll after at most 50 ms and see stop_.
  acceptor_.join();
  for (auto& t : pumps_) t.join();
  ::close(listener_);
}

void UnixRelay::Accept() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) continue;
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(in);
      ::close(out);
      continue;
    }
    // Counted only once the TCP side is connected, so a refused connection does not show in
    // connections().
    ++connections_;
    pumps_.emplace_back([this, in, out] { Pump(in, out); });
  }
}

void UnixRelay::Pump(int a, int b) {
  char buf[16384];
  while (!stop_) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-ups and errors are read as well: read then returns 0 or less once no data is left,
      // which ends the relay and closes both sockets.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // p[1 - i] is the opposite end: what is read from a (i = 0) goes to b, and what is read from
      // b (i = 1) goes to a.
      const ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
      // Either side may have hung up: a failed send ends the relay, never a SIGPIPE.
      open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    }
    if (!open) break;
  }
  ::close(a);
  ::close(b);
}

Metrics::Metrics() : reporter_(std::make_shared<instrument::testing::CapturingReporter>()) {
  instrument::scope::ScopeOptions opts;
  opts.reporter = reporter_;
  auto [scope, closer] = instrument::scope::NewRootScope(opts, std::chrono::milliseconds(5));
  scope_ = scope;
  closer_ = closer;
}

Metrics::~Metrics() {
  if (closer_) (void)closer_();
}

int64_t Metrics::Counter(const std::string& name, const instrument::scope::Tags& tags, int64_t want) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int64_t v = reporter_->CounterTotal(name, tags);
  // With the default want of -1 the first value is returned at once. With want 3 and a total of 1,
  // it polls until the total is at least 3 or time runs out, then returns whatever was reached, so
  // the caller must still compare.
  while (want >= 0 && v < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    v = reporter_->CounterTotal(name, tags);
  }
  return v;
}

std::vector<double> Metrics::Gauge(const std::string& name) const { return reporter_->GaugeReports(name); }

DiscovererOptions Options(const Metrics& metrics) {
  // One client is shared by all calls and created on the first.
  static const auto curl = std::make_shared<http::Client>();
  DiscovererOptions o;
  o.scope = metrics.scope();
  o.http_client = curl;
  o.user_agent = "Prometheus/test";
  return o;
}

RunningDiscoverer::RunningDiscoverer(std::unique_ptr<Discoverer> d) : d_(std::move(d)) {
  thread_ = std::thread([this] {
    d_->Run(ctx_, [this](std::vector<TargetGroup> groups) {
      absl::MutexLock l(&mu_);
      // Counts updates, not groups: one update with three groups adds 1.
      ++updates_;
      // A later group replaces the earlier one of the same source, while sources absent from this
      // update keep theirs. The key is looked up before the assignment moves g.
      for (auto& g : groups) groups_[g.source] = std::move(g);
    });
  });
}

RunningDiscoverer::~RunningDiscoverer() {
  // Without the cancel, join could wait forever for Run to return.
  ctx_.Cancel();
  thread_.join();
}

bool RunningDiscoverer::WaitFor(const std::function<bool(const Groups&)>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      absl::MutexLock l(&mu_);
      // Runs with mu_ held, so pred must use the groups it is given and not call Latest or
      // Updates.
      if (pred(groups_)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunningDiscoverer::Groups RunningDiscoverer::Latest() {
  absl::MutexLock l(&mu_);
  return groups_;
}

int RunningDiscoverer::Updates() {
  absl::MutexLock l(&mu_);
  return updates_;
}

std::map<std::string, std::string> AsMap(const labels::Labels& ls) {
  std::map<std::string, std::string> out;
  for (const auto& l : ls) out[std::string(l.name)] = std::string(l.value);
  return out;
}

std::map<std::string, std::string> OnlyTarget(const TargetGroup& group) {
  // An empty map stands for both no target and several, so a comparison with expected labels fails
  // in either case.
  if (group.targets.size() != 1) return {};
  return AsMap(group.targets.front());
}

}  // namespace quorv::discovery::prometheus::sd::fakes
