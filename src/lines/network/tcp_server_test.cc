#include "lines/network/tcp_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil/eventually.h"
#include "lines/network/testing/payload_sink.h"

namespace quorv::lines::network {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::PayloadSink;
using testutil::Eventually;

constexpr std::string_view kAddr = "127.0.0.1:0";

class TCPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = GraphiteServer::New({std::string(kAddr), &sink, env.logger, env.scope});
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }

  tcp::socket Connect() {
    tcp::socket s(io);
    s.connect(tcp::endpoint(server->Addr().ip, server->Addr().port));
    return s;
  }
  int64_t Count(std::string_view name) const { return env.Count("graphite_tcp", kAddr, name); }

  asio::io_context io;
  testing::ServerEnv env;
  PayloadSink sink;
  std::unique_ptr<GraphiteServer> server;
};

TEST(TCPServerOptionsTest, RefusesMissingOptionsInOrder) {
  testing::ServerEnv env;
  PayloadSink sink;
  struct Case {
    GraphiteServer::Options options;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"", nullptr, {}, {}}, "listen address not provided"},
      {{"127.0.0.1:0", nullptr, {}, {}}, "metrics processor not set"},
      {{"127.0.0.1:0", &sink, {}, {}}, "logger not set"},
      {{"127.0.0.1:0", &sink, env.logger, {}}, "metrics scope not set"},
      {{"127.0.0.1:x1", &sink, env.logger, env.scope}, "listen tcp 127.0.0.1:x1: unknown port x1"},
  };
  for (const auto& c : cases) {
    auto s = GraphiteServer::New(c.options);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

// Each batch carries whole lines only: a line cut by the reads arrives whole, at the head of a later batch, and
// the unfinished tail of a closed connection is never delivered.
TEST_F(TCPServerTest, BatchesCarryWholeLinesOnly) {
  ASSERT_FALSE(server->Serve());
  tcp::socket c = Connect();
  asio::write(c, asio::buffer(std::string_view("a.b:1|c\nc.d:")));
  ASSERT_TRUE(Eventually([&] { return sink.Batches() == 1; }));
  asio::write(c, asio::buffer(std::string_view("2|c\ne.f:3|c\ntail-without-end")));
  sink.AwaitBytes(std::string_view("a.b:1|c\nc.d:2|c\ne.f:3|c\n").size());
  c.close();
  ASSERT_TRUE(Eventually([&] { return Count("accept_success") == 1; }));
  ASSERT_FALSE(server->Close());

  auto got = sink.Payloads();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "a.b:1|c\n");
  EXPECT_EQ(got[1].data, "c.d:2|c\ne.f:3|c\n");
  for (const auto& p : got) {
    ASSERT_TRUE(p.addr);
    EXPECT_EQ(p.addr->to_string(), "127.0.0.1");
  }
  EXPECT_EQ(Count("batches_sent_success"), 2);
  EXPECT_EQ(Count("invalid_payload"), 0);
  EXPECT_EQ(Count("connection_read_error"), 0);
}

