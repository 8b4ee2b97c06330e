#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::http {

// How the server should take a failed accept.
enum class AcceptErrorKind {
  kClosed,      // the listener was closed: an orderly end
  kTemporary,   // out of descriptors, an aborted handshake...: retry after a pause
  kConnection,  // one accepted connection could not be set up; it is closed, the listener is fine
  kFatal,       // the listener cannot go on
};

AcceptErrorKind ClassifyAcceptError(const Error& err);

// A TCP listener that turns keep-alive on, with the given period, for every accepted connection.
class TCPListener {
 public:
  using Configure = std::function<Result<void>(boost::asio::ip::tcp::socket&)>;

  TCPListener(boost::asio::ip::tcp::acceptor acceptor, std::chrono::nanoseconds keep_alive_period);

  // Accepts the next connection, whose operations run on socket_executor. A connection whose keep-alive cannot be
  // set is closed and reported as a kConnection error.
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Accept(boost::asio::any_io_executor socket_executor);

  boost::asio::ip::tcp::endpoint Addr() const { return addr_; }
  // "127.0.0.1:8080", "[::1]:8080".
  std::string AddrString() const;
  // Stops accepting; a pending Accept ends with a kClosed error. Call on the listener's executor (the server does).
  void Close();
  boost::asio::any_io_executor executor() { return acceptor_.get_executor(); }

  // Replaces what is done to each accepted socket; for tests of failures.
  void SetConfigureForTesting(Configure configure) { configure_ = std::move(configure); }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint addr_;
  Configure configure_;
};

// Listens for TCP on address: "host:port", ":port" (every interface, IPv6 and IPv4), "[v6addr]:port"; port 0
// takes a free port, readable with Addr(). The listener's operations run on executor.
Result<std::unique_ptr<TCPListener>> NewTCPListener(boost::asio::any_io_executor executor, std::string_view address,
                                                    std::chrono::nanoseconds keep_alive_period);

// Turns TCP keep-alive on with the given period (idle time and probe interval); a period of 0 keeps the system's.
Result<void> SetKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::nanoseconds period);

// The host and port of a listen address: "host:port", ":port", "[v6addr]:port" (the brackets dropped).
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view address);

// "host:port" text of an endpoint, with brackets around an IPv6 address.
std::string EndpointString(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quorv::http
