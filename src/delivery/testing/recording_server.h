#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/server.h"

namespace quorv::delivery::testing {

// An HTTP server on a loopback port that keeps every request it gets and answers each through a handler (204 with
// no body unless told otherwise). For the length of a test.
class RecordingServer {
 public:
  using Respond = std::function<void(const http::Request&, http::Response&)>;

  explicit RecordingServer(Respond respond = {});
  ~RecordingServer();

  // "http://127.0.0.1:<port><path>"
  std::string URL(std::string_view path = "/api/v1/write") const;
  std::vector<http::Request> Requests() const;
  void SetRespond(Respond respond);

 private:
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
  mutable std::mutex mu_;
  Respond respond_;
  std::vector<http::Request> requests_;
  std::vector<std::thread> threads_;
};

}  // namespace quorv::delivery::testing
