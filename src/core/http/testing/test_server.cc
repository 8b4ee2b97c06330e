/*
 * Runs a real server on a loopback port the system picks, with two threads driving its io_context,
 * and gives tests a blocking client for it. The listener is held back until Start, which hands it
 * to the server; the result of serving comes back through a callback under a mutex. The client
 * keeps one buffer across its reads, so bytes that arrive early wait for the next call.
 */
#include "core/http/testing/test_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace quorv::http::testing {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

TestServer::TestServer(Handler handler, ServerOptions options, bool start) {
  options.handler = std::move(handler);
  auto server = Server::New(io_.get_executor(), std::move(options));
  if (!server) throw std::runtime_error(server.error().Message());
  server_ = std::move(*server);
  auto listener = NewTCPListener(io_.get_executor(), "127.0.0.1:0", std::chrono::seconds(10));
  if (!listener) throw std::runtime_error(listener.error().Message());
  // Serve takes ownership of the listener, so this plain pointer and the copied address and port
  // are what tests use afterwards.
  listener_ = listener->get();
  address_ = (*listener)->AddrString();
  port_ = (*listener)->Addr().port();
  pending_listener_ = std::move(*listener);
  for (int i = 0; i < 2; ++i) {
    threads_.emplace_back([this] {
      // Without a guard run() would return as soon as there is no work, as when the test delays
      // Start.
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  if (start) Start();
}

void TestServer::Start() {
  // The listener can be moved out only once; a second call would pass Serve a null pointer.
  if (started_) return;
  started_ = true;
  server_->Serve(std::move(pending_listener_), [this](Error err) {
    absl::MutexLock lock(&mu_);
    serve_result_ = err;
  });
}

std::optional<Error> TestServer::serve_result() {
  absl::MutexLock lock(&mu_);
  return serve_result_;
}

TestServer::~TestServer() {
  server_->Close();
  // The threads must be joined before the members they use are destroyed, and stopping the context
  // is what makes run() return despite the work guards.
  io_.stop();
  for (auto& t : threads_) t.join();
}

TestClient::TestClient(unsigned short port) : socket_(io_) {
  socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{5, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

void TestClient::Send(std::string_view raw) { asio::write(socket_, asio::buffer(raw.data(), raw.size())); }

std::optional<ClientResponse> TestClient::Read(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  // An answer to HEAD may declare a length with no body after it; unless told to skip it, the
  // parser would wait for those bytes.
  parser.skip(head);
  parser.body_limit(64 << 20);
  boost::system::error_code ec;
  bhttp::read(socket_, buffer_, parser, ec);
  if (ec) return std::nullopt;
  return parser.release();
}

std::optional<ClientResponse> TestClient::Do(std::string_view method, std::string_view target, std::string_view body,
                                             std::string_view extra_headers) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  raw += extra_headers;
  // An empty POST or PUT still declares length 0, so the request states that it has no body.
  if (!body.empty() || method == "POST" || method == "PUT")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  raw += body;
  Send(raw);
  return Read(method == "HEAD");
}

std::string TestClient::ReadHeaderBlock() {
  while (true) {
    // The view is taken anew on each round, because prepare may move the buffer's memory.
    std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (auto end = have.find("\r\n\r\n"); end != std::string_view::npos) {
      std::string out(have.substr(0, end + 4));
      buffer_.consume(end + 4);
      return out;
    }
    boost::system::error_code ec;
    size_t n = socket_.read_some(buffer_.prepare(1024), ec);
    if (ec) return {};
    buffer_.commit(n);
  }
}

bool TestClient::Closed() {
  // Unread bytes mean there is still an answer to take, so the socket is not consulted.
  if (buffer_.size() > 0) return false;
  char byte;
  boost::system::error_code ec;
  // This blocks until a byte, the end or an error comes, and a byte that does arrive is lost to
  // later reads.
  socket_.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace quorv::http::testing
