/*
 * Serves canned answers over blocking sockets, so the io_context is never run. The constructor
 * listens and starts the accept thread; Accept starts a thread for each connection, and Serve
 * there reads a request, records it, asks the handler and writes the answer until the connection
 * ends. The mutex guards the handler, the request log, the sockets, the thread list and the open
 * count, which these threads share with the test.
 */
#include "scrape/testing/exposition_server.h"

#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/bytes/testing/deflate.h"

namespace quorv::scrape::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

ExpositionServer::ExpositionServer(Handler handler) : acceptor_(io_), handler_(std::move(handler)) {
  // Port 0 lets the system pick a free port; the real one is known only after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Started last, because Accept uses the listening socket at once.
  accept_thread_ = std::thread([this] { Accept(); });
}

ExpositionServer::~ExpositionServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the socket shutdown: a connection is either in sockets_ already
    // and shut down here, or Accept sees the flag and drops it.
    stopping_ = true;
    boost::system::error_code ec;
    // Closing alone does not wake a blocked accept on Linux; shutting the socket down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    for (auto& s : sockets_) {
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
  }
  // Joined without the lock, which Accept needs in order to return. After this no new connection
  // thread can appear.
  accept_thread_.join();
  {
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // The threads take the lock as they finish, so they are joined outside it. A handler, delay or
  // stall still running holds up the destructor.
  for (auto& t : threads) t.join();
}

std::string ExpositionServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<ServedRequest> ExpositionServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ExpositionServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t ExpositionServer::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Applies from the next request on; one already being answered keeps the handler it copied.
void ExpositionServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void ExpositionServer::Accept() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    std::lock_guard lock(mu_);
    if (ec || stopping_) return;
    sockets_.push_back(socket);
    ++open_;
    threads_.emplace_back([this, socket] {
      Serve(socket);
      boost::system::error_code ignored;
      std::lock_guard lock(mu_);
      socket->close(ignored);
      --open_;
    });
  }
}

void ExpositionServer::Serve(std::shared_ptr<tcp::socket> socket) {
  // Lives across requests, since a read may already take in the start of the next one.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*socket, buffer, req, ec);
    if (ec) return;
    ServedRequest served;
    served.method = std::string(req.method_string());
    served.target = std::string(req.target());
    served.body = req.body();
    served.time = std::chrono::system_clock::now();
    for (const auto& f : req) {
      std::string name(f.name_string());
      // The cast keeps bytes above 127 from reaching tolower as negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto [it, fresh] = served.headers.try_emplace(name, std::string(f.value()));
      if (!fresh) it->second.append(", ").append(f.value());
    }
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(served);
      // Copied here and called after the lock is released, so a handler may itself call requests()
      // or SetHandler, and a slow one does not block other connections.
      handler = handler_;
    }
    ServedResponse out = handler(served);
    if (out.delay.count() > 0) std::this_thread::sleep_for(out.delay);
    http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
    if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
    if (!out.content_encoding.empty()) res.set(http::field::content_encoding, out.content_encoding);
    // Applied after the content fields, so an entry with the same name replaces them.
    for (const auto& [k, v] : out.headers) res.set(k, v);
    res.keep_alive(req.keep_alive());
    if (out.stall) {
      // Announces the full length first, so the client knows that more is to come during the
      // stall.
      res.content_length(out.body.size());
      http::response_serializer<http::string_body> head(res);
      http::write_header(*socket, head, ec);
      // A stall_at beyond the body is capped: 10 with a body of 4 bytes stalls after all 4.
      const size_t cut = std::min(out.stall_at, out.body.size());
      boost::asio::write(*socket, boost::asio::buffer(out.body.data(), cut), ec);
      out.stall();
      boost::asio::write(*socket, boost::asio::buffer(out.body.data() + cut, out.body.size() - cut), ec);
    } else {
      res.body() = std::move(out.body);
      res.prepare_payload();
      http::write(*socket, res, ec);
    }
    if (ec || !req.keep_alive()) return;
  }
}

std::string Gzip(std::string_view text) { return bytes::testing::Gzip(text); }

}  // namespace quorv::scrape::testing
