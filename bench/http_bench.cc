// Costs of the HTTP layer: route lookup, body decoding with pooled decoders, a kept-alive round trip, a GET on the
// client with its body streamed, and the allocations libcurl makes for one transfer.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "base/bytes/testing/deflate.h"
#include "core/handlers/request_body.h"
#include "core/http/client.h"
#include "core/http/curl_alloc.h"
#include "core/http/router.h"
#include "core/http/server.h"

namespace {

using namespace quorv;

void Nothing(http::Request&, http::Response&, const http::Params&) {}

http::Router& BenchRouter() {
  static http::Router* router = [] {
    auto* r = new http::Router();
    for (const char* p : {"/health", "/ready", "/set_log_level", "/metrics", "/metrics-extended", "/remote/write",
                          "/openmetrics/write", "/import/prometheus", "/signalfx/v2/datapoint", "/wavefront/report"}) {
      (void)r->GET(p, Nothing);
    }
    (void)r->PUT("/metrics/job/:job", Nothing);
    (void)r->PUT("/metrics/job/:job/*labels", Nothing);
    return r;
  }();
  return *router;
}

void BM_RouterLookup(benchmark::State& state) {
  static const char* kPaths[] = {"/remote/write", "/metrics/job/node", "/metrics/job/node/instance/a/zone/b"};
  const char* path = kPaths[state.range(0)];
  const char* method = state.range(0) == 0 ? "GET" : "PUT";
  for (auto _ : state) {
    http::Params params;
    benchmark::DoNotOptimize(BenchRouter().Lookup(method, path, &params));
  }
}
BENCHMARK(BM_RouterLookup)->Arg(0)->Arg(1)->Arg(2);

void BM_ReadRequestBodyGzip(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < size_t(state.range(0)); ++i) {
    text += "http_requests_total{code=\"200\",handler=\"/api/v1/query\",instance=\"10.0.0." + std::to_string(i % 250) +
            ":9090\"} " + std::to_string(i * 7) + "\n";
  }
  http::Request request;
  request.body = quorv::bytes::testing::Gzip(text);
  request.headers.Set("Content-Encoding", "gzip");
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!handlers::ReadRequestBody(request, out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadRequestBodyGzip)->Arg(64 << 10)->Arg(1 << 20);

void BM_KeptAliveRoundTrip(benchmark::State& state) {
  namespace asio = boost::asio;
  asio::io_context io;
  http::ServerOptions options;
  options.handler = [](http::Request&, http::Response& r) { r.Write(R"({"status":"ok"})"); };
  auto server = http::Server::New(io.get_executor(), options);
  auto listener = http::NewTCPListener(io.get_executor(), "127.0.0.1:0", std::chrono::seconds(10));
  if (!server || !listener) {
    state.SkipWithError("no server");
    return;
  }
  auto endpoint = (*listener)->Addr();
  (*server)->Serve(std::move(*listener));
  std::thread runner([&] { io.run(); });

  asio::io_context client_io;
  asio::ip::tcp::socket socket(client_io);
  socket.connect(endpoint);
  socket.set_option(asio::ip::tcp::no_delay(true));
  const std::string request = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";
  boost::beast::flat_buffer buffer;
  for (auto _ : state) {
    asio::write(socket, asio::buffer(request));
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(socket, buffer, res);
    benchmark::DoNotOptimize(res.body().data());
  }
  socket.close();
  (*server)->Close();
  io.stop();
  runner.join();
}
BENCHMARK(BM_KeptAliveRoundTrip)->UseRealTime();

// Counts the body it is handed, as a streaming consumer that keeps up would.
class CountingConsumer final : public http::BodyConsumer {
 public:
  bool OnHead(const http::Transfer& t) override { return t.status == 200; }
  size_t OnData(std::string_view data) override {
    bytes += data.size();
    return data.size();
  }
  size_t bytes = 0;
};

// A kept-alive GET of a range(0)-byte body on the core client, the body streamed to a consumer: what a scrape costs
// the client's thread besides the network.
void BM_ClientStreamedGet(benchmark::State& state) {
  namespace asio = boost::asio;
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  asio::io_context io;
  http::ServerOptions options;
  options.handler = [&](http::Request&, http::Response& r) { r.Write(body); };
  auto server = http::Server::New(io.get_executor(), options);
  auto listener = http::NewTCPListener(io.get_executor(), "127.0.0.1:0", std::chrono::seconds(10));
  if (!server || !listener) {
    state.SkipWithError("no server");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string((*listener)->Addr().port()) + "/metrics";
  (*server)->Serve(std::move(*listener));
  std::thread runner([&] { io.run(); });
  {
    http::Client client;
    http::Transfer t;
    CountingConsumer consumer;
    client.Acquire(t, http::Client::NextUserId());
    curl_easy_setopt(t.easy(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.easy(), CURLOPT_HTTPGET, 1L);
    t.consumer = &consumer;
    for (auto _ : state) {
      consumer.bytes = 0;
      t.ResetResponse();
      std::promise<void> done;
      client.Start(&t, [&] { done.set_value(); });
      done.get_future().wait();
      if (t.code != CURLE_OK || consumer.bytes != body.size()) state.SkipWithError("transfer failed");
    }
    client.Release(t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  (*server)->Close();
  io.stop();
  runner.join();
}
BENCHMARK(BM_ClientStreamedGet)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

// The allocations of one kept-alive GET as libcurl makes them on the client's thread (counted with uprobes on a
// scrape of a small target): two dozen small blocks, ten small callocs, a dozen reallocs of growing buffers, the
// connection state and the download buffer. Once with malloc itself, once with the functions libcurl is given.
template <bool kCurlAlloc>
void BM_TransferAllocations(benchmark::State& state) {
  auto* do_malloc = kCurlAlloc ? &http::curl_alloc::Malloc : &std::malloc;
  auto* do_calloc = kCurlAlloc ? &http::curl_alloc::Calloc : &std::calloc;
  auto* do_realloc = kCurlAlloc ? &http::curl_alloc::Realloc : &std::realloc;
  auto* do_free = kCurlAlloc ? &http::curl_alloc::Free : &std::free;
  std::vector<void*> blocks;
  blocks.reserve(64);
  for (auto _ : state) {
    blocks.push_back(do_calloc(1, 1496));
    blocks.push_back(do_malloc(16385));
    for (size_t i = 0; i < 24; ++i) blocks.push_back(do_malloc(16 + (i * 40) % 400));
    for (size_t i = 0; i < 10; ++i) blocks.push_back(do_calloc(1, 24 + i * 8));
    for (size_t i = 0; i < 3; ++i) {
      void* p = nullptr;
      for (size_t size = 64; size <= 1024; size *= 2) p = do_realloc(p, size);
      blocks.push_back(p);
    }
    benchmark::DoNotOptimize(blocks.data());
    for (void* p : blocks) do_free(p);
    blocks.clear();
  }
}
BENCHMARK(BM_TransferAllocations<false>)->Name("BM_TransferAllocations/malloc");
BENCHMARK(BM_TransferAllocations<true>)->Name("BM_TransferAllocations/curl_alloc");

}  // namespace
