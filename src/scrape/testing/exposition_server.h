#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 that answers scrapes in tests, one thread per connection, with
// keep-alive. It records every request it gets.
namespace quorv::scrape::testing {

struct ServedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case; repeated ones joined by ", "
  std::string body;
  std::chrono::system_clock::time_point time;
};

struct ServedResponse {
  int status = 200;
  std::string content_type = "text/plain; version=0.0.4";
  std::string content_encoding;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer is written
  // When set, called after the first stall_at bytes of the body have been written, before the rest.
  size_t stall_at = 0;
  std::function<void()> stall;
};

class ExpositionServer {
 public:
  using Handler = std::function<ServedResponse(const ServedRequest&)>;

  explicit ExpositionServer(Handler handler);
  ~ExpositionServer();

  // "127.0.0.1:port"
  std::string address() const;
  unsigned short port() const { return port_; }
  std::vector<ServedRequest> requests() const;
  size_t request_count() const;
  // Connections that the server holds open now.
  size_t open_connections() const;

  void SetHandler(Handler handler);

 private:
  void Accept();
  void Serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<ServedRequest> requests_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
  bool stopping_ = false;
  size_t open_ = 0;
};

// The gzip form of text.
std::string Gzip(std::string_view text);

}  // namespace quorv::scrape::testing
