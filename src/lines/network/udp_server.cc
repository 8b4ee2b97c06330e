/*
 * Receives datagrams on one or more sockets bound to the same address and hands them to the sink
 * in batches. Each socket has its own io_context, reader thread and processing thread, and the two
 * threads meet only in a pair of swapped buffers. New opens the sockets, Serve starts the threads,
 * and Close closes the sockets, waits for the readers and then lets the processing threads empty
 * their buffers. The reader doesn't wait for the sink: a datagram that finds no room is counted
 * and dropped.
 */
#include "lines/network/udp_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <future>
#include <span>

#include "base/errors/multi_error.h"
#include "core/http/listener.h"
#include "core/os/thread_name.h"

namespace quorv::lines::network {
namespace asio = boost::asio;
using udp = asio::ip::udp;

// Two buffers between a socket's reader and its processing thread: the reader appends datagrams to the working
// buffer; the processing thread swaps it for the one it has handed over, so the reader never waits for the sink.
class UDPServer::PayloadProcessor {
 public:
  PayloadProcessor(size_t max_size, metric::Processor* sink) : max_size_(max_size), sink_(sink) {}

  void Start(size_t conn_id) {
    thread_ = std::thread([this, conn_id] {
      os::SetThreadName("udp-lines-" + std::to_string(conn_id));
      Run();
    });
  }

  // Copies the datagram into the working buffer; false when it has no room for it. Notify wakes the processing
  // thread.
  bool Add(std::string_view data, const metric::SourceMetadata& meta) {
    bool fits = false;
    {
      absl::MutexLock l(&mu_);
      // A datagram is taken whole or not at all. With a limit of 1000 and 990 bytes held, one of
      // 10 bytes still fits and one of 11 is refused. The limit covers the bytes only, not the
      // views.
      if (working_.buffer.size() + data.size() <= max_size_) {
        auto start = static_cast<uint32_t>(working_.buffer.size());
        working_.buffer.append(data);
        working_.views.push_back({start, static_cast<uint32_t>(working_.buffer.size()), meta});
        fits = true;
      }
    }
    return fits;
  }

  // Wakes the processing thread for what Add has taken since the last call.
  void Notify() { cond_.Signal(); }

