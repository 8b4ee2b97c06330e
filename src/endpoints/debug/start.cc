/*
 * Assembles the debug pages from the configuration and the server context and wraps them in a
 * component that can be stopped. When an address is configured, the listener is opened first, then
 * the pages are started on a router of their own, and the HTTP server begins serving last;
 * otherwise the pages go on the context's router and no server is made. An early return on failure
 * releases what was built up to then.
 */
#include "endpoints/debug/start.h"

#include "core/handlers/local_addr.h"
#include "core/http/listener.h"
#include "core/http/serve_mux.h"
#include "core/http/server.h"
#include "endpoints/debug/debug_server.h"
#include "lines/handler.h"

namespace quorv::endpoints::debug {
namespace {

constexpr std::chrono::seconds kListenerKeepAlive{10};

class DebugPages final : public component::Component {
 public:
  std::string_view Name() const override { return "debug pages"; }
  // The destructor calls this again after an explicit stop. The server is reset and skipped the
  // second time, but the pages are not, so DebugServer::Stop has to accept a repeated call.
  Error Stop() override {
    if (pages) pages->Stop();
    if (server) {
      logger.Info("stopping debug server");
      server->Close();
      server.reset();
    }
    return {};
  }

  ~DebugPages() override { (void)Stop(); }

  log::Logger logger;
  std::shared_ptr<DebugServer> pages;
  // Their own listener's parts, when they have one; the server goes first.
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::ServeMux> mux;
  std::unique_ptr<http::Server> server;
};

}  // namespace

Result<component::ComponentPtr> StartDebugPages(const config::Configuration& cfg, component::ServerContext& ctx,
                                                const std::string& raw_cfg,
                                                const std::vector<std::shared_ptr<lines::GraphiteHandler>>& handlers) {
  // Success with a null component, so the caller has to tell "disabled" from a started component.
  if (cfg.debug.disabled) return component::ComponentPtr();
  auto out = std::make_unique<DebugPages>();
  out->logger = ctx.logger;
  http::Router* router = ctx.router;
  const std::string& address = cfg.debug.listen_address;
  std::unique_ptr<http::TCPListener> listener;
  if (!address.empty()) {
    auto l = http::NewTCPListener(ctx.executor, address, kListenerKeepAlive);
    if (!l) return Fail(errors::WithMessagef(l.error(), "could not start debug HTTP listener: {}", address));
    listener = std::move(*l);
    out->router = std::make_unique<http::Router>();
    out->mux = std::make_unique<http::ServeMux>();
    // The pattern "/" passes every path on to the pages' own router.
    if (auto ok = out->mux->Handle("/", out->router->AsHandler()); !ok) return Fail(ok.error());
    router = out->router.get();
  }

  Options o;
  o.router = router;
  // Without a processor the view itself is null, rather than a view that holds no processor.
  o.k8s_view = ctx.kubernetes_processor ? ProcessorView(ctx.kubernetes_processor) : nullptr;
  o.target_viewers = ctx.target_viewers;
  for (const auto& h : handlers) {
    // The lambda captures the shared pointer by value, which keeps the handler alive for as long
    // as the function is kept.
    if (h) o.graphite_handlers.push_back([h] { return h->GetDebugInfo(); });
  }
  o.raw_cfg = raw_cfg;
  // Passed by address, so cfg has to stay alive while the pages can read it.
  o.config = &cfg;
  o.env = ctx.env;
  o.i_opts = ctx.instrument.extended_options;
  auto pages = StartDebugServer(std::move(o));
  if (!pages) return Fail(errors::WithMessage(pages.error(), "cannot start debug server"));
  // From here on a failure destroys the component, whose destructor stops the pages again.
  out->pages = std::move(*pages);

  if (listener) {
    http::ServerOptions so;
    so.handler = out->mux->AsHandler();
    so.logger = ctx.logger;
    so.conn_context = handlers::ConnContextWithLocalAddr;
    auto server = http::Server::New(ctx.executor, std::move(so));
    if (!server) return Fail(errors::WithMessagef(server.error(), "could not start debug HTTP listener: {}", address));
    out->server = std::move(*server);
    // The address is logged before the listener is moved into Serve.
    ctx.logger.Info("serving debug HTTP", {log::String("listenAddress", listener->AddrString())});
    // A copy for the callback, which can run after this function has returned. Closing the server
    // in Stop is its ordinary end, so that error is not treated as fatal.
    log::Logger logger = ctx.logger;
    out->server->Serve(std::move(listener), [logger](Error err) {
      if (err && !http::IsServerClosed(err)) logger.Fatal("could not serve debug HTTP", {log::Err(err)});
    });
  }
  return component::ComponentPtr(std::move(out));
}

}  // namespace quorv::endpoints::debug