// A read without a line end waits for the rest of its line; only a line longer than 64 KiB drops the connection.
TEST_F(TCPServerTest, LongLinesWaitForTheirEndUpToTheLimit) {
  ASSERT_FALSE(server->Serve());
  const std::string long_line = "m:" + std::string(60000, '1') + "|g\n";
  tcp::socket c = Connect();
  // Written in pieces far smaller than a read, so that several reads see no line end.
  for (size_t off = 0; off < long_line.size(); off += 1000) {
    asio::write(c, asio::buffer(std::string_view(long_line).substr(off, 1000)));
  }
  sink.AwaitBytes(long_line.size());
  EXPECT_EQ(sink.Joined(), long_line);

  tcp::socket too_long = Connect();
  const std::string endless(GraphiteServer::kMaxPartialLine + 1, 'x');
  asio::write(too_long, asio::buffer(endless));
  ASSERT_TRUE(Eventually([&] { return Count("invalid_payload") == 1; }));
  // The server has closed that connection: the client reads the end of the stream.
  char b;
  boost::system::error_code ec;
  too_long.read_some(asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  // The other connection is still served.
  asio::write(c, asio::buffer(std::string_view("n:1|c\n")));
  sink.AwaitBytes(long_line.size() + 6);
  ASSERT_FALSE(server->Close());
  EXPECT_EQ(sink.Joined(), long_line + "n:1|c\n");
}

// While the sink is slow, the batches held never pass the pool's 100 buffers: further connections wait for a
// buffer instead of queueing, and every line still arrives once the sink goes on.
TEST_F(TCPServerTest, PooledBuffersBoundTheBatchesInFlight) {
  sink.Hold();
  ASSERT_FALSE(server->Serve());
  constexpr int kConns = GraphiteServer::kPoolSize + 20;
  std::vector<tcp::socket> conns;
  std::string expected_bytes;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(Connect());
    std::string line = "c" + std::to_string(i) + ":1|c\n";
    asio::write(conns.back(), asio::buffer(line));
    expected_bytes += line;
  }
  ASSERT_TRUE(Eventually([&] { return Count("accept_success") == kConns; }));
  sink.AwaitEntered(1);
  // One batch is inside the sink and 99 are queued; the other connections wait for those buffers.
  ASSERT_TRUE(Eventually([&] { return server->FreeBuffersForTesting() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink.Batches(), 0u);
  EXPECT_EQ(server->FreeBuffersForTesting(), 0u);

  sink.Release();
  sink.AwaitBytes(expected_bytes.size());
  ASSERT_FALSE(server->Close());
  EXPECT_EQ(sink.Batches(), size_t(kConns));
  EXPECT_EQ(Count("batches_sent_success"), kConns);
  EXPECT_EQ(server->FreeBuffersForTesting(), GraphiteServer::kPoolSize);
}

// Close hands every batch already read to the sink before it returns; a second Close does nothing.
TEST_F(TCPServerTest, CloseDeliversQueuedBatchesOnce) {
  sink.Hold();
  ASSERT_FALSE(server->Serve());
  std::vector<tcp::socket> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(Connect());
    asio::write(conns.back(), asio::buffer(std::string_view("x:1|c\n")));
  }
  sink.AwaitEntered(1);
  ASSERT_TRUE(Eventually([&] { return server->FreeBuffersForTesting() == GraphiteServer::kPoolSize - 5; }));
  auto closed = std::async(std::launch::async, [&] { return server->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sink.Release();
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(sink.Batches(), 5u);
  EXPECT_FALSE(server->Close());
  EXPECT_EQ(Count("connection_read_error"), 0);

  boost::system::error_code ec;
  tcp::socket late(io);
  late.connect(tcp::endpoint(server->Addr().ip, server->Addr().port), ec);
  EXPECT_TRUE(ec) << "the listener is closed";
}

// A failed accept is counted and logged, and the next connection is still accepted.
TEST_F(TCPServerTest, AcceptFailureIsCountedAndAcceptingGoesOn) {
  std::atomic<int> calls{0};
  server->SetConfigureForTesting([&](tcp::socket&) -> Result<void> {
    if (calls++ == 0) return Fail(errors::New("injected"));
    return {};
  });
  ASSERT_FALSE(server->Serve());
  tcp::socket first = Connect();
  ASSERT_TRUE(Eventually([&] { return Count("accept_error") == 1; }));
  // Logged just after it is counted.
  EXPECT_TRUE(Eventually([&] { return env.Logged("error accepting connection: %v"); }));

  tcp::socket second = Connect();
  asio::write(second, asio::buffer(std::string_view("y:2|g\n")));
  sink.AwaitBytes(6);
  ASSERT_FALSE(server->Close());
  EXPECT_EQ(Count("accept_success"), 1);
  EXPECT_EQ(sink.Joined(), "y:2|g\n");
}

}  // namespace
}  // namespace quorv::lines::network
