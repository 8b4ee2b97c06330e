/*
 * Runs real UDP servers on loopback and checks them from both ends: client sockets send datagrams,
 * and a test sink records what arrives. The fixture binds the server but leaves Serve to the test,
 * so that a test can hold the sink before the first datagram is read. Holding the sink keeps a
 * batch in the processing thread, which makes the contents of the working buffer predictable.
 * Readers run on their own threads, so the tests poll counters or wait on the sink before they
 * assert.
 */
#include "lines/network/udp_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil/eventually.h"
#include "lines/network/testing/payload_sink.h"

namespace quorv::lines::network {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using testing::PayloadSink;
using testutil::Eventually;

// Port 0 lets the system pick a free port, so the real one must be read from Addr(). Count looks
// metrics up under this configured string, not under the bound address.
constexpr std::string_view kAddr = "127.0.0.1:0";

// The zero defaults pass through to the server, which then picks its own sizes. If New fails, the
// expectation is recorded and server stays null, so a test has to assert server before using it.
struct UDPFixture {
  explicit UDPFixture(int64_t buffer_size = 0, int64_t num_processors = 0) {
    auto s = UDPServer::New({std::string(kAddr), &sink, buffer_size, num_processors, env.logger, env.scope});
    EXPECT_TRUE(s) << s.error().Message();
    if (s) server = std::move(*s);
  }
  void SendFrom(udp::socket& from, std::string_view data) {
    from.send_to(asio::buffer(data), udp::endpoint(server->Addr().ip, server->Addr().port));
  }
  udp::socket Client() { return udp::socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)); }
  int64_t Count(std::string_view name, const instrument::scope::Tags& tags = {}) const {
    return env.Count("udp_server", kAddr, name, tags);
  }

  // Never run: the clients send with blocking calls, which need the context just to construct
  // their sockets.
  asio::io_context io;
  testing::ServerEnv env;
  PayloadSink sink;
  // Declared last and so destroyed first, while the sink it points to is still alive.
  std::unique_ptr<UDPServer> server;
};

TEST(UDPServerOptionsTest, ValidatesInOrderAndTakesDefaults) {
  testing::ServerEnv env;
  PayloadSink sink;
  struct Case {
    UDPServer::Options options;
    std::string message;  // empty: accepted
  };
  // Each of the first four cases supplies one more option than the case before, which pins the
  // order of the checks. The sizes sit on the limits: 65535 is one too small, 65536 passes, 2^32
  // is one too large, and -1 is refused rather than read as "use the default".
  std::vector<Case> cases = {
      {{"", nullptr, 0, 0, {}, {}}, "listen address not provided"},
      {{"127.0.0.1:0", nullptr, 0, 0, {}, {}}, "metrics processor not set"},
      {{"127.0.0.1:0", &sink, 0, 0, {}, {}}, "logger not set"},
      {{"127.0.0.1:0", &sink, 0, 0, env.logger, {}}, "metrics scope not set"},
      {{"127.0.0.1:0", &sink, 65535, 0, env.logger, env.scope}, "buffer size must be >= 65536"},
      {{"127.0.0.1:0", &sink, -1, 0, env.logger, env.scope}, "buffer size must be >= 65536"},
      {{"127.0.0.1:0", &sink, int64_t{1} << 32, 0, env.logger, env.scope}, "buffer size must be < 4294967296"},
      {{"127.0.0.1:0", &sink, 0, -1, env.logger, env.scope}, "number of processors must be >= 0"},
      {{"127.0.0.1:0", &sink, 65536, 0, env.logger, env.scope}, ""},
      {{"127.0.0.1:0", &sink, 0, 0, env.logger, env.scope}, ""},
  };
  for (const auto& c : cases) {
    auto s = UDPServer::New(c.options);
    if (c.message.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ((*s)->NumSockets(), 2u);
      EXPECT_EQ((*s)->Addr().network, "udp");
    } else {
      ASSERT_FALSE(s) << c.message;
      EXPECT_EQ(s.error().Message(), c.message);
    }
  }
  // Each socket logged how far its receive buffer could be enlarged (twice the buffer size is asked for).
  int started = 0;
  for (const auto& e : env.log_core->Entries()) {
    if (e.message.starts_with("udp server started")) {
      ++started;
      EXPECT_EQ(e.Field("server"), "udp");
    }
  }
  // Two accepted cases with two default sockets each give 4.
  EXPECT_EQ(started, 4);
}

