#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorv::delivery::testing {

// A bare HTTP/1.1 server on a loopback port, for tests and benchmarks that look at requests as the bytes that came:
// it reads each request as a head up to its blank line and then Content-Length bytes of body, on one connection
// after the other, and answers each with the next of the given statuses (204 once they have run out).
class RawReceiver {
 public:
  struct Raw {
    std::string head;  // up to and with the blank line
    std::string body;
  };

  // With keep false no request is kept, for a benchmark that sends many large bodies.
  explicit RawReceiver(std::vector<int> statuses = {}, bool keep = true);
  ~RawReceiver();
  RawReceiver(const RawReceiver&) = delete;
  RawReceiver& operator=(const RawReceiver&) = delete;

  // "http://127.0.0.1:<port><path>"
  std::string URL(std::string_view path = "/api/v1/write") const;
  int Port() const { return port_; }
  std::vector<Raw> Requests() const;

 private:
  void Serve();
  // Reads one request from the connection and answers it; false once the connection has ended.
  bool ServeOne(boost::asio::ip::tcp::socket& socket, std::string& buf, std::string& chunk);

  const std::vector<int> statuses_;
  const bool keep_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ip::tcp::socket> conn_;
  size_t served_ = 0;
  std::vector<Raw> requests_;
};

}  // namespace quorv::delivery::testing
