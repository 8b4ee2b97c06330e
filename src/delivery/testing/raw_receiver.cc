/*
 * Serves raw HTTP on one background thread, one connection at a time. The constructor listens
 * before it starts the thread, so clients can connect as soon as it returns. The destructor shuts
 * down the listening socket and the current connection to unblock the thread, then joins it.
 */
#include "delivery/testing/raw_receiver.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>

namespace quorv::delivery::testing {

namespace asio = boost::asio;

RawReceiver::RawReceiver(std::vector<int> statuses, bool keep)
    : statuses_(std::move(statuses)), keep_(keep), acceptor_(io_) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

RawReceiver::~RawReceiver() {
  boost::system::error_code ec;
  // Wakes the accept that waits on the thread, which closing the socket would not.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    if (conn_) conn_->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
  thread_.join();
}

std::string RawReceiver::URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<RawReceiver::Raw> RawReceiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawReceiver::Serve() {
  std::string chunk(256 << 10, '\0');
  for (;;) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      conn_ = socket;
    }
    // Lives as long as the connection, since a read may bring bytes of the next request too.
    std::string buf;
    while (ServeOne(*socket, buf, chunk)) {
    }
  }
}

bool RawReceiver::ServeOne(asio::ip::tcp::socket& socket, std::string& buf, std::string& chunk) {
  boost::system::error_code ec;
  auto read_more = [&] {
    const size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (!ec) buf.append(chunk.data(), n);
    return !ec;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return false;
  }
  const size_t body_at = end + 4;
  size_t length = 0;
  // The match is case-sensitive and must lie within the head, so the same text in a body is
  // ignored. The pattern is 18 characters long, and stoul stops at the line's end.
  if (auto at = buf.find("\r\nContent-Length: "); at != std::string::npos && at < end) {
    length = std::stoul(buf.substr(at + 18, 20));
  }
  while (buf.size() < body_at + length) {
    if (!read_more()) return false;
  }
  int status = 204;
  {
    std::lock_guard lock(mu_);
    // With statuses {503} the first request gets 503 and later ones 204, counted across
    // connections.
    if (served_ < statuses_.size()) status = statuses_[served_];
    ++served_;
    if (keep_) requests_.push_back(Raw{.head = buf.substr(0, body_at), .body = buf.substr(body_at, length)});
  }
  // Removes just this request; what follows is the start of the next.
  buf.erase(0, body_at + length);
  // A 204 has no body; other answers state their length so the client can reuse the connection.
  const std::string answer = status == 204 ? "HTTP/1.1 204 No Content\r\n\r\n"
                                           : fmt::format("HTTP/1.1 {} Busy\r\nContent-Length: 4\r\n\r\nbusy", status);
  asio::write(socket, asio::buffer(answer), ec);
  return !ec;
}

}  // namespace quorv::delivery::testing
