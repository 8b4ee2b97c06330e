#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "core/http/handler.h"
#include "core/http/listener.h"
#include "core/log/logger.h"

namespace quorv::http {

// Called once per accepted connection, before its first request, to fill what every request on it will carry.
using ConnContextHook = std::function<void(ConnContext&, const boost::asio::ip::tcp::socket&)>;

struct ServerOptions {
  static constexpr size_t kDefaultMaxRequestBodyBytes = 32 << 20;
  static constexpr size_t kDefaultMaxHeaderBytes = 1 << 20;
  static constexpr std::chrono::seconds kDefaultTimeout{120};

  Handler handler;     // required
  log::Logger logger;  // protocol failures and handler exceptions
  ConnContextHook conn_context;
  // A larger body is answered 413 and the connection closed. 0: 32 MiB.
  size_t max_request_body_bytes = 0;
  // Request line and header fields together; more is answered 431. 0: 1 MiB.
  size_t max_header_bytes = 0;
  // Time to read one request, header and body. 0: 2 minutes.
  std::chrono::nanoseconds read_timeout{0};
  // Time for each write of a response (each piece of a streamed body). 0: 2 minutes.
  std::chrono::nanoseconds write_timeout{0};
  // Time a kept-alive connection may wait for its next request. 0: 2 minutes.
  std::chrono::nanoseconds idle_timeout{0};

  Result<void> Validate() const;
  size_t MaxRequestBodyBytesOrDefault() const {
    return max_request_body_bytes ? max_request_body_bytes : kDefaultMaxRequestBodyBytes;
  }
  size_t MaxHeaderBytesOrDefault() const { return max_header_bytes ? max_header_bytes : kDefaultMaxHeaderBytes; }
  std::chrono::nanoseconds ReadTimeoutOrDefault() const {
    return read_timeout.count() ? read_timeout : kDefaultTimeout;
  }
  std::chrono::nanoseconds WriteTimeoutOrDefault() const {
    return write_timeout.count() ? write_timeout : kDefaultTimeout;
  }
  std::chrono::nanoseconds IdleTimeoutOrDefault() const {
    return idle_timeout.count() ? idle_timeout : kDefaultTimeout;
  }
};

// The error with which serving ends after Close or Shutdown: an orderly end, not a failure.
Error ErrServerClosed();
bool IsServerClosed(const Error& err);

// An HTTP/1.1 server: keep-alive, pipelined requests answered in order, bounded header and body sizes, Expect:
// 100-continue. Every connection is a coroutine on its own strand of the executor the caller gives; the caller
// runs that executor's context on as many threads as it likes, and destroys the server before the context. Safe to
// call from any thread.
class Server {
 public:
  static Result<std::unique_ptr<Server>> New(boost::asio::any_io_executor executor, ServerOptions options);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections from listener until the server is closed, then calls done (on the executor) with
  // ErrServerClosed, or with the failure that ended accepting. A failure to set up one connection (its
  // keep-alive) is logged and accepting goes on; a temporary failure (out of descriptors) is retried after a
  // pause of 5 ms doubling up to 1 s.
  void Serve(std::unique_ptr<TCPListener> listener, std::function<void(Error)> done = {});

  // The bound address of the first listener given to Serve ("127.0.0.1:41234"); empty before.
  std::string ListenerAddress() const;

  // Stops accepting and closes every connection at once.
  void Close();
  // Stops accepting, closes idle connections and every other one after its current response; after grace, closes
  // what is left. done runs (on the executor) once no connection is left.
  void Shutdown(std::chrono::nanoseconds grace, std::function<void()> done = {});

  size_t NumConnections() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorv::http
