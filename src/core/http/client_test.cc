#include "core/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http/testing/test_server.h"

namespace quorv::http {
namespace {

using namespace std::chrono_literals;

// Takes a piece only on its second offer: every piece pauses the transfer once, until the test resumes it.
class PausingConsumer final : public BodyConsumer {
 public:
  bool OnHead(const Transfer& t) override {
    heads.fetch_add(1);
    return t.status == 200;
  }
  size_t OnData(std::string_view data) override {
    if (!offered_again_) {
      offered_again_ = true;
      paused.store(true);
      return kPause;
    }
    offered_again_ = false;
    body.append(data);
    return data.size();
  }

  std::atomic<int> heads{0};
  std::atomic<bool> paused{false};
  std::string body;

 private:
  bool offered_again_ = false;
};

// Runs the prepared transfer to its end, resuming it whenever the consumer paused it (unless resume is false).
void RunToEnd(Client& client, Transfer& t, PausingConsumer& c, bool resume = true, bool cancel_when_paused = false) {
  std::promise<void> done;
  client.Start(&t, [&] { done.set_value(); });
  auto ended = done.get_future();
  int pauses = 0;
  while (ended.wait_for(1ms) != std::future_status::ready) {
    if (!c.paused.exchange(false)) continue;
    ++pauses;
    if (cancel_when_paused) client.Cancel(&t, t.generation());
    if (resume) client.Resume(&t, t.generation());
  }
  if (resume && !cancel_when_paused) {
    EXPECT_GT(pauses, 0);
  }
}

void Prepare(Client& client, Transfer& t, PausingConsumer& c, const std::string& url) {
  client.Acquire(t, 1);
  curl_easy_setopt(t.easy(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.easy(), CURLOPT_HTTPGET, 1L);
  t.consumer = &c;
  t.ResetResponse();
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7919) % 26);
  return s;
}

TEST(ClientTest, APausedBodyArrivesWholeAndInOrderOnceResumed) {
  const std::string big = Pattern(3 << 20);
  testing::TestServer server([&](Request& req, Response& res) {
    if (req.path == "/missing") {
      res.SetStatus(404);
      res.Write(req.raw_query.empty() ? "gone" : big);
      return;
    }
    res.headers().Set("Content-Type", "text/plain");
    res.headers().Set("Content-Encoding", "gzip");
    res.Write(big);
  });
  Client client;
  Transfer t;
  PausingConsumer c;
  Prepare(client, t, c, "http://" + server.address() + "/big");
  RunToEnd(client, t, c);
  EXPECT_EQ(t.code, CURLE_OK) << t.error_message();
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.content_type, "text/plain");
  EXPECT_EQ(t.content_encoding, "gzip");
  EXPECT_EQ(c.heads.load(), 1);
  EXPECT_EQ(c.body.size(), big.size());
  EXPECT_TRUE(c.body == big);

  // An unwanted body never reaches the consumer: read for the connection's sake up to the limit, given up past it.
  for (auto [query, code] : {std::pair{"", CURLE_OK}, std::pair{"?big", CURLE_WRITE_ERROR}}) {
    PausingConsumer missing;
    Prepare(client, t, missing, "http://" + server.address() + "/missing" + query);
    RunToEnd(client, t, missing, false);
    EXPECT_EQ(t.status, 404);
    EXPECT_EQ(t.code, code) << query;
    EXPECT_TRUE(missing.body.empty());
    EXPECT_FALSE(missing.paused.load());
  }
  client.Release(t);
}

TEST(ClientTest, CancellingAPausedTransferEndsIt) {
  const std::string big = Pattern(1 << 20);
  testing::TestServer server([&](Request&, Response& res) { res.Write(big); });
  Client client;
  Transfer t;
  PausingConsumer c;
  Prepare(client, t, c, "http://" + server.address() + "/");
  RunToEnd(client, t, c, false, true);
  EXPECT_TRUE(t.canceled);
  EXPECT_EQ(t.code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(c.body.size(), big.size());
  EXPECT_EQ(client.InFlight(), 0u);
}

// An HTTP/1.1 server on 127.0.0.1 that closes its connections when the test says, which the test server never does
// while a client keeps them alive. Every request is answered 200 with its own path as the body, after delay; a
// connection is closed close_after its answers-th answer (never for 0). A delay of a minute or more answers never.
class ClosingServer {
 public:
  ClosingServer(int answers, std::chrono::milliseconds close_after, std::chrono::milliseconds delay = {})
      : answers_(answers), close_after_(close_after), delay_(delay) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 512) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ClosingServer() {
    stopping_.store(true);
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    close(listen_fd_);
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_.load(); }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted_.fetch_add(1);
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    timeval tick{.tv_sec = 0, .tv_usec = 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    std::string in;
    int answered = 0;
    char buf[4096];
    while (!stopping_.load()) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) in.append(buf, static_cast<size_t>(n));
        continue;
      }
      const size_t sp = in.find(' ');
      const std::string path = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
      in.erase(0, end + 4);
      if (!Sleep(delay_)) break;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
      if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
      if (++answered == answers_) {
        Sleep(close_after_);
        break;
      }
    }
    close(fd);
  }

  // Sleeps in short steps, so that the server can stop meanwhile; false when it does.
  bool Sleep(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_.load()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(5ms, until - std::chrono::steady_clock::now()));
    }
    return true;
  }

  const int answers_;
  const std::chrono::milliseconds close_after_;
  const std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

