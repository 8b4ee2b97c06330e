#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "core/http/handler.h"
#include "core/http/server.h"
#include "core/log/logger.h"
#include "traces/receivers/config.h"
#include "traces/receivers/receiver.h"

// One HTTP listener of a receiver with the event loop it runs on: bound at Start, served by a few named threads
// of its own, and stopped with the connections in flight given time to finish their answers.
namespace quorv::traces::receivers {

class HTTPServing {
 public:
  static constexpr int kThreads = 4;
  static constexpr std::chrono::seconds kShutdownGrace{5};

  // Binds settings.endpoint and starts serving handler. A serving failure after the start goes to host.
  static Result<std::unique_ptr<HTTPServing>> Start(const HTTPServerSettings& settings, http::Handler handler,
                                                    log::Logger logger, Host* host, std::string_view thread_name);
  ~HTTPServing();
  HTTPServing(const HTTPServing&) = delete;
  HTTPServing& operator=(const HTTPServing&) = delete;

  // The bound address ("127.0.0.1:4318"), with the port chosen when the endpoint asked for port 0.
  std::string Address() const { return address_; }
  // Stops accepting, lets answers in flight finish (up to the grace) and joins the threads. Idempotent.
  void Stop();

 private:
  HTTPServing() = default;

  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::string address_;
  bool stopped_ = false;
};

// A body decoded by its Content-Encoding (gzip, deflate; identity or none as is) within limit bytes: the body
// itself when it is not compressed, else a view of inflated, which receives the decoded bytes. A body over the
// limit fails with ErrBodyTooLarge; another encoding or a damaged body with its cause.
Result<std::string_view> DecodedBody(std::string_view encoding, std::string_view body, uint64_t limit,
                                     std::string& inflated);
const Error& ErrBodyTooLarge();

}  // namespace quorv::traces::receivers
