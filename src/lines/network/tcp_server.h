#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_set.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/metric/payload.h"
#include "core/http/listener.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "core/os/channel.h"
#include "delivery/wait_group.h"
#include "lines/network/buffer_pool.h"
#include "lines/network/server.h"

namespace quorv::lines::network {

// Line protocols over TCP. Each connection is read in chunks of at most 64 KiB; every chunk is cut at its last line
// end and the whole lines, with the peer's address, travel to the sink on one sender thread. Bytes after the last
// line end wait for the next read. Batches travel in a fixed pool of buffers, so when the sink falls behind the
// connections stop reading their sockets instead of queueing without bound.
class GraphiteServer final : public Server {
 public:
  static constexpr size_t kReadBufferSize = 65536;
  // The longest unfinished line a connection may hold; a longer one drops the connection.
  static constexpr size_t kMaxPartialLine = 65536;
  static constexpr size_t kPoolSize = 100;
  // Accept failures outside shutdown are retried after a pause that doubles up to the maximum.
  static constexpr std::chrono::milliseconds kMinAcceptBackoff{5};
  static constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

  struct Options {
    std::string listen_address;
    metric::Processor* sink = nullptr;  // must outlive the server
    log::Logger logger;                 // the handler's
    instrument::scope::Scope scope;     // the handler's

    // "listen address not provided", "metrics processor not set", "logger not set", "metrics scope not set".
    Error Validate() const;
  };

  // Validates the options and binds the address; nothing runs before Serve.
  static Result<std::unique_ptr<GraphiteServer>> New(Options options);
  ~GraphiteServer() override;
  GraphiteServer(const GraphiteServer&) = delete;
  GraphiteServer& operator=(const GraphiteServer&) = delete;

  NetAddr Addr() const override { return addr_; }
  Error Serve() override;
  // Stops accepting, closes the open connections, waits for their tasks, then hands every queued batch to the sink
  // and waits for the sender.
  Error Close() override;

  // Replaces the listener's treatment of each accepted socket; for tests of accept failures.
  void SetConfigureForTesting(http::TCPListener::Configure configure);
  size_t FreeBuffersForTesting() const { return buffer_pool_.Free(); }

 private:
  struct Metrics {
    explicit Metrics(const instrument::scope::Scope& scope);
    instrument::scope::Counter accept_error, accept_success, connection_read_error, invalid_payload,
        batches_sent_success;
  };
  struct Batch {
    std::string buffer;
    metric::SourceMetadata metadata;
  };
  using Socket = boost::asio::ip::tcp::socket;

  explicit GraphiteServer(Options options);

  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> HandleConnection(std::shared_ptr<Socket> socket);
  void SendLoop();
  void Send(Batch& b);
  // Runs fn on the I/O thread and waits for it.
  void RunOnIO(std::function<void()> fn);

  boost::asio::io_context io_;
  // Keeps the I/O thread running until Close is done with it, also when no socket is open.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<http::TCPListener> listener_;
  NetAddr addr_;
  metric::Processor* sink_;
  log::Logger logger_;
  Metrics metrics_;

  absl::Mutex mu_;
  absl::flat_hash_set<Socket*> active_conn_ ABSL_GUARDED_BY(mu_);
  delivery::WaitGroup listener_wg_;
  delivery::WaitGroup connections_wg_;
  // Closing it is the done signal of the sender; a closed channel still yields what was queued.
  os::Channel<Batch> batch_ch_{kPoolSize};
  BufferPool buffer_pool_{kPoolSize};
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> serving_{false};
  std::thread io_thread_;
  std::thread sender_;
};

}  // namespace quorv::lines::network
