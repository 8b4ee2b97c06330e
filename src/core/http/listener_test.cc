/*
 * Exercises NewTCPListener and the listener it returns over real loopback sockets: which address
 * strings it takes, which it refuses and with what message, keep-alive on accepted sockets, and
 * closing during an accept. Listeners that are meant to open ask for port 0 and read the port they
 * got from Addr() or AddrString(). Accept is a coroutine, so the tests that use it drive the
 * io_context by hand on their own thread.
 */
#include "core/http/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>

namespace quorv::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Tries a real bind to ::1 with port 0: open fails where the address family is missing, bind where
// the loopback address is. The acceptor closes on return, so nothing stays bound.
bool HaveIPv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

TEST(NewTCPListener, AddressForms) {
  asio::io_context io;
  struct Case {
    std::string address;
    std::string host_prefix;  // of AddrString()
    bool needs_ipv6 = false;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:0", "127.0.0.1:"},
                                         {"localhost:0", "127.0.0.1:"},
                                         {"[::1]:0", "[::1]:", true},
                                         {":0", "", false}}) {
    SCOPED_TRACE(c.address);
    if (c.needs_ipv6 && !HaveIPv6Loopback()) continue;
    auto l = NewTCPListener(io.get_executor(), c.address, 10s);
    ASSERT_TRUE(l) << l.error().Message();
    // Port 0 lets the kernel choose, so a nonzero port shows that Addr() reports the bound address
    // and not the requested one.
    EXPECT_NE((*l)->Addr().port(), 0);
    EXPECT_TRUE((*l)->AddrString().starts_with(c.host_prefix)) << (*l)->AddrString();
    // Every form is reachable on a loopback address of its family.
    auto target = (*l)->Addr().address().is_v6() && !c.host_prefix.empty() ? asio::ip::make_address("::1")
                                                                           : asio::ip::make_address("127.0.0.1");
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    // Succeeds without an Accept: the kernel completes the handshake for a listening socket, and
    // io is never run here.
    s.connect({target, (*l)->Addr().port()}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST(NewTCPListener, RefusesBadAddressesAndTakenPorts) {
  asio::io_context io;
  auto taken = NewTCPListener(io.get_executor(), "127.0.0.1:0", 10s);
  ASSERT_TRUE(taken);
  // taken stays alive through the loop, which keeps this port occupied for the last case.
  std::string busy = (*taken)->AddrString();
  struct Case {
    std::string address, message_part;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", "missing port"},
                                         {"1:2:3", "too many colons"},
                                         {"[::1", "missing ']'"},
                                         {"127.0.0.1:99999", "invalid port"},
                                         {"127.0.0.1:nosuchservice", "unknown port"},
                                         {"no-such-host.invalid:0", "listen tcp no-such-host.invalid:0"},
                                         {busy, "listen tcp " + busy}}) {
    auto l = NewTCPListener(io.get_executor(), c.address, 10s);
    ASSERT_FALSE(l) << c.address;
    EXPECT_NE(l.error().Message().find(c.message_part), std::string::npos) << l.error().Message();
    EXPECT_NE(errors::ErrStackTrace(l.error()), nullptr);
  }
}

TEST(TCPListener, AcceptTurnsKeepAliveOnWithThePeriod) {
  asio::io_context io;
  auto l = NewTCPListener(io.get_executor(), "127.0.0.1:0", 10s);
  ASSERT_TRUE(l);
  std::optional<Result<asio::ip::tcp::socket>> accepted;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { accepted = co_await (*l)->Accept(io.get_executor()); }, asio::detached);
  asio::ip::tcp::socket client(io);
  // A blocking connect before io.run(): the connection waits in the listen queue until the
  // coroutine gets to accept it.
  client.connect((*l)->Addr());
  io.run();
  ASSERT_TRUE(accepted && *accepted);
  int fd = (*accepted)->native_handle();
  int on = 0, idle = 0, interval = 0;
  socklen_t len = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 10);
  EXPECT_EQ(interval, 10);
}

TEST(TCPListener, CloseEndsAPendingAcceptAsClosed) {
  asio::io_context io;
  auto l = NewTCPListener(io.get_executor(), "127.0.0.1:0", 10s);
  ASSERT_TRUE(l);
  std::optional<Result<asio::ip::tcp::socket>> accepted;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { accepted = co_await (*l)->Accept(io.get_executor()); }, asio::detached);
  // Runs the coroutine up to its suspended accept without blocking. Without this step Close would
  // come before there is an accept to end.
  io.poll();
  (*l)->Close();
  // Returns once the coroutine has finished, so a Close that left the accept pending would hang
  // here.
  io.run();
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(*accepted);
  EXPECT_EQ(ClassifyAcceptError(accepted->error()), AcceptErrorKind::kClosed);
}

}  // namespace
}  // namespace quorv::http
