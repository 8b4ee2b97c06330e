#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/metric/payload.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "delivery/wait_group.h"
#include "lines/network/server.h"

namespace quorv::lines::network {

// Line protocols over UDP: several sockets share one address (address and port reuse), so the system spreads the
// datagrams over them. Each socket has a reader, which copies every datagram into a working buffer and never waits
// for parsing, and a processing thread, which swaps the working buffer for its own and hands the whole batch of
// datagrams to the sink. A datagram that finds the working buffer full is dropped and counted.
class UDPServer final : public Server {
 public:
  static constexpr int64_t kMinBufferSize = 65536;
  static constexpr int64_t kDefaultBufferSize = 10485760;
  static constexpr int64_t kMaxBufferSize = (int64_t{1} << 32) - 1;  // datagram offsets are 32-bit
  static constexpr int64_t kDefaultNumProcessors = 2;
  static constexpr size_t kReceiveSize = 65536;
  // Datagrams a reader takes from its socket between two wake-ups of the processing thread, at most.
  static constexpr size_t kMaxReceivesPerWake = 256;
  // Receive failures outside closing are retried after a pause that doubles up to the maximum.
  static constexpr std::chrono::milliseconds kMinReadBackoff{5};
  static constexpr std::chrono::milliseconds kMaxReadBackoff{1000};

  struct Options {
    std::string listen_address;
    metric::Processor* sink = nullptr;  // must outlive the server
    int64_t buffer_size = 0;            // bytes of one payload buffer; 0 means 10 MiB
    int64_t num_processors = 0;         // sockets; 0 means 2
    log::Logger logger;                 // the handler's
    instrument::scope::Scope scope;     // the handler's

    // "listen address not provided", "metrics processor not set", "logger not set", "metrics scope not set",
    // "buffer size must be >= 65536", "buffer size must be < 4294967296", "number of processors must be >= 0".
    Error Validate() const;
  };

  // Validates the options, binds the sockets and enlarges their receive buffers; nothing runs before Serve.
  static Result<std::unique_ptr<UDPServer>> New(Options options);
  ~UDPServer() override;
  UDPServer(const UDPServer&) = delete;
  UDPServer& operator=(const UDPServer&) = delete;

  // The first socket's address.
  NetAddr Addr() const override { return addr_; }
  Error Serve() override;
  // Closes the sockets and waits for the readers and processing threads; datagrams already taken from a socket are
  // handed to the sink first.
  Error Close() override;

  size_t NumSockets() const { return conns_.size(); }

 private:
  struct Metrics {
    explicit Metrics(const instrument::scope::Scope& scope);
    instrument::scope::Counter read_error, buffer_full, packets_success, bytes_success, bytes_dropped;
  };
  class PayloadProcessor;
  using Socket = boost::asio::ip::udp::socket;
  // One socket with its own event loop (one thread), so that its reader and its close never run at once.
  struct Conn {
    boost::asio::io_context io;
    std::unique_ptr<Socket> socket;
    std::unique_ptr<PayloadProcessor> processor;
    std::thread thread;
  };

  explicit UDPServer(Options options);
  Error Open(const boost::asio::ip::udp::endpoint& endpoint, bool dual_stack);
  void EnlargeReceiveBuffer(Socket& socket, size_t conn_id);
  boost::asio::awaitable<void> ReadLoop(size_t conn_id);

  std::vector<std::unique_ptr<Conn>> conns_;
  NetAddr addr_;
  size_t buf_capacity_;
  metric::Processor* sink_;
  log::Logger logger_;
  Metrics metrics_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> serving_{false};
  delivery::WaitGroup readers_wg_;
};

}  // namespace quorv::lines::network
