/*
 * Checks over loopback sockets that a TCP and a UDP server can be joined on one address, and that
 * the join is refused when their ports differ. The first test serves through the pair, sends one
 * line over each protocol and finds both in the sink the two servers share. The second never
 * serves, as the error comes from the factory.
 */
#include "lines/network/server_pair.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "lines/network/tcp_server.h"
#include "lines/network/testing/payload_sink.h"
#include "lines/network/udp_server.h"

namespace quorv::lines::network {
namespace {

namespace asio = boost::asio;

TEST(TCPUDPServerTest, ServesBothProtocolsOnOneAddress) {
  testing::ServerEnv env;
  testing::PayloadSink sink;
  auto udp = UDPServer::New({"127.0.0.1:0", &sink, 0, 1, env.logger, env.scope});
  ASSERT_TRUE(udp) << udp.error().Message();
  // TCP is given the port the system picked for UDP. The two protocols number their ports
  // separately, so both can hold the same one.
  const std::string addr = (*udp)->Addr().String();
  auto tcp = GraphiteServer::New({addr, &sink, env.logger, env.scope});
  ASSERT_TRUE(tcp) << tcp.error().Message();
  auto pair = TCPUDPServer::New(std::move(*tcp), std::move(*udp));
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ((*pair)->Addr().network, "tcp/udp");
  EXPECT_EQ((*pair)->Addr().String(), addr);
  ASSERT_FALSE((*pair)->Serve());

  asio::io_context io;
  const NetAddr a = (*pair)->Addr();
  asio::ip::tcp::socket t(io);
  t.connect({a.ip, a.port});
  asio::write(t, asio::buffer(std::string_view("over.tcp 1 1700000000\n")));
  asio::ip::udp::socket u(io, asio::ip::udp::v4());
  u.send_to(asio::buffer(std::string_view("over.udp 2 1700000000\n")), asio::ip::udp::endpoint(a.ip, a.port));
  // Each line is 22 bytes, so this waits for 44. The two may arrive in either order, hence only
  // their number is checked below.
  sink.AwaitBytes(2 * std::string_view("over.tcp 1 1700000000\n").size());
  EXPECT_FALSE((*pair)->Close());
  EXPECT_EQ(sink.Payloads().size(), 2u);
}

TEST(TCPUDPServerTest, RefusesServersOnDifferentAddresses) {
  testing::ServerEnv env;
  testing::PayloadSink sink;
  // Port 0 lets the system pick each port on its own.
  auto udp = UDPServer::New({"127.0.0.1:0", &sink, 0, 1, env.logger, env.scope});
  auto tcp = GraphiteServer::New({"127.0.0.1:0", &sink, env.logger, env.scope});
  ASSERT_TRUE(udp && tcp);
  if ((*udp)->Addr().port == (*tcp)->Addr().port) GTEST_SKIP() << "the system gave both the same port";
  auto pair = TCPUDPServer::New(std::move(*tcp), std::move(*udp));
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().Message(), "servers must have the same listener address");
}

}  // namespace
}  // namespace quorv::lines::network
