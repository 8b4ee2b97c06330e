/*
 * Runs an HTTP/1 server on Asio coroutines: one accept loop for each listener and one coroutine
 * for each connection, which reads a request, calls the handler and writes the response until
 * either side ends it. The coroutines hold State by shared pointer, so it outlives the Server
 * while they run. A mutex guards the sets of listeners and connections, while a connection being
 * served is touched only on its own strand. Shutdown first stops accepting, then lets busy
 * connections finish their current response; the last one to leave triggers the waiting callbacks.
 */
#include "core/http/server.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <unordered_set>
#include <vector>

namespace quorv::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One instance, built on first use, so that ErrServerClosed and IsServerClosed work from the same
// error.
const Error& ServerClosedSentinel() {
  static const Error err = errors::Plain("http: Server closed");
  return err;
}

// Shared by the connection's coroutine, the set in State and closures posted to the strand, so a
// late close still finds it alive.
struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;  // its executor is the connection's strand
  // Both touched only on the strand.
  bool idle = false;     // waiting for the first byte of a request
  bool closing = false;  // close after the current response
};

// Headers a handler may not set: the server frames the message itself.
bool IsFramingHeader(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

// A line break in a header would end its line early and turn the rest into a header of its own, as
// in "a\r\nX: b". WriteResponse leaves out a field that fails this test and sends the others.
bool SafeFieldText(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::any_io_executor ex, ServerOptions opts) : executor(std::move(ex)), options(std::move(opts)) {}

  struct Listening {
    std::shared_ptr<TCPListener> listener;
    asio::strand<asio::any_io_executor> strand;
  };

  asio::any_io_executor executor;
  // Const, so the coroutines read it without taking the lock.
  const ServerOptions options;

  // Set once accepting stops; connections read it after each request, as the closing flag posted to them may
  // wait behind a running handler.
  std::atomic<bool> shutting_down{false};

  // Held for short sections only; no co_await happens under it.
  mutable absl::Mutex mu;
  bool closed ABSL_GUARDED_BY(mu) = false;  // no more accepting
  std::vector<Listening> listeners ABSL_GUARDED_BY(mu);
  std::unordered_set<std::shared_ptr<Conn>> conns ABSL_GUARDED_BY(mu);
  // Callbacks from Shutdown, posted once the last connection has left.
  std::vector<std::function<void()>> idle_waiters ABSL_GUARDED_BY(mu);
  std::shared_ptr<asio::steady_timer> grace_timer ABSL_GUARDED_BY(mu);
  std::string first_address ABSL_GUARDED_BY(mu);

  // Tests closed under the same lock that StopAccepting sets it under. A new connection is
  // therefore either in the list StopAccepting returns or refused here, and none slips past a
  // shutdown.
  bool Register(const std::shared_ptr<Conn>& conn) {
    absl::MutexLock lock(&mu);
    if (closed) return false;
    conns.insert(conn);
    return true;
  }

  // The last connection to leave after accepting has stopped releases the Shutdown callbacks. They
  // are taken out under the lock but posted after it, so a callback may call back into the server
  // without deadlock.
  void Unregister(const std::shared_ptr<Conn>& conn) {
    std::vector<std::function<void()>> waiters;
    std::shared_ptr<asio::steady_timer> timer;
    {
      absl::MutexLock lock(&mu);
      conns.erase(conn);
      // Before a shutdown an empty set is just a quiet server, hence the test of closed.
      if (conns.empty() && closed) {
        waiters.swap(idle_waiters);
        timer = std::move(grace_timer);
      }
    }
    if (timer) asio::post(executor, [timer] { timer->cancel(); });
    for (auto& w : waiters) asio::post(executor, std::move(w));
  }

  // Stops accepting; returns the connections still open.
  std::vector<std::shared_ptr<Conn>> StopAccepting() {
    absl::MutexLock lock(&mu);
    closed = true;
    shutting_down.store(true);
    for (auto& l : listeners) {
      // Posted to the strand the accept loop runs on, so Close never runs at the same time as the
      // loop's own use of the listener.
      asio::post(l.strand, [listener = l.listener] { listener->Close(); });
    }
    return {conns.begin(), conns.end()};
  }

  // Posted to the connection's strand, so it waits behind a handler that is running there. Errors
  // are ignored, as the socket may be closed already.
  static void CloseConn(const std::shared_ptr<Conn>& conn) {
    asio::post(conn->stream.get_executor(), [conn] {
      error_code ec;
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      conn->stream.socket().close(ec);
    });
  }

  void CloseAll() {
    for (auto& conn : StopAccepting()) CloseConn(conn);
  }

  // self keeps the state alive from the moment the loop is made, before it first runs: the server may be destroyed
  // in between.
  asio::awaitable<void> AcceptLoop(std::shared_ptr<State> self, std::shared_ptr<TCPListener> listener,
                                   std::function<void(Error)> done);
  asio::awaitable<void> ServeConn(std::shared_ptr<State> self, std::shared_ptr<Conn> conn);  // self as AcceptLoop's
  asio::awaitable<bool> WriteResponse(Conn& conn, const Request& req, Response& resp, bool keep_alive);
  asio::awaitable<void> WriteProtocolError(Conn& conn, int status);
};

