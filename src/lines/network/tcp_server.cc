/*
 * Accepts connections on one I/O thread, cuts what they send into batches of whole lines and
 * passes these through a bounded channel to a second thread that calls the sink. The accept loop
 * and the connections are coroutines on one io_context, so they take turns instead of running in
 * parallel. A pooled buffer is taken when a read holds a line end and goes back after the sink has
 * returned, which ties the pace of the readers to the sink. Shutdown runs from front to back:
 * listener, connections, channel, sender, I/O thread.
 */
#include "lines/network/tcp_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <future>
#include <span>

#include "base/errors/multi_error.h"
#include "core/os/thread_name.h"

namespace quorv::lines::network {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Error GraphiteServer::Options::Validate() const {
  if (listen_address.empty()) return errors::New("listen address not provided");
  if (sink == nullptr) return errors::New("metrics processor not set");
  if (!logger.core()) return errors::New("logger not set");
  if (scope.IsNoop()) return errors::New("metrics scope not set");
  return {};
}

GraphiteServer::Metrics::Metrics(const instrument::scope::Scope& scope)
    : accept_error(scope.Counter("accept_error")),
      accept_success(scope.Counter("accept_success")),
      connection_read_error(scope.Counter("connection_read_error")),
      invalid_payload(scope.Counter("invalid_payload")),
      batches_sent_success(scope.Counter("batches_sent_success")) {}

GraphiteServer::GraphiteServer(Options options)
    : sink_(options.sink),
      logger_(options.logger.With({log::String("server", "graphite_tcp")})),
      metrics_(options.scope.SubScope("graphite_tcp").Tagged({{"listen_address", options.listen_address}})) {}

Result<std::unique_ptr<GraphiteServer>> GraphiteServer::New(Options options) {
  if (Error err = options.Validate()) return Fail(err);
  std::unique_ptr<GraphiteServer> s(new GraphiteServer(options));
  // Keep-alive on, at the system's period: line senders hold connections for long, often idle.
  auto listener = http::NewTCPListener(s->io_.get_executor(), options.listen_address, std::chrono::nanoseconds(0));
  if (!listener) return Fail(listener.error());
  s->listener_ = std::move(*listener);
  // Read back from the listener, so a request for port 0 shows the port really bound. The metrics
  // tag keeps the address as it was written.
  tcp::endpoint ep = s->listener_->Addr();
  s->addr_ = NetAddr{"tcp", ep.address(), ep.port()};
  return s;
}

// Joins the threads of a server still running; destroying a joinable std::thread would terminate
// the process.
GraphiteServer::~GraphiteServer() { (void)Close(); }

void GraphiteServer::SetConfigureForTesting(http::TCPListener::Configure configure) {
  listener_->SetConfigureForTesting(std::move(configure));
}

Error GraphiteServer::Serve() {
  // A repeated call, or one after Close, starts nothing and reports no error.
  if (shutting_down_.load() || serving_.exchange(true)) return {};
  listener_wg_.Add();
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  io_thread_ = std::thread([this] {
    os::SetThreadName("tcp-lines-io");
    io_.run();
  });
  sender_ = std::thread([this] {
    os::SetThreadName("tcp-lines-send");
    SendLoop();
  });
  return {};
}

asio::awaitable<void> GraphiteServer::AcceptLoop() {
  // Zero means no failure since the last accepted connection. The first failure clamps 0 to 5 ms,
  // the next ones give 10, 20 and so on to 640, and 1280 is cut to 1000.
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(io_);
  for (;;) {
    auto conn = co_await listener_->Accept(io_.get_executor());
    if (!conn) {
      if (shutting_down_.load() || http::ClassifyAcceptError(conn.error()) == http::AcceptErrorKind::kClosed) break;
      metrics_.accept_error.Inc();
      logger_.Error("error accepting connection: %v", {log::Err(conn.error())});
      // A failed accept is most often a lack of descriptors or memory, which passes: pause and accept again.
      backoff = std::clamp(backoff * 2, kMinAcceptBackoff, kMaxAcceptBackoff);
      pause.expires_after(backoff);
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto socket = std::make_shared<Socket>(std::move(*conn));
    {
      absl::MutexLock l(&mu_);
      if (shutting_down_.load()) {
        // Close has already closed the open connections; this one is not served.
        boost::system::error_code ignored;
        socket->close(ignored);
        continue;
      }
      // Counted before the accept loop can end. Close waits for that loop first, so it then sees
      // the full number of connections.
      connections_wg_.Add();
      // A bare pointer: the handler's shared_ptr owns the socket, and the handler erases the entry
      // before it lets go.
      active_conn_.insert(socket.get());
    }
    metrics_.accept_success.Inc();
    asio::co_spawn(io_, HandleConnection(socket), asio::detached);
  }
  listener_wg_.Done();
}

asio::awaitable<void> GraphiteServer::HandleConnection(std::shared_ptr<Socket> socket) {
  metric::SourceMetadata meta;
  {
    // A peer that has already gone leaves the address unset; reading goes on without it.
    boost::system::error_code ec;
    tcp::endpoint peer = socket->remote_endpoint(ec);
    if (!ec) meta.connection_addr = UnmapAddress(peer.address());
  }
  std::unique_ptr<char[]> read_buf(new char[kReadBufferSize]);
  std::string partial;
  partial.reserve(kReadBufferSize);
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await socket->async_read_some(asio::buffer(read_buf.get(), kReadBufferSize),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::string_view got(read_buf.get(), n);
      size_t last = got.rfind('\n');
      if (last == std::string_view::npos) {
        // No line end yet: the line goes on in the next read, unless it is already longer than any line may be.
        if (partial.size() + n > kMaxPartialLine) {
          metrics_.invalid_payload.Inc();
          break;
        }
        partial.append(got);
      } else {
        // With no buffer free the coroutine is suspended here and stops reading, so the peer is
        // slowed by TCP's own flow control.
        std::string buffer = co_await buffer_pool_.Get();
        buffer.append(partial);
        buffer.append(got.substr(0, last + 1));
        // Replaces the old tail only after it was copied into the batch. If one read ends in
        // "c.d:" and the next starts with "2|c" and a line end, the batch begins with the whole
        // line "c.d:2|c".
        partial.assign(got.substr(last + 1));
        // The pool holds as many buffers as the queue has room, so the queue always takes the batch.
        Batch b{std::move(buffer), meta};
        if (!batch_ch_.TrySend(std::move(b))) break;
      }
    }
    if (ec) {
      // Neither the peer's orderly end nor the error that Close causes by closing the socket
      // counts as a read error.
      if (ec != asio::error::eof && !shutting_down_.load()) {
        metrics_.connection_read_error.Inc();
        logger_.Error("error reading from connection", {log::Err(errors::Plain(ec.message()))});
      }
      break;
    }
  }
  // The bytes of an unfinished last line are dropped: they never formed a line.
  boost::system::error_code ignored;
  socket->close(ignored);
  {
    absl::MutexLock l(&mu_);
    active_conn_.erase(socket.get());
  }
  // Comes last, because Close shuts the channel once the count is zero and no batch may be sent
  // after that.
  connections_wg_.Done();
}

void GraphiteServer::Send(Batch& b) {
  metric::Payload p{b.buffer, b.metadata};
  // The payload only points into the buffer, which is reused after this call. A sink that needs
  // the bytes longer must copy them.
  sink_->SendBatch(std::span<const metric::Payload>(&p, 1));
  metrics_.batches_sent_success.Inc();
  buffer_pool_.Put(std::move(b.buffer));
}

void GraphiteServer::SendLoop() {
  // Receive yields the batches queued before the channel closed, then nothing: that is the drain.
  while (auto b = batch_ch_.Receive()) Send(*b);
}

// Must not be called on the I/O thread, which would wait for itself, nor before that thread runs.
// The wait also keeps the locals captured by reference alive.
void GraphiteServer::RunOnIO(std::function<void()> fn) {
  std::promise<void> done;
  asio::post(io_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// Only the first call does the work; a later one returns at once without waiting for it.
Error GraphiteServer::Close() {
  if (shutting_down_.exchange(true)) return {};
  errors::MultiError errs;
  if (!serving_.load()) {
    // The listener is null when New failed to bind and the unfinished server is being destroyed.
    if (listener_) listener_->Close();
    return {};
  }
  // Socket operations belong to the I/O thread.
  RunOnIO([this] { listener_->Close(); });
  listener_wg_.Wait();
  RunOnIO([this, &errs] {
    absl::MutexLock l(&mu_);
    for (Socket* s : active_conn_) {
      boost::system::error_code ec;
      // Ends the pending read. The handler resumes later on this same thread, so it can't erase
      // from the set during the loop.
      s->close(ec);
      if (ec) errs = errs.Add(errors::Plain(ec.message()));
    }
  });
  // The sender is still running here, so a connection waiting for a buffer gets one and can
  // finish. Stopping the sender first could leave it waiting forever.
  connections_wg_.Wait();
  batch_ch_.Close();
  if (sender_.joinable()) sender_.join();
  work_.reset();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
  return errs.FinalError();
}

}  // namespace quorv::lines::network