// The sockets share one port, given by the system to the first one; datagrams from many senders reach the sink
// whole, each with its sender's address, and every line of a datagram stays in its payload.
TEST(UDPServerTest, SocketsShareOnePortAndCarryWholeDatagrams) {
  UDPFixture f(0, 3);
  ASSERT_TRUE(f.server);
  ASSERT_EQ(f.server->NumSockets(), 3u);
  ASSERT_NE(f.server->Addr().port, 0);
  ASSERT_FALSE(f.server->Serve());

  constexpr int kSenders = 40;
  std::vector<udp::socket> clients;
  std::multiset<std::string> sent;
  size_t bytes = 0;
  for (int i = 0; i < kSenders; ++i) {
    // A socket per sender gives each datagram its own source port, so the system has something to
    // spread over the three sockets.
    clients.push_back(f.Client());
    std::string d = "a" + std::to_string(i) + ":1|c\nb" + std::to_string(i) + ":2|g\n";
    f.SendFrom(clients.back(), d);
    sent.insert(d);
    bytes += d.size();
  }
  // Close hands over just what the readers have already taken, so the test waits for the full byte
  // count before closing.
  f.sink.AwaitBytes(bytes);
  ASSERT_FALSE(f.server->Close());

  // Compared as multisets because datagrams read by different sockets have no fixed order.
  std::multiset<std::string> got;
  for (const auto& p : f.sink.Payloads()) {
    got.insert(p.data);
    ASSERT_TRUE(p.addr);
    EXPECT_EQ(p.addr->to_string(), "127.0.0.1");
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(f.Count("packets_success"), kSenders);
  EXPECT_EQ(f.Count("bytes_success"), int64_t(bytes));
}

// A datagram that finds no room in the working buffer is dropped and counted, while a smaller one after it is
// taken; datagrams that arrive while a batch is in the sink form the next batch.
TEST(UDPServerTest, FullWorkingBufferDropsOnlyWhatDoesNotFit) {
  UDPFixture f(UDPServer::kMinBufferSize, 1);
  ASSERT_TRUE(f.server);
  f.sink.Hold();
  ASSERT_FALSE(f.server->Serve());
  udp::socket c = f.Client();
  const std::string a(40000, 'a'), b(40000, 'b'), big(40000, 'c'), small = "d:1|c\n";
  f.SendFrom(c, a);
  // Once the first datagram is in the held sink, the working buffer is empty again. Without this
  // wait, a and b could meet in one buffer, and 80000 bytes do not fit in 65536.
  f.sink.AwaitEntered(1);
  f.SendFrom(c, b);
  // The buffer holds 40000 bytes of b, so another 40000 is refused, while the 6 bytes of small
  // still fit at 40006.
  f.SendFrom(c, big);
  f.SendFrom(c, small);
  ASSERT_TRUE(Eventually([&] { return f.Count("packets_success") == 3; }));
  // Both counters must settle before Release, since a swap of buffers would make room for the big
  // datagram.
  ASSERT_TRUE(Eventually([&] { return f.Count("packets_error", {{"error_type", "buffer_full"}}) == 1; }));
  f.sink.Release();
  f.sink.AwaitBytes(a.size() + b.size() + small.size());
  ASSERT_FALSE(f.server->Close());

  auto got = f.sink.Payloads();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, a);
  EXPECT_EQ(got[1].data, b);
  EXPECT_EQ(got[2].data, small);
  EXPECT_EQ(f.sink.Batches(), 2u);
  EXPECT_EQ(f.Count("bytes_dropped"), int64_t(big.size()));
  EXPECT_EQ(f.Count("bytes_success"), int64_t(a.size() + b.size() + small.size()));
  EXPECT_EQ(f.Count("packets_error", {{"error_type", "read_error"}}), 0);
}

// Close waits for the processing threads, which first hand over the datagrams already taken from the sockets.
TEST(UDPServerTest, CloseHandsOverTakenDatagramsBeforeReturning) {
  UDPFixture f(0, 1);
  ASSERT_TRUE(f.server);
  f.sink.Hold();
  ASSERT_FALSE(f.server->Serve());
  udp::socket c = f.Client();
  f.SendFrom(c, "first:1|c\n");
  f.sink.AwaitEntered(1);
  f.SendFrom(c, "second:1|c\n");
  ASSERT_TRUE(Eventually([&] { return f.Count("packets_success") == 2; }));
  // Close blocks while the sink is held, so it runs on another thread and this one stays free to
  // release the sink.
  auto closed = std::async(std::launch::async, [&] { return f.server->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.sink.Release();
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(f.sink.Joined(), "first:1|c\nsecond:1|c\n");
  EXPECT_FALSE(f.server->Close());
  // Closing the sockets ends the pending receives, which must not be counted as read failures.
  EXPECT_EQ(f.Count("packets_error", {{"error_type", "read_error"}}), 0);
}

}  // namespace
}  // namespace quorv::lines::network
