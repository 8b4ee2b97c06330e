#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http/server.h"

namespace quorv::http::testing {

// A server on 127.0.0.1:0 over an io_context run by two threads, for the length of a test.
class TestServer {
 public:
  // start false leaves the listener to be adjusted before Start.
  explicit TestServer(Handler handler, ServerOptions options = {}, bool start = true);
  ~TestServer();

  std::string address() const { return address_; }
  unsigned short port() const { return port_; }
  Server& server() { return *server_; }
  TCPListener* listener() { return listener_; }
  boost::asio::io_context& io() { return io_; }
  // The error with which serving ended, once it has.
  std::optional<Error> serve_result();
  // Starts serving; called by the constructor unless the test wants to adjust the listener first.
  void Start();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<TCPListener> pending_listener_;
  TCPListener* listener_ = nullptr;
  std::string address_;
  unsigned short port_ = 0;
  absl::Mutex mu_;
  std::optional<Error> serve_result_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_;
  bool started_ = false;
};

using ClientResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A blocking client over one connection; every read gives up after a few seconds.
class TestClient {
 public:
  explicit TestClient(unsigned short port);

  void Send(std::string_view raw);
  // Reads one response; an error (the connection closed) gives nothing.
  std::optional<ClientResponse> Read(bool head = false);
  // Sends a request with the given extra header lines ("Name: value\r\n" each) and reads the answer.
  std::optional<ClientResponse> Do(std::string_view method, std::string_view target, std::string_view body = {},
                                   std::string_view extra_headers = {});
  // Reads raw bytes up to the end of a header block ("\r\n\r\n").
  std::string ReadHeaderBlock();
  // True when the server has closed the connection (a read sees the end).
  bool Closed();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace quorv::http::testing