  // Hands over what the working buffer holds, then ends the processing thread and waits for it.
  void Stop() {
    {
      // Set under the lock, so that the processing thread can't find the flag unset and then miss
      // the signal before it starts to wait.
      absl::MutexLock l(&mu_);
      done_ = true;
    }
    cond_.SignalAll();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // One datagram's place in the buffer, as offsets, because a pointer would dangle when an append
  // moves the storage. Datagrams of 3 and 4 bytes give 0 to 3 and 3 to 7.
  struct View {
    uint32_t start;
    uint32_t end;
    metric::SourceMetadata meta;
  };
  // Reset empties both members but leaves their storage for the next round, so a steady load needs
  // few allocations.
  struct PayloadBuf {
    std::string buffer;
    std::vector<View> views;
    void Reset() {
      buffer.clear();
      views.clear();
    }
  };

  // The processing thread's loop. The end flag is obeyed only when no views are left, so datagrams
  // added before Stop still reach the sink in one more round.
  void Run() {
    std::vector<metric::Payload> batch;
    for (;;) {
      {
        absl::MutexLock l(&mu_);
        while (working_.views.empty() && !done_) cond_.Wait(&mu_);
        if (working_.views.empty()) return;  // done, and nothing is left
        // Exchanges the storage without copying the bytes, so the reader is locked out only
        // briefly. The lock is released before the sink is called.
        std::swap(working_, processing_);
        working_.Reset();
      }
      batch.clear();
      for (const View& v : processing_.views) {
        batch.push_back({std::string_view(processing_.buffer).substr(v.start, v.end - v.start), v.meta});
      }
      // The payloads point into processing_, which is emptied right after, so the sink must copy
      // what it keeps. With several sockets, each processing thread makes this call on its own,
      // and the sink must bear calls in parallel.
      sink_->SendBatch(batch);
      processing_.Reset();
    }
  }

  const size_t max_size_;
  metric::Processor* sink_;
  absl::Mutex mu_;
  absl::CondVar cond_;
  PayloadBuf working_ ABSL_GUARDED_BY(mu_);
  PayloadBuf processing_;  // the processing thread's alone
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

namespace {

struct ResolvedAddress {
  udp::endpoint endpoint;
  bool dual_stack = false;  // every interface: IPv6 and IPv4 on one socket, IPv4 alone where there is no IPv6
};

// Turns "host:port" into an endpoint to bind, blocking while a name is looked up. An empty port
// becomes 0, and an empty host means every interface: ":8125" gives the IPv6 wildcard address with
// port 8125 and dual_stack set.
Result<ResolvedAddress> ResolveUDPAddress(std::string_view address) {
  asio::io_context io;
  auto hp = http::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto fail = [&](const std::string& why) { return Fail(errors::Errorf("listen udp {}: {}", address, why)); };
  boost::system::error_code ec;
  unsigned port = 0;
  if (!hp->port.empty()) {
    auto [end, err] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    // The whole text must be a number. "80x" stops at the x and goes to the service lookup, while
    // "65536" parses fully and is refused by the range check below.
    if (err != std::errc() || end != hp->port.data() + hp->port.size()) {
      udp::resolver resolver(io);
      auto results = resolver.resolve(hp->host.empty() ? "0.0.0.0" : hp->host, hp->port,
                                      udp::resolver::passive | udp::resolver::numeric_host, ec);
      if (ec || results.empty()) return fail("unknown port " + hp->port);
      port = results.begin()->endpoint().port();
    } else if (port > 65535) {
      return fail("invalid port " + hp->port);
    }
  }
  if (hp->host.empty()) return ResolvedAddress{udp::endpoint(asio::ip::address_v6::any(), uint16_t(port)), true};
  // A literal address is tried first and so needs no name lookup.
  if (auto ip = asio::ip::make_address(hp->host, ec); !ec) return ResolvedAddress{udp::endpoint(ip, uint16_t(port))};
  udp::resolver resolver(io);
  auto results = resolver.resolve(hp->host, std::to_string(port), udp::resolver::passive, ec);
  if (ec) return fail(ec.message());
  // IPv4 first, as most senders of a host name try it first.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return ResolvedAddress{r.endpoint()};
  }
  if (results.empty()) return fail("no suitable address found");
  return ResolvedAddress{results.begin()->endpoint()};
}

}  // namespace

Error UDPServer::Options::Validate() const {
  if (listen_address.empty()) return errors::New("listen address not provided");
  if (sink == nullptr) return errors::New("metrics processor not set");
  if (!logger.core()) return errors::New("logger not set");
  if (scope.IsNoop()) return errors::New("metrics scope not set");
  // Zero stands for the default size and passes; another value below the minimum is refused.
  if (buffer_size != 0 && buffer_size < kMinBufferSize)
    return errors::Errorf("buffer size must be >= {}", kMinBufferSize);
  // The maximum itself is allowed, which is why the message names the number one above it.
  if (buffer_size > kMaxBufferSize) return errors::Errorf("buffer size must be < {}", kMaxBufferSize + 1);
  if (num_processors < 0) return errors::New("number of processors must be >= 0");
  return {};
}

// The two error counters share the name "packets_error" and differ only in their error_type tag,
// so a sum over the tag gives both kinds of failure.
UDPServer::Metrics::Metrics(const instrument::scope::Scope& scope)
    : read_error(scope.Tagged({{"error_type", "read_error"}}).Counter("packets_error")),
      buffer_full(scope.Tagged({{"error_type", "buffer_full"}}).Counter("packets_error")),
      packets_success(scope.Counter("packets_success")),
      bytes_success(scope.Counter("bytes_success")),
      bytes_dropped(scope.Counter("bytes_dropped")) {}

UDPServer::UDPServer(Options options)
    : buf_capacity_(size_t(options.buffer_size != 0 ? options.buffer_size : kDefaultBufferSize)),
      sink_(options.sink),
      logger_(options.logger.With({log::String("server", "udp")})),
      metrics_(options.scope.SubScope("udp_server").Tagged({{"listen_address", options.listen_address}})) {}

// A failure at any socket fails the whole call, and the destructor of the unfinished server closes
// those already opened.
Result<std::unique_ptr<UDPServer>> UDPServer::New(Options options) {
  if (Error err = options.Validate()) return Fail(err);
  std::unique_ptr<UDPServer> s(new UDPServer(options));
  auto resolved = ResolveUDPAddress(options.listen_address);
  if (!resolved) return Fail(resolved.error());
  const int64_t n = options.num_processors != 0 ? options.num_processors : kDefaultNumProcessors;
  udp::endpoint endpoint = resolved->endpoint;
  bool dual_stack = resolved->dual_stack;
  for (int64_t i = 0; i < n; ++i) {
    if (Error err = s->Open(endpoint, dual_stack)) return Fail(err);
    if (i == 0) {
      // The others join the first one's address: the port it was given when asked for port 0, and the family it
      // could bind.
      boost::system::error_code ec;
      endpoint = s->conns_[0]->socket->local_endpoint(ec);
      // When the first socket had to fall back to IPv4, the others go straight to IPv4 too.
      dual_stack = dual_stack && endpoint.address().is_v6();
      s->addr_ = NetAddr{"udp", endpoint.address(), endpoint.port()};
    }
  }
  return s;
}

Error UDPServer::Open(const udp::endpoint& endpoint, bool dual_stack) {
  auto conn = std::make_unique<Conn>();
  // Taken before the push at the end, so it equals the index this entry will have in conns_.
  const size_t conn_id = conns_.size();
  auto try_open = [&](const udp::endpoint& ep, bool v6_dual) -> Result<std::unique_ptr<Socket>> {
    // The socket stays tied to this io_context. Conn lives on the heap, so moving its unique_ptr
    // into conns_ leaves the context where it is.
    auto socket = std::make_unique<Socket>(conn->io);
    boost::system::error_code ec;
    socket->open(ep.protocol(), ec);
    // Each step runs only if those before it succeeded, so ec keeps the first failure. The options
    // must be set before bind, which is where they take effect.
    if (!ec) socket->set_option(asio::socket_base::reuse_address(true), ec);
#ifdef SO_REUSEPORT
    // Address reuse alone does not spread the datagrams of one address over its sockets here; port reuse does.
    if (!ec) {
      int one = 1;
      if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
      }
    }
#endif
    // Some systems make an IPv6 socket IPv6-only by default, and senders using IPv4 would then not
    // be heard.
    if (!ec && v6_dual) socket->set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket->bind(ep, ec);
    if (ec)
      return Fail(errors::Errorf("listen udp {}: {}", http::EndpointString({ep.address(), ep.port()}), ec.message()));
    return socket;
  };
  auto socket = try_open(endpoint, dual_stack);
  // Any failure of the first attempt leads here, a port already in use included. If the second
  // attempt fails as well, its error is the one returned.
  if (!socket && dual_stack) {
    // No IPv6 here: every interface means every IPv4 interface.
    socket = try_open(udp::endpoint(asio::ip::address_v4::any(), endpoint.port()), false);
  }
  if (!socket) return socket.error();
  EnlargeReceiveBuffer(**socket, conn_id);
  conn->socket = std::move(*socket);
  conn->processor = std::make_unique<PayloadProcessor>(buf_capacity_, sink_);
  // Added only when socket and processor are both in place, so Serve and Close can use each entry
  // without checking for null.
  conns_.push_back(std::move(conn));
  return {};
}

// Tries to give the socket a receive buffer of twice the working buffer's size, to hold bursts
// until the reader gets to them. Falling short is only logged and doesn't stop the server.
void UDPServer::EnlargeReceiveBuffer(Socket& socket, size_t conn_id) {
  auto read_size = [&]() -> int64_t {
    asio::socket_base::receive_buffer_size opt;
    boost::system::error_code ec;
    socket.get_option(opt, ec);
    // A size that can't be read counts as 0, which is below the target and so leads to an attempt
    // to set it.
    return ec ? 0 : opt.value();
  };
  const int64_t before = read_size();
  const int64_t target = 2 * int64_t(buf_capacity_);
  std::string set_result;
  // Only ever raises the size; a system default already at the target is left alone.
  if (before < target) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::receive_buffer_size(int(std::min<int64_t>(target, INT32_MAX))), ec);
    if (ec) set_result = ec.message();
  }
  // Read again because the system may accept the request and still grant less; Linux, for one,
  // caps it silently.
  const int64_t after = read_size();
  boost::system::error_code ec;
  udp::endpoint local = socket.local_endpoint(ec);
  const std::string addr = http::EndpointString({local.address(), local.port()});
  if (after >= target) {
    logger_.Info("udp server started",
                 {log::String("addr", addr), log::Uint("conn_id", conn_id), log::Int("rcvbuf_before_kb", before / 1024),
                  log::Int("rcvbuf_after_kb", after / 1024), log::Int("rcvbuf_target_kb", target / 1024)});
    return;
  }
  // No error text here means that the request was accepted but the size stayed below the target.
  if (set_result.empty()) {
    logger_.Info("udp server started, but socket receive buffer size is less than optimal",
                 {log::String("addr", addr), log::Uint("conn_id", conn_id), log::Int("rcvbuf_before_kb", before / 1024),
                  log::Int("rcvbuf_after_kb", after / 1024), log::Int("rcvbuf_target_kb", target / 1024)});
  } else {
    logger_.Info("udp server started, but socket receive buffer size is less than optimal",
                 {log::String("addr", addr), log::Uint("conn_id", conn_id), log::Int("rcvbuf_before_kb", before / 1024),
                  log::Int("rcvbuf_after_kb", after / 1024), log::Int("rcvbuf_target_kb", target / 1024),
                  log::String("set_rbuf_result", set_result)});
  }
}