// One exchange of a test: its transfer, the body it got and whether it ended.
struct Exchange {
  Transfer t;
  std::string body;
  std::optional<StringConsumer> consumer;
  std::promise<void> done;
  std::future<void> ended;

  // With release, the handle goes back from the done callback, as a user whose client may be going does it.
  void Start(Client& client, const std::string& url, long timeout_ms = 0, bool release = false) {
    client.Acquire(t, 1);
    curl_easy_setopt(t.easy(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.easy(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(t.easy(), CURLOPT_TIMEOUT_MS, timeout_ms);
    body.clear();
    consumer.emplace(&body, 1 << 20);
    t.consumer = &*consumer;
    t.ResetResponse();
    done = std::promise<void>();
    ended = done.get_future();
    client.Start(&t, [this, &client, release] {
      if (release) client.Release(t);
      done.set_value();
    });
  }
  // Waits for the end; false when it did not come in a long while.
  bool Wait() { return ended.wait_for(20s) == std::future_status::ready; }
};

// The client reuses kept-alive connections; a server may close them at any point: right after an answer, while the
// connection waits in the cache for its next exchange, or after a few answers. Every exchange must still get its own
// answer, over a new connection when the old one is gone (whose socket number the new one often takes over).
TEST(ClientTest, ConnectionsTheServerClosesAreReplaced) {
  struct Case {
    const char* name;
    int answers;                      // per connection
    std::chrono::milliseconds close;  // after the last answer
    std::chrono::milliseconds gap;    // between two exchanges
  };
  for (const Case& c : {Case{"closed with the answer", 1, 0ms, 0ms}, Case{"closed while cached", 1, 5ms, 40ms},
                        Case{"closed after a few answers", 3, 0ms, 2ms}}) {
    SCOPED_TRACE(c.name);
    ClosingServer server(c.answers, c.close);
    Client client;
    Exchange x;
    constexpr int kExchanges = 24;
    for (int i = 0; i < kExchanges; ++i) {
      const std::string path = "/seq/" + std::to_string(i);
      x.Start(client, server.url(path), 10000);
      ASSERT_TRUE(x.Wait()) << path;
      EXPECT_EQ(x.t.code, CURLE_OK) << path << ": " << x.t.error_message();
      EXPECT_EQ(x.t.status, 200) << path;
      EXPECT_EQ(x.body, path);
      std::this_thread::sleep_for(c.gap);
    }
    client.Release(x.t);
    EXPECT_GE(server.accepted(), kExchanges / c.answers);
    EXPECT_EQ(client.InFlight(), 0u);
  }
}

// Many exchanges at once over connections that close after two answers: sockets close and new ones open while other
// transfers are in flight, so socket numbers are reused under the client's feet.
TEST(ClientTest, ManyExchangesAtOnceOverConnectionsThatComeAndGo) {
  ClosingServer server(2, 0ms, 1ms);
  Client client;
  constexpr int kAtOnce = 64;
  std::vector<std::unique_ptr<Exchange>> xs;
  for (int i = 0; i < kAtOnce; ++i) xs.push_back(std::make_unique<Exchange>());
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < kAtOnce; ++i) {
      xs[i]->Start(client, server.url("/r" + std::to_string(round) + "/" + std::to_string(i)), 10000);
    }
    for (int i = 0; i < kAtOnce; ++i) {
      const std::string path = "/r" + std::to_string(round) + "/" + std::to_string(i);
      ASSERT_TRUE(xs[i]->Wait()) << path;
      EXPECT_EQ(xs[i]->t.code, CURLE_OK) << path << ": " << xs[i]->t.error_message();
      EXPECT_EQ(xs[i]->body, path);
    }
  }
  for (auto& x : xs) client.Release(x->t);
  EXPECT_EQ(client.InFlight(), 0u);
}

// A server that never answers: a transfer's timeout ends it with nothing to read, and a client that goes away
// ends those still waiting, each called back once, cancelled.
TEST(ClientTest, UnansweredTransfersEndByTimeoutOrWithTheClient) {
  ClosingServer server(0, 0ms, std::chrono::minutes(1));
  std::vector<std::unique_ptr<Exchange>> xs;
  for (int i = 0; i < 9; ++i) xs.push_back(std::make_unique<Exchange>());
  {
    Client client;
    xs[0]->Start(client, server.url("/timeout"), 150);
    ASSERT_TRUE(xs[0]->Wait());
    EXPECT_EQ(xs[0]->t.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_FALSE(xs[0]->t.canceled);
    client.Release(xs[0]->t);
    for (int i = 1; i < 9; ++i) xs[i]->Start(client, server.url("/stop/" + std::to_string(i)), 0, true);
    // Every transfer has connected before the client goes.
    while (server.accepted() < 9) std::this_thread::sleep_for(1ms);
  }
  for (int i = 1; i < 9; ++i) {
    ASSERT_TRUE(xs[i]->Wait());
    EXPECT_TRUE(xs[i]->t.canceled);
    EXPECT_EQ(xs[i]->t.code, CURLE_ABORTED_BY_CALLBACK);
  }
}

}  // namespace
}  // namespace quorv::http
