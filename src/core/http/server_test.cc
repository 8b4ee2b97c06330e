/*
 * Exercises the server over real loopback sockets: a TestServer runs it on background threads
 * while the test thread talks to it through blocking TestClients. Requests are mostly written as
 * raw bytes, so that framing, versions and malformed input are under the test's control. The
 * echoing handler shows what the server parsed, and the closing tests also look at the connection
 * count and the error with which serving ended. State that changes on the server's threads is
 * polled with Eventually or awaited through a promise.
 */
#include "core/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/testutil/eventually.h"
#include "core/http/testing/test_server.h"

namespace quorv::http {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using testing::TestServer;
using testutil::Eventually;

// Answers "<method> <path> <body size>".
void EchoHandler(Request& request, Response& response) {
  response.Write(request.method + " " + request.path + " " + std::to_string(request.body.size()));
}

TEST(Server, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  TestServer server(EchoHandler);
  TestClient client(server.port());
  // All four requests go out in one write, before any answer is read. They cover no body, a
  // declared length, a chunked body and an absolute-form target.
  client.Send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET http://x/d%20e?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The sizes count decoded bytes, so the chunked body is 3 without its framing. In the last path
  // %20 has become a space, and scheme, host and query are gone.
  for (std::string want : {"GET /a 0", "POST /b 5", "POST /c 3", "GET /d e 0"}) {
    auto res = client.Read();
    ASSERT_TRUE(res) << want;
    EXPECT_EQ(res->body(), want);
    EXPECT_TRUE(res->keep_alive());
  }
  EXPECT_EQ(server.server().NumConnections(), 1u);
}

TEST(Server, ClosesWhenTheClientAsksOrSpeaksHTTP10) {
  TestServer server(EchoHandler);
  for (std::string request : {"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET /x HTTP/1.0\r\n\r\n"}) {
    TestClient client(server.port());
    client.Send(request);
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "GET /x 0");
    EXPECT_FALSE(res->keep_alive());
    // The keep_alive flag only shows what the answer announces; this shows that the connection
    // really ends.
    EXPECT_TRUE(client.Closed());
  }
  // HTTP/1.0 with keep-alive asked for stays open.
  TestClient client(server.port());
  client.Send("GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto res = client.Read();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->keep_alive());
  // A second exchange on the same socket proves that it was left open.
  client.Send("GET /z HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(client.Read());
}

TEST(Server, RefusesOversizedBodiesAndHeadersAndBadRequests) {
  ServerOptions options;
  // Both limits are set well below the inputs used here: 2000 body bytes against 1024, and a
  // 4096-byte field against 2048.
  options.max_request_body_bytes = 1024;
  options.max_header_bytes = 2048;
  TestServer server(EchoHandler, options);
  struct Case {
    std::string name, request;
    int status;
  };
  const std::string big(2000, 'x');
  // 7d0 is hexadecimal for 2000, the size of big, so the chunked request is well formed and only
  // its size can get it refused.
  for (const auto& c : std::vector<Case>{
           {"declared length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + big, 413},
           {"chunked",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + big + "\r\n0\r\n\r\n", 413},
           {"header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n", 431},
           {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
           {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
       }) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, since every refusal ends with the server closing it.
    TestClient client(server.port());
    client.Send(c.request);
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(client.Closed());
  }
  // At the limit is fine.
  TestClient client(server.port());
  // Exactly 1024 bytes, equal to the configured maximum, so the limit is inclusive.
  auto res = client.Do("POST", "/ok", std::string(1024, 'y'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "POST /ok 1024");
}

TEST(Server, AnswersExpectContinueBeforeTheBody) {
  TestServer server(EchoHandler);
  TestClient client(server.port());
  client.Send("PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The body is held back until the interim answer arrives. Reading it as a raw block takes it out
  // of the client's buffer, so the Read below parses the final response.
  EXPECT_EQ(client.ReadHeaderBlock(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("data");
  auto res = client.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "PUT /up 4");
}

TEST(Server, HeadGetsTheLengthButNoBody) {
  TestServer server([](Request&, Response& r) { r.Write("twelve bytes"); });
  TestClient client(server.port());
  auto head = client.Do("HEAD", "/");
  ASSERT_TRUE(head);
  // The length is that of the body a GET would return: "twelve bytes" is 12 characters.
  EXPECT_EQ((*head)["Content-Length"], "12");
  EXPECT_TRUE(head->body().empty());
  // The connection is still in step: the next answer is whole.
  auto get = client.Do("GET", "/");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body(), "twelve bytes");
}

TEST(Server, StreamsABodyChunkedOrWithItsDeclaredLength) {
  auto streamer = [](Request& request, Response& response) {
    // The counter is shared with the stream callback so that it lives as long as the callback
    // does, not just until the handler returns. Each request gets a new one.
    auto n = std::make_shared<int>(0);
    if (request.path == "/sized") response.headers().Set("Content-Length", "9");
    response.SetBodyStream([n](std::string& chunk) -> Result<bool> {
      // Each call yields three bytes. The third returns false, which ends the stream, yet its
      // chunk is still sent: ab1, ab2 and ab3 make the 9 bytes declared for /sized.
      chunk = "ab" + std::to_string(++*n);
      return *n < 3;
    });
  };
  TestServer server(streamer);
  TestClient client(server.port());
  auto chunked = client.Do("GET", "/chunked");
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->chunked());
  EXPECT_EQ(chunked->body(), "ab1ab2ab3");
  auto sized = client.Do("GET", "/sized");
  ASSERT_TRUE(sized);
  EXPECT_EQ((*sized)["Content-Length"], "9");
  EXPECT_EQ(sized->body(), "ab1ab2ab3");
  EXPECT_TRUE(sized->keep_alive());

  TestClient old(server.port());
  // HTTP/1.0 has no chunked coding, so with no declared length the end of the body can only be
  // shown by closing the connection.
  old.Send("GET /chunked HTTP/1.0\r\n\r\n");
  auto res = old.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "ab1ab2ab3");
  EXPECT_TRUE(old.Closed());
}

TEST(Server, AHandlerExceptionAnswers500AndTheServerGoesOn) {
  TestServer server([](Request& request, Response& response) {
    if (request.path == "/throw") throw std::runtime_error("boom");
    response.Write("fine");
  });
  {
    TestClient client(server.port());
    auto res = client.Do("GET", "/throw");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 500);
    EXPECT_TRUE(client.Closed());
  }
  // The failed request cost only its own connection; a new one is served as usual.
  TestClient client(server.port());
  auto res = client.Do("GET", "/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "fine");
}

TEST(Server, ShutdownClosesIdleConnectionsAndLetsActiveOnesFinish) {
  std::promise<void> entered, release;
  // The handler waits on a shared future because its lambda may be called more than once, though
  // only /slow touches the promises: a second set_value on entered would throw.
  auto release_future = release.get_future().share();
  TestServer server([&](Request& request, Response& response) {
    if (request.path == "/slow") {
      entered.set_value();
      release_future.wait();
    }
    response.Write("done");
  });
  TestClient idle(server.port());
  // One complete exchange leaves this connection open and waiting for its next request, which is
  // what makes it idle.
  ASSERT_TRUE(idle.Do("GET", "/"));
  TestClient active(server.port());
  active.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait Shutdown could run before the slow request reached its handler, and the
  // connection would not count as active.
  entered.get_future().wait();

  std::promise<void> finished;
  server.server().Shutdown(60s, [&] { finished.set_value(); });
  // These checks run while the slow handler is still blocked: idle connections and accepting end
  // without waiting for active ones.
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(Eventually([&] { return server.serve_result().has_value(); }));
  EXPECT_TRUE(IsServerClosed(*server.serve_result()));
  // New connections are refused once the listener is closed.
  EXPECT_THROW(TestClient(server.port()), boost::system::system_error);

  // Only now can the active request finish. Its answer arrives whole but announces the close, and
  // done follows once that connection is gone.
  release.set_value();
  auto res = active.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "done");
  EXPECT_FALSE(res->keep_alive());
  EXPECT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(server.server().NumConnections(), 0u);
}

TEST(Server, ShutdownGraceClosesWhatIsLeft) {
  TestServer server(EchoHandler);
  TestClient client(server.port());
  // Ten bytes are declared and three sent, so the server stays in the middle of reading the body
  // and this connection cannot finish by itself.
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhal");  // never finished
  // Connecting succeeds before the server has accepted, so the test waits until the connection is
  // counted; otherwise Shutdown might find nothing to close.
  ASSERT_TRUE(Eventually([&] { return server.server().NumConnections() == 1; }));
  std::promise<void> finished;
  server.server().Shutdown(20ms, [&] { finished.set_value(); });
  // The 60 s only bounds a failing test; the 20 ms grace is what should end the wait.
  EXPECT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(client.Closed());
}

TEST(Server, CloseEndsServingAsAnOrderlyClose) {
  TestServer server(EchoHandler);
  TestClient client(server.port());
  ASSERT_TRUE(client.Do("GET", "/"));
  server.server().Close();
  EXPECT_TRUE(client.Closed());
  // The result is stored by a callback on a server thread, so it may appear a little after Close
  // returns.
  ASSERT_TRUE(Eventually([&] { return server.serve_result().has_value(); }));
  EXPECT_TRUE(IsServerClosed(*server.serve_result()));
}

TEST(Server, AConnectionWhoseKeepAliveFailsIsDroppedAndAcceptingGoesOn) {
  // The listener must not be accepting yet, or a connection could get past before the hook is
  // installed.
  TestServer server(EchoHandler, {}, /*start=*/false);
  std::atomic<int> calls{0};
  server.listener()->SetConfigureForTesting([&](boost::asio::ip::tcp::socket&) -> Result<void> {
    // The old value of the counter is compared, so only the first accepted connection fails and
    // the second is set up normally.
    if (calls++ == 0) return Fail(errors::Plain("set keep-alive: invalid argument"));
    return {};
  });
  server.Start();
  // The kernel completes the connect before the server accepts, so the failed setup shows as a
  // closed connection and not as a connect error.
  TestClient first(server.port());
  EXPECT_TRUE(first.Closed());
  TestClient second(server.port());
  auto res = second.Do("GET", "/after");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /after 0");
  // No result means that accepting has not ended, despite the failure.
  EXPECT_FALSE(server.serve_result().has_value());
}

TEST(Server, ConnectionHookFillsEveryRequestsContext) {
  ServerOptions options;
  options.conn_context = [](ConnContext& ctx, const boost::asio::ip::tcp::socket& socket) {
    ctx.local_addr = socket.local_endpoint().address();
  };
  TestServer server(
      [](Request& request, Response& response) {
        // The local address comes from the hook, while the remote endpoint is not set by it. The
        // fallbacks "none" and 0 make a missing value visible in the body.
        response.Write(request.conn && request.conn->local_addr ? request.conn->local_addr->to_string() : "none");
        response.Write(" " + std::to_string(request.conn ? request.conn->remote.port() : 0));
      },
      options);
  TestClient client(server.port());
  auto res = client.Do("GET", "/");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body().starts_with("127.0.0.1 ")) << res->body();
  // A connected client has a nonzero port, so a 0 here would mean that the remote endpoint was not
  // filled in.
  EXPECT_NE(res->body(), "127.0.0.1 0");
}

TEST(ServerOptions, RequiresAHandler) {
  boost::asio::io_context io;
  // The missing handler is reported by New itself, so the io_context never has to run.
  auto server = Server::New(io.get_executor(), {});
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().Message().find("handler"), std::string::npos);
}

}  // namespace
}  // namespace quorv::http
