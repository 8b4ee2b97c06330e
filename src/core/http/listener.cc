/*
 * Opens listening TCP sockets and accepts connections from them as coroutines. NewTCPListener
 * splits the address, resolves port and host into candidate endpoints, and wraps the first one
 * that binds and listens in a TCPListener. Each accepted socket then passes through configure_,
 * which sets keep-alive, before the caller gets it. Accept failures carry an AcceptErrorKind
 * inside the error, which ClassifyAcceptError reads back.
 */
#include "core/http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

namespace quorv::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Carries the kind next to the message, so that a caller can choose between retrying and stopping
// without parsing text.
class AcceptErrorNode final : public errors::Node {
 public:
  AcceptErrorNode(AcceptErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  AcceptErrorKind kind() const { return kind_; }

 private:
  AcceptErrorKind kind_;
  std::string message_;
};

Error AcceptError(AcceptErrorKind kind, std::string message) {
  return Error(std::make_shared<AcceptErrorNode>(kind, std::move(message)));
}

AcceptErrorKind KindOf(const boost::system::error_code& ec) {
  // Closing the acceptor aborts a pending accept with the first code; an accept started on a
  // closed acceptor gets the second. Both must be caught before the errno switch, or an orderly
  // close would come out as fatal.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return AcceptErrorKind::kClosed;
  // The values below are errno numbers, which mean something else in another category.
  if (ec.category() == boost::system::system_category()) {
    switch (ec.value()) {
      case EINTR:
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case ECONNRESET:
      case ECONNABORTED:
      case EAGAIN:
      case ETIMEDOUT:
      case EPROTO:
      case EPERM: return AcceptErrorKind::kTemporary;
      default: break;
    }
  }
  return AcceptErrorKind::kFatal;
}

}  // namespace

// Only splits: neither part is checked, and either may come back empty, as the host of ":8080"
// does. In "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index
// 1 and the port starts at index 6.
Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Fail(errors::Errorf("address {}: {}", address, why)); };
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  // An IPv6 address needs brackets, since its last group can't be told from a port: "::1:80"
  // splits at the last colon, leaves "::1" and is refused.
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// An error that doesn't come from Accept has no kind and counts as fatal.
AcceptErrorKind ClassifyAcceptError(const Error& err) {
  if (const auto* n = errors::As<AcceptErrorNode>(err)) return n->kind();
  return AcceptErrorKind::kFatal;
}

std::string EndpointString(const tcp::endpoint& endpoint) {
  auto addr = endpoint.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
  return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

Result<void> SetKeepAlive(tcp::socket& socket, std::chrono::nanoseconds period) {
  boost::system::error_code ec;
  socket.set_option(tcp::socket::keep_alive(true), ec);
  if (ec) return Fail(errors::Plain("set keep-alive: " + ec.message()));
  if (period <= std::chrono::nanoseconds::zero()) return {};
  // Rounded up, so 1500ms becomes 2 seconds and a fraction of a second never becomes 0, which the
  // socket options refuse. The upper bound is the largest value Linux takes, and clamping comes
  // before the cast so that a huge period can't overflow int.
  auto secs = std::chrono::ceil<std::chrono::seconds>(period).count();
  int value = static_cast<int>(std::clamp<int64_t>(secs, 1, 32767));
  int fd = socket.native_handle();
  // The number of unanswered probes before the connection drops stays at the system's setting.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, sizeof(value)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, sizeof(value)) != 0) {
    return Fail(errors::Plain(std::string("set keep-alive period: ") + std::strerror(errno)));
  }
  return {};
}

TCPListener::TCPListener(tcp::acceptor acceptor, std::chrono::nanoseconds keep_alive_period)
    : acceptor_(std::move(acceptor)) {
  boost::system::error_code ec;
  // Read once while the acceptor is open: this gives the port the system picked when 0 was asked
  // for, and Addr still answers after Close.
  addr_ = acceptor_.local_endpoint(ec);
  configure_ = [keep_alive_period](tcp::socket& socket) { return SetKeepAlive(socket, keep_alive_period); };
}

std::string TCPListener::AddrString() const { return EndpointString(addr_); }

void TCPListener::Close() {
  boost::system::error_code ec;
  // The error code overload keeps a failed close from throwing.
  acceptor_.close(ec);
}

asio::awaitable<Result<tcp::socket>> TCPListener::Accept(asio::any_io_executor socket_executor) {
  boost::system::error_code ec;
  // redirect_error puts a failure in ec, where it would otherwise be thrown out of the coroutine.
  tcp::socket socket = co_await acceptor_.async_accept(socket_executor, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(AcceptError(KindOf(ec), "accept tcp " + AddrString() + ": " + ec.message()));
  if (auto configured = configure_(socket); !configured) {
    // Only this connection is lost; the listener stays up.
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return Fail(AcceptError(AcceptErrorKind::kConnection, configured.error().Message()));
  }
  co_return std::move(socket);
}

Result<std::unique_ptr<TCPListener>> NewTCPListener(asio::any_io_executor executor, std::string_view address,
                                                    std::chrono::nanoseconds keep_alive_period) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(errors::Propagate(hp.error()));
  auto listen_error = [&](const std::string& why) { return Fail(errors::Errorf("listen tcp {}: {}", address, why)); };

  boost::system::error_code ec;
  unsigned port = 0;
  if (!hp->port.empty()) {
    // The digit check decides, since from_chars stops at the first other character: "80a" would
    // parse as 80, but goes to the service lookup, which sets port anew. "70000" is all digits and
    // fails the range check.
    bool numeric = std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto [end, err] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (numeric && (err != std::errc() || port > 65535)) return listen_error("invalid port " + hp->port);
    if (!numeric) {
      // A service name ("http").
      tcp::resolver resolver(executor);
      auto results = resolver.resolve(hp->host.empty() ? "0.0.0.0" : hp->host, hp->port,
                                      tcp::resolver::passive | tcp::resolver::numeric_host, ec);
      if (ec || results.empty()) return listen_error("unknown port " + hp->port);
      port = results.begin()->endpoint().port();
    }
  }

  std::vector<tcp::endpoint> candidates;
  bool dual_stack = false;
  if (hp->host.empty()) {
    // IPv6 comes first because its wildcard socket, with v6_only off, takes IPv4 connections as
    // well; the IPv4 entry is used only when that one can't be opened or has no address.
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
    dual_stack = true;
  } else if (auto ip = asio::ip::make_address(hp->host, ec); !ec) {
    candidates.emplace_back(ip, port);
  } else {
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(hp->host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return listen_error(ec.message());
    // IPv4 first, as most clients of a host name try it first.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) return listen_error("no suitable address found");
  }

  std::string last_error;
  // The first endpoint that listens ends the loop, so a name with several addresses is served on
  // one of them. A protocol that can't be opened moves on to the next candidate.
  for (const auto& endpoint : candidates) {
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Has to precede bind, as the option can't change on a bound socket; the system's default may
    // be IPv6 only.
    if (dual_stack && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      // Without IPv6 the wildcard falls back to IPv4; any other failure (the port is taken) is final.
      if (dual_stack && endpoint.address().is_v6() &&
          (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)) {
        continue;
      }
      return listen_error(last_error);
    }
    // Built only after bind and listen, because the constructor reads the local address.
    return std::make_unique<TCPListener>(std::move(acceptor), keep_alive_period);
  }
  // Reached when every candidate was passed over; the message is that of the last one.
  return listen_error(last_error);
}

}  // namespace quorv::http