UDPServer::~UDPServer() { (void)Close(); }

Error UDPServer::Serve() {
  if (closed_.load() || serving_.exchange(true)) return {};
  for (size_t i = 0; i < conns_.size(); ++i) {
    // The reference stays valid in the thread below, since conns_ holds pointers and doesn't grow
    // after New.
    Conn& c = *conns_[i];
    c.processor->Start(i);
    readers_wg_.Add();
    // Queued before the thread calls run, which would return at once if it found no work.
    asio::co_spawn(c.io, ReadLoop(i), asio::detached);
    c.thread = std::thread([&c, i] {
      os::SetThreadName("udp-read-" + std::to_string(i));
      c.io.run();
    });
  }
  return {};
}

// Waits for one datagram, then takes what else is queued without waiting, and wakes the processing
// thread once for the lot. Read errors are counted and retried after a pause; the loop ends only
// when the server is closed.
asio::awaitable<void> UDPServer::ReadLoop(size_t conn_id) {
  Socket& socket = *conns_[conn_id]->socket;
  PayloadProcessor& processor = *conns_[conn_id]->processor;
  std::unique_ptr<char[]> buf(new char[kReceiveSize]);
  asio::steady_timer pause(conns_[conn_id]->io);
  // Back to zero after each round without an error. The first failure clamps 0 to the minimum, and
  // further ones double the pause up to the maximum.
  auto backoff = std::chrono::milliseconds(0);
  udp::endpoint sender;
  // Must run before the next receive, which overwrites both buf and sender.
  auto take = [&](size_t n) {
    metric::SourceMetadata meta{UnmapAddress(sender.address())};
    if (processor.Add(std::string_view(buf.get(), n), meta)) {
      metrics_.packets_success.Inc();
      metrics_.bytes_success.Inc(int64_t(n));
    } else {
      metrics_.buffer_full.Inc();
      metrics_.bytes_dropped.Inc(int64_t(n));
    }
  };
  boost::system::error_code nb_ec;
  // The plain receive_from below relies on this: on an empty socket it must return would_block. If
  // it blocked instead, the thread could not run the close that Close posts.
  socket.non_blocking(true, nb_ec);
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await socket.async_receive_from(asio::buffer(buf.get(), kReceiveSize), sender,
                                                  asio::redirect_error(asio::use_awaitable, ec));
    // Empty datagrams are skipped and appear in no counter.
    if (n > 0) take(n);
    if (!ec) {
      // Whatever else is queued on the socket is taken without a further wait, and the processing thread is woken
      // once for all of it.
      for (size_t i = 0; i < kMaxReceivesPerWake; ++i) {
        n = socket.receive_from(asio::buffer(buf.get(), kReceiveSize), sender, 0, ec);
        if (ec) break;
        if (n > 0) take(n);
      }
      processor.Notify();
      // No error means the limit was reached and more may be queued; would_block means the socket
      // is empty. Both are normal and lead back to the wait.
      if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
        backoff = std::chrono::milliseconds(0);
        continue;
      }
    } else {
      processor.Notify();
    }
    // Close sets the flag before it closes the sockets, so the error this causes ends the loop
    // without being counted or logged.
    if (closed_.load()) break;
    metrics_.read_error.Inc();
    logger_.Error("error reading UDP packet", {log::Uint("conn_id", conn_id), log::Err(errors::Plain(ec.message()))});
    // The socket is still open: pause and receive again, so that one failure does not silence it for good.
    backoff = std::clamp(backoff * 2, kMinReadBackoff, kMaxReadBackoff);
    pause.expires_after(backoff);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Closing the socket doesn't cut the pause short, so the flag is looked at again before
    // another receive.
    if (closed_.load()) break;
  }
  readers_wg_.Done();
}

Error UDPServer::Close() {
  if (closed_.exchange(true)) return {};
  errors::MultiError errs;
  const bool serving = serving_.load();
  for (auto& c : conns_) {
    boost::system::error_code ec;
    if (serving) {
      // Socket operations belong to the socket's own thread.
      std::promise<void> closed;
      // The task uses locals by reference, which is sound because this thread waits for it before
      // leaving the block.
      asio::post(c->io, [&] {
        c->socket->close(ec);
        closed.set_value();
      });
      closed.get_future().wait();
    } else {
      // Before Serve no thread runs the io_context, so a posted task would never run and the wait
      // would not end.
      c->socket->close(ec);
    }
    if (ec) errs = errs.Add(errors::Plain(ec.message()));
  }
  if (!serving) return errs.FinalError();
  // The readers must be done before a processor stops: a datagram added after its thread has ended
  // would never be delivered.
  readers_wg_.Wait();
  for (auto& c : conns_) {
    // Returns after the sink has been given the last of this socket's datagrams.
    c->processor->Stop();
    c->io.stop();
    if (c->thread.joinable()) c->thread.join();
  }
  return errs.FinalError();
}

}  // namespace quorv::lines::network