Error ErrServerClosed() { return ServerClosedSentinel(); }
bool IsServerClosed(const Error& err) { return errors::Is(err, ServerClosedSentinel()); }

Result<void> ServerOptions::Validate() const {
  if (!handler) return Fail(errors::Errorf("http server: handler is required"));
  return {};
}

Result<std::unique_ptr<Server>> Server::New(asio::any_io_executor executor, ServerOptions options) {
  if (auto ok = options.Validate(); !ok) return Fail(ok.error());
  return std::unique_ptr<Server>(new Server(std::make_shared<State>(std::move(executor), std::move(options))));
}

// Does not wait: Close only posts work, and the coroutines keep State alive. A handler may still
// be running afterwards, so what it refers to must live until the connections have ended.
Server::~Server() { Close(); }

// May be called for several listeners; ListenerAddress keeps reporting the first. After a close
// the listener is shut at once and done gets ErrServerClosed, posted rather than called from
// inside Serve.
void Server::Serve(std::unique_ptr<TCPListener> listener, std::function<void(Error)> done) {
  std::shared_ptr<TCPListener> shared(std::move(listener));
  auto strand = asio::make_strand(shared->executor());
  {
    absl::MutexLock lock(&state_->mu);
    if (state_->first_address.empty()) state_->first_address = shared->AddrString();
    if (state_->closed) {
      asio::post(strand, [shared, done = std::move(done)] {
        shared->Close();
        if (done) done(ErrServerClosed());
      });
      return;
    }
    // Added under the lock that was used to test closed, so a later StopAccepting is sure to find
    // this listener.
    state_->listeners.push_back({shared, strand});
  }
  asio::co_spawn(strand, state_->AcceptLoop(state_, shared, std::move(done)), asio::detached);
}

std::string Server::ListenerAddress() const {
  absl::MutexLock lock(&state_->mu);
  return state_->first_address;
}

void Server::Close() { state_->CloseAll(); }

// Calls done once no connection is left, or closes the rest when grace runs out. A further call
// adds its callback but keeps the timer of the first, so its own grace has no effect while that
// timer is set.
void Server::Shutdown(std::chrono::nanoseconds grace, std::function<void()> done) {
  auto conns = state_->StopAccepting();
  {
    absl::MutexLock lock(&state_->mu);
    // Tested anew, because connections may have left since StopAccepting returned. If the last one
    // did, Unregister saw no callback to post, and done would never run without this branch.
    if (state_->conns.empty()) {
      if (done) asio::post(state_->executor, std::move(done));
    } else {
      if (done) state_->idle_waiters.push_back(std::move(done));
      if (!state_->grace_timer) {
        state_->grace_timer = std::make_shared<asio::steady_timer>(state_->executor, grace);
        // A weak pointer, so that a pending timer does not keep State alive for the whole grace
        // period.
        state_->grace_timer->async_wait([weak = std::weak_ptr<State>(state_)](error_code ec) {
          // Set when Unregister cancelled the timer because all connections left in time.
          if (ec) return;
          if (auto state = weak.lock()) state->CloseAll();
        });
      }
    }
  }
  for (auto& conn : conns) {
    asio::post(conn->stream.get_executor(), [conn] {
      // Closing an idle socket ends its pending read and with it the coroutine. A busy connection
      // only gets the flag, so its current request is still answered.
      if (conn->idle) {
        error_code ec;
        conn->stream.socket().close(ec);
      } else {
        conn->closing = true;
      }
    });
  }
}

