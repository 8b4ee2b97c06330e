/*
 * Runs an HTTP server on its own event loop and threads, and decodes request bodies within a size
 * limit. Start configures the server, binds the listener and only then launches the threads, so a
 * failed start has none to join. Stop goes the other way: it drains the server while the loop
 * still runs, then stops the loop and joins.
 */
#include "traces/receivers/http_serving.h"

#include <boost/asio/executor_work_guard.hpp>
#include <future>

#include "core/handlers/request_body.h"
#include "core/http/listener.h"
#include "core/os/thread_name.h"

namespace quorv::traces::receivers {

namespace asio = boost::asio;

Result<std::unique_ptr<HTTPServing>> HTTPServing::Start(const HTTPServerSettings& settings, http::Handler handler,
                                                        log::Logger logger, Host* host, std::string_view thread_name) {
  if (settings.transport != "tcp" && !settings.transport.empty()) {
    return Fail(errors::Errorf("unsupported transport \"{}\"", settings.transport));
  }
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<HTTPServing> s(new HTTPServing());
  const uint64_t limit = settings.max_request_body_size ? settings.max_request_body_size : kDefaultMaxRequestBodySize;
  http::ServerOptions opts;
  opts.handler = std::move(handler);
  opts.logger = logger;
  opts.max_request_body_bytes = limit;
  // The read time-out covers the header and the body; the header's own is the tighter when both are set.
  auto read = settings.read_timeout;
  // Zero means unset here: read 0 with header 60 s gives 60 s, while read 10 s with header 60 s
  // stays 10 s.
  if (settings.read_header_timeout.count() != 0 && (read.count() == 0 || settings.read_header_timeout < read)) {
    read = settings.read_header_timeout;
  }
  opts.read_timeout = read;
  opts.write_timeout = settings.write_timeout;
  if (settings.idle_timeout) opts.idle_timeout = *settings.idle_timeout;
  auto server = http::Server::New(s->io_.get_executor(), std::move(opts));
  if (!server) return Fail(server.error());
  auto listener = http::NewTCPListener(s->io_.get_executor(), settings.endpoint, std::chrono::seconds(15));
  if (!listener) return Fail(errors::WithMessagef(listener.error(), "listen tcp {}", settings.endpoint));
  // Taken before the listener is moved into Serve.
  s->address_ = (*listener)->AddrString();
  s->server_ = std::move(*server);
  // An ordinary shutdown is not reported. The callback keeps the raw host pointer, so a non-null
  // host must outlive the serving.
  s->server_->Serve(std::move(*listener), [host, logger](Error err) {
    if (!err || http::IsServerClosed(err)) return;
    logger.Error("receiver stopped serving", {log::Err(err)});
    if (host) host->ReportFatalError(err);
  });
  const std::string name(thread_name);
  for (int i = 0; i < kThreads; ++i) {
    s->threads_.emplace_back([io = &s->io_, name, i] {
      os::SetThreadName(name + "-" + std::to_string(i));
      // The guard keeps run() from returning while no work is pending, so the thread lasts until
      // Stop calls io_.stop().
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
  return s;
}

HTTPServing::~HTTPServing() { Stop(); }

// Must not be called from one of threads_, since a thread can't join itself.
void HTTPServing::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (server_) {
    std::promise<void> done;
    auto fut = done.get_future();
    server_->Shutdown(kShutdownGrace, [&done] { done.set_value(); });
    // The callback refers to done on this stack, so the wait must end before this block does. The
    // loop threads are still running at this point to carry the shutdown through.
    fut.wait();
    server_.reset();
  }
  // Needed before the joins, because the work guards would otherwise keep each run() going.
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

const Error& ErrBodyTooLarge() {
  static const Error e = errors::Plain("request body too large");
  return e;
}

Result<std::string_view> DecodedBody(std::string_view encoding, std::string_view body, uint64_t limit,
                                     std::string& inflated) {
  if (!encoding.empty() && encoding != "gzip" && encoding != "deflate" && encoding != "identity") {
    return Fail(errors::Errorf("unsupported Content-Encoding \"{}\"", encoding));
  }
  if (encoding.empty() || encoding == "identity") {
    // A body of exactly limit bytes passes.
    if (body.size() > limit) return Fail(ErrBodyTooLarge());
    return body;
  }
  inflated.clear();
  auto r = handlers::DecodeBody(encoding, body, inflated, limit);
  if (!r) {
    // The over-limit case is told apart by its message text, so this check depends on the wording
    // DecodeBody uses.
    if (r.error().Message().find("exceeds the limit") != std::string::npos) return Fail(ErrBodyTooLarge());
    return Fail(r.error());
  }
  // The view stays valid only while the caller keeps inflated alive and unchanged.
  return std::string_view(inflated);
}

}  // namespace quorv::traces::receivers
