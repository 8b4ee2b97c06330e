/*
 * Exercises the loopback rule and the profiling pages, mostly by handing hand-built requests
 * straight to a ServeMux without a socket. RequestOn plants the local address that a connection
 * would carry, so a test picks its side of the gate by the address it passes. The last test goes
 * through a real server instead, where the address reaches the request through the conn_context
 * hook.
 */
#include "core/handlers/profiling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/handlers/local_addr.h"
#include "core/http/testing/test_server.h"

namespace quorv::handlers {
namespace {

// A nullopt local leaves r.conn unset, which stands for "address unknown" and is a different case
// from a known address that is not loopback. make_address throws on text that is not a numeric
// address, so host names cannot be passed.
http::Request RequestOn(std::optional<std::string> local, std::string target, std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  EXPECT_TRUE(r.SetTarget(target));
  if (local) {
    auto ctx = std::make_shared<http::ConnContext>();
    ctx->local_addr = boost::asio::ip::make_address(*local);
    r.conn = ctx;
  }
  return r;
}

TEST(LocalAddr, LoopbackRule) {
  struct Case {
    std::optional<std::string> local;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.10.20.30", true},
                                         {"::1", true},
                                         {"::ffff:127.0.0.1", true},
                                         {"10.0.0.5", false},
                                         {"128.0.0.1", false},
                                         {"::ffff:10.0.0.5", false},
                                         {"2001:db8::1", false},
                                         {"::", false},
                                         {std::nullopt, false}}) {
    SCOPED_TRACE(c.local.value_or("none"));
    auto request = RequestOn(c.local, "/");
    EXPECT_EQ(ArrivedOnLoopback(request), c.loopback);
    // A known address is reported whether or not it is loopback; only the request without a
    // connection context has none.
    EXPECT_EQ(LocalAddr(request).has_value(), c.local.has_value());
  }
}

TEST(ProfilingHandlers, AnswerOnlyLoopbackUnlessExposed) {
  http::ServeMux closed_mux, open_mux;
  ProfilingHandlers closed(false, {"collector", "-f", "config file.yaml"});
  ProfilingHandlers open(true, {"collector"});
  ASSERT_TRUE(closed.Register(closed_mux));
  ASSERT_TRUE(open.Register(open_mux));
  // The profile and heap pages are in the list although they only ever answer 501: a refused
  // request must get 403 there too, which shows that the gate runs before the page.
  for (std::string page :
       {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/symbol", "/debug/pprof/profile", "/debug/pprof/heap"}) {
    SCOPED_TRACE(page);
    for (std::optional<std::string> local :
         {std::optional<std::string>("10.1.2.3"), std::optional<std::string>("::ffff:192.168.0.1"),
          std::optional<std::string>()}) {
      auto request = RequestOn(local, page);
      http::Response refused;
      closed_mux.ServeHTTP(request, refused);
      EXPECT_EQ(refused.status(), 403);
      EXPECT_EQ(refused.body(), std::string(kLoopbackOnlyMessage) + "\n");
      http::Response served;
      open_mux.ServeHTTP(request, served);
      // Compared with 403 rather than 200, because profile and heap answer 501 once the gate lets
      // them through.
      EXPECT_NE(served.status(), 403);
    }
    auto loopback = RequestOn("127.0.0.1", page);
    http::Response served;
    closed_mux.ServeHTTP(loopback, served);
    EXPECT_NE(served.status(), 403);
  }
}

TEST(ProfilingHandlers, Pages) {
  http::ServeMux mux;
  ProfilingHandlers pages(false, {"collector", "-f", "config file.yaml"});
  ASSERT_TRUE(pages.Register(mux));
  // The address is fixed to loopback, so the gate passes and the statuses below come from the
  // pages or the mux.
  auto serve = [&](std::string target, std::string method = "GET", std::string body = {}) {
    auto request = RequestOn("127.0.0.1", target, method);
    request.body = body;
    http::Response response;
    mux.ServeHTTP(request, response);
    return response;
  };
  auto cmdline = serve("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status(), 200);
  // The explicit length keeps the NUL bytes, where a plain literal would end at the first one: 9 +
  // 1 + 2 + 1 + 16 = 29. There is no NUL after the last argument, and the space inside it stays as
  // it is.
  EXPECT_EQ(cmdline.body(), std::string("collector\0-f\0config file.yaml", 29));
  EXPECT_EQ(cmdline.headers().Get("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_EQ(serve("/debug/pprof/symbol").body(), "num_symbols: 1\n");
  // A function of the C library, found through the dynamic symbol table; an unknown address and junk are skipped.
  auto address = reinterpret_cast<uintptr_t>(&::getpid);
  auto symbol = serve("/debug/pprof/symbol", "POST", fmt::format("{:#x}+0x1+nonsense", address));
  EXPECT_EQ(symbol.status(), 200);
  EXPECT_TRUE(symbol.body().starts_with(fmt::format("{:#x} ", address))) << symbol.body();
  // A substring is enough, since a C library may export one address under several names, such as
  // __getpid.
  EXPECT_NE(symbol.body().find("getpid"), std::string::npos) << symbol.body();
  // Three entries were sent and one line came back, so the skipped ones leave no blank line
  // either.
  EXPECT_EQ(std::count(symbol.body().begin(), symbol.body().end(), '\n'), 1);

  for (std::string name : {"profile", "trace", "heap", "goroutine", "allocs"}) {
    auto r = serve("/debug/pprof/" + name);
    EXPECT_EQ(r.status(), 501) << name;
    EXPECT_EQ(r.body(), "profile " + name + " is not available in this build\n");
  }
  // A name outside the known profiles is 404, not the 501 of a known but uncollected one.
  EXPECT_EQ(serve("/debug/pprof/nonesuch").status(), 404);
  auto index = serve("/debug/pprof/");
  EXPECT_EQ(index.status(), 200);
  EXPECT_NE(index.body().find("cmdline"), std::string::npos);
  auto bare = serve("/debug/pprof");
  EXPECT_EQ(bare.status(), 301);
  EXPECT_EQ(bare.headers().Get("Location"), "/debug/pprof/");
}

TEST(ProfilingHandlers, OverARealServerWithTheConnectionHook) {
  http::ServeMux mux;
  ProfilingHandlers pages(false);
  ASSERT_TRUE(pages.Register(mux));
  http::ServerOptions options;
  options.conn_context = ConnContextWithLocalAddr;
  http::testing::TestServer with_hook(mux.AsHandler(), options);
  http::testing::TestClient client(with_hook.port());
  auto res = client.Do("GET", "/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_FALSE(res->body().empty());  // this test binary's own arguments

  // Without the hook no local address is known, so the pages stay shut.
  http::testing::TestServer without_hook(mux.AsHandler());
  http::testing::TestClient other(without_hook.port());
  auto refused = other.Do("GET", "/debug/pprof/cmdline");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 403);
}

}  // namespace
}  // namespace quorv::handlers