size_t Server::NumConnections() const {
  absl::MutexLock lock(&state_->mu);
  return state_->conns.size();
}

// Accepts until the server is closed or the listener fails for good, then closes the listener and
// reports the reason through done, on the listener's strand.
asio::awaitable<void> Server::State::AcceptLoop(std::shared_ptr<State> self, std::shared_ptr<TCPListener> listener,
                                                std::function<void(Error)> done) {
  auto pause = std::chrono::milliseconds(0);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Error end;
  while (true) {
    // A new strand for each socket lets connections run in parallel while the work of any one of
    // them stays in sequence.
    auto accepted = co_await listener->Accept(asio::make_strand(executor));
    if (!accepted) {
      const Error& err = accepted.error();
      bool was_closed;
      {
        absl::MutexLock lock(&mu);
        // Looked at before the error is classified: a failure after the server was closed is
        // reported as ErrServerClosed, whatever the listener returned.
        was_closed = closed;
      }
      if (was_closed) {
        end = ErrServerClosed();
        break;
      }
      switch (ClassifyAcceptError(err)) {
        case AcceptErrorKind::kConnection:
          options.logger.Warn("http: accepted connection dropped", {log::Err(err)});
          continue;
        case AcceptErrorKind::kTemporary: {
          // Doubles from 5 ms up to a second: 5, 10, 20 and so on to 640, then 1000. A successful
          // accept sets it back to zero, so the next failure starts at 5 again.
          pause = pause.count() ? std::min(pause * 2, std::chrono::milliseconds(1000)) : std::chrono::milliseconds(5);
          options.logger.Error("http: accept error; retrying", {log::Err(err), log::Duration("retryIn", pause)});
          timer.expires_after(pause);
          error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        case AcceptErrorKind::kClosed:
        case AcceptErrorKind::kFatal: end = err; break;
      }
      // The break in the switch leaves only the switch; this one leaves the loop. The retry cases
      // never get here because they continue.
      break;
    }
    pause = std::chrono::milliseconds(0);
    error_code nodelay_ec;
    // Small answers go out at once rather than waiting for the client's acknowledgement.
    accepted->set_option(tcp::no_delay(true), nodelay_ec);
    auto conn = std::make_shared<Conn>(std::move(*accepted));
    // Refused when a shutdown began after the accept; the socket was never served, so it can be
    // closed here directly.
    if (!Register(conn)) {
      error_code ec;
      conn->stream.socket().close(ec);
      continue;
    }
    auto conn_executor = conn->stream.get_executor();
    asio::co_spawn(conn_executor, ServeConn(self, conn), asio::detached);
  }
  listener->Close();
  if (done) done(end);
}

// Answers a request that could not be parsed, so there is no Request to build a normal response
// from. The status text serves as both status line and body.
asio::awaitable<void> Server::State::WriteProtocolError(Conn& conn, int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      text, text.size(), text);
  error_code ec;
  conn.stream.expires_after(options.WriteTimeoutOrDefault());
  co_await asio::async_write(conn.stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  // Let the client read the answer before it sees the close: stop sending, drain a little of what it still sends.
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Set once for the whole loop, so a client that keeps sending holds the connection for half a
  // second at most, or until about 1 MiB is read. Closing with input unread could make TCP reset
  // the connection and lose the answer.
  conn.stream.expires_after(std::chrono::milliseconds(500));
  std::array<char, 16384> sink;
  size_t drained = 0;
  while (drained < (1 << 20)) {
    size_t n = co_await conn.stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
}

// Returns whether the connection is still usable. Once a streamed header is out the status can't
// change, so a later failure returns false and the caller closes, which shows the client that the
// body is cut short.
asio::awaitable<bool> Server::State::WriteResponse(Conn& conn, const Request& req, Response& resp, bool keep_alive) {
  int status = resp.status();
  if (status < 100 || status > 999) status = 500;
  bool head = req.method == "HEAD";
  bool no_body = head || status == 204 || status == 304 || (status >= 100 && status < 200);
  auto& stream = conn.stream;
  error_code ec;
  // Each co_await through this token overwrites ec, so ec must be tested before the next one.
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  auto fill = [&](auto& message) {
    message.version(req.version);
    message.result(static_cast<unsigned>(status));
    message.reason(StatusText(status));
    for (const auto& [name, value] : resp.headers().fields()) {
      if (IsFramingHeader(name) || !SafeFieldText(name) || !SafeFieldText(value) || name.empty()) continue;
      // insert, not set, so repeated fields such as several Set-Cookie headers all go out.
      message.insert(name, value);
    }
    // Needs the version set above: HTTP/1.1 has to say "close", HTTP/1.0 has to say "keep-alive".
    message.keep_alive(keep_alive);
  };

  if (!resp.body_stream()) {
    bhttp::response<bhttp::string_body> message;
    fill(message);
    // A HEAD answer carries the length of the body it leaves out. The length is taken before the
    // next line moves the body away.
    if (!no_body || head) message.content_length(resp.body().size());
    if (!no_body) message.body() = std::move(resp.body());
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    stream.expires_after(options.WriteTimeoutOrDefault());
    if (no_body) {
      co_await bhttp::async_write_header(stream, serializer, token);
    } else {
      co_await bhttp::async_write(stream, serializer, token);
    }
    co_return !ec;
  }

  // A streamed body: chunked, or raw when the handler gave its length; HTTP/1.0 reads to the close.
  std::optional<uint64_t> declared;
  if (auto cl = resp.headers().Get("Content-Length"); !cl.empty()) {
    uint64_t v = 0;
    auto [end, err] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole value must be a number: "100" declares 100 bytes, while "100x" counts as no length
    // at all.
    if (err == std::errc() && end == cl.data() + cl.size()) declared = v;
  }
  bhttp::response<bhttp::empty_body> message;
  fill(message);
  bool chunked = false;
  if (declared) {
    message.content_length(*declared);
  } else if (req.version >= 11 && !no_body) {
    message.chunked(true);
    chunked = true;
  } else if (!no_body) {
    // Without chunks or a length, only the close marks the end of the body.
    message.keep_alive(false);
  }
  bhttp::response_serializer<bhttp::empty_body> serializer(message);
  stream.expires_after(options.WriteTimeoutOrDefault());
  co_await bhttp::async_write_header(stream, serializer, token);
  if (ec) co_return false;
  // The stream is never called when no body may follow.
  if (no_body) co_return true;

  uint64_t sent = 0;
  std::string chunk;
  bool more = true;
  while (more) {
    chunk.clear();
    auto next = resp.body_stream()(chunk);
    if (!next) {
      options.logger.Warn("http: streamed response body failed", {log::Err(next.error())});
      co_return false;
    }
    more = *next;
    // A chunk of size zero marks the end of a chunked body, so an empty piece must not be written
    // while more is to come.
    if (chunk.empty()) continue;
    // With 100 declared and 90 sent, a piece of 20 is refused before any of it is written; the
    // client would take the surplus for the start of the next response.
    if (declared && sent + chunk.size() > *declared) co_return false;
    sent += chunk.size();
    // Renewed for each piece, so a long stream is limited by its slowest write, not by its total
    // time.
    stream.expires_after(options.WriteTimeoutOrDefault());
    if (chunked) {
      co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(chunk)), token);
    } else {
      co_await asio::async_write(stream, asio::buffer(chunk), token);
    }
    if (ec) co_return false;
  }
  // A short body leaves the client waiting for the rest, so the connection can't be reused.
  if (declared && sent != *declared) co_return false;
  if (chunked) {
    stream.expires_after(options.WriteTimeoutOrDefault());
    co_await asio::async_write(stream, bhttp::make_chunk_last(), token);
    if (ec) co_return false;
  }
  // Read from the message, as it may have been turned off above for HTTP/1.0.
  co_return message.keep_alive();
}

// Serves one connection from its first byte to its close. The handler runs inside this coroutine
// and holds the strand, so flags and closes posted meanwhile take effect only after it returns.
asio::awaitable<void> Server::State::ServeConn(std::shared_ptr<State> self, std::shared_ptr<Conn> conn) {
  auto& stream = conn->stream;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  auto ctx = std::make_shared<ConnContext>();
  ctx->remote = stream.socket().remote_endpoint(ec);
  // Runs once for each connection, before the context becomes const and is shared by all its
  // requests.
  if (options.conn_context) options.conn_context(*ctx, stream.socket());
  std::shared_ptr<const ConnContext> conn_ctx = ctx;

  beast::flat_buffer buffer;
  while (!conn->closing) {
    // Bytes left over from the previous read may already hold the next request, and waiting for
    // more would stall it. Reading the first bytes separately also lets the idle timeout differ
    // from the read timeout.
    if (buffer.size() == 0) {
      conn->idle = true;
      stream.expires_after(options.IdleTimeoutOrDefault());
      size_t n = co_await stream.async_read_some(buffer.prepare(4096), token);
      conn->idle = false;
      if (ec) break;
      buffer.commit(n);
    }

    bhttp::request_parser<bhttp::string_body> parser;
    // The parser takes 32 bits, so a larger limit is capped; a plain cast would turn 4294967296
    // into 0.
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.MaxHeaderBytesOrDefault(), UINT32_MAX)));
    parser.body_limit(options.MaxRequestBodyBytesOrDefault());
    // One deadline for header and body together.
    stream.expires_after(options.ReadTimeoutOrDefault());
    co_await bhttp::async_read_header(stream, buffer, parser, token);
    if (!ec && !parser.is_done()) {
      const auto& header = parser.get();
      // Such a client holds its body back until it gets this interim answer.
      if (header.version() >= 11 && EqualFold(header[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), token);
      }
      if (!ec) co_await bhttp::async_read(stream, buffer, parser, token);
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await WriteProtocolError(*conn, 431);
      } else if (ec == bhttp::error::body_limit) {
        co_await WriteProtocolError(*conn, 413);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        // Only malformed HTTP gets a 400. Timeouts, socket errors and a client that closed, even
        // in mid-message, end the connection without an answer.
        co_await WriteProtocolError(*conn, 400);
      }
      break;
    }

    auto message = parser.release();
    Request req;
    req.method = std::string(message.method_string());
    req.version = static_cast<int>(message.version());
    req.conn = conn_ctx;
    for (const auto& field : message) req.headers.Add(field.name_string(), field.value());
    bool keep_alive = message.keep_alive();
    Response resp;
    if (auto target = req.SetTarget(message.target()); !target) {
      PlainTextError(resp, "400 Bad Request", 400);
      keep_alive = false;
    } else {
      req.body = std::move(message.body());
      // An exception that left the coroutine would skip Unregister at the end and keep the
      // connection counted. The catch blocks only prepare the answer, since co_await is not
      // allowed inside them.
      try {
        options.handler(req, resp);
      } catch (const std::exception& e) {
        options.logger.Error("http: panic serving",
                             {log::String("remoteAddr", EndpointString(ctx->remote)), log::String("error", e.what())});
        resp.Reset();
        PlainTextError(resp, "Internal Server Error", 500);
        keep_alive = false;
      } catch (...) {
        options.logger.Error("http: panic serving", {log::String("remoteAddr", EndpointString(ctx->remote)),
                                                     log::String("error", "unknown exception")});
        resp.Reset();
        PlainTextError(resp, "Internal Server Error", 500);
        keep_alive = false;
      }
    }
    // The handler's own Connection header is not sent, but "close" is honoured here and
    // WriteResponse writes the matching header.
    if (EqualFold(resp.headers().Get("Connection"), "close")) keep_alive = false;
    if (conn->closing || shutting_down.load()) keep_alive = false;
    bool ok = co_await WriteResponse(*conn, req, resp, keep_alive);
    if (!ok || !keep_alive) break;
  }

  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
  // Comes after the close, so when Shutdown reports that it is done, this socket is already
  // closed.
  Unregister(conn);
}

}  // namespace quorv::http
