// Throughput of the line-protocol socket servers into a sink that only counts: datagrams per second through one UDP
// socket (reader, double buffer and processing thread), and line bytes per second through one TCP connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "lines/network/tcp_server.h"
#include "lines/network/udp_server.h"

namespace {

namespace asio = boost::asio;
using quorv::lines::network::GraphiteServer;
using quorv::lines::network::UDPServer;

// Written by the server's side and polled by the benchmark thread. Relaxed order is enough because
// only the totals are compared and no other data is read on the strength of them.
class CountingSink final : public quorv::metric::Processor {
 public:
  void SendBatch(std::span<const quorv::metric::Payload> batch) override {
    size_t bytes = 0;
    // Summed locally first, so a batch costs two atomic additions however many payloads it has.
    for (const auto& p : batch) bytes += p.data.size();
    payloads.fetch_add(batch.size(), std::memory_order_relaxed);
    total_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> payloads{0};
  std::atomic<uint64_t> total_bytes{0};
};

// Waits until cond holds, for at most limit; false on time-out.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns true without
  // regard to the limit. Yielding instead of sleeping keeps the wait from adding a timer's delay
  // to the measurement.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A core that takes nothing: the servers require a logger, and nothing is logged on these paths after start.
class DiscardCore final : public quorv::log::Core {
 public:
  bool Enabled(quorv::log::Level) const override { return false; }
  void Write(const quorv::log::Entry&, std::span<const quorv::log::OwnedField>,
             std::span<const quorv::log::Field>) override {}
  void Sync() override {}
};

quorv::log::Logger BenchLogger() { return quorv::log::Logger(std::make_shared<DiscardCore>()); }

void BM_UDPDatagrams(benchmark::State& state) {
  CountingSink sink;
  auto scope = quorv::instrument::scope::NewRootScope({}, {}).first;
  // Port 0 lets the system choose a free port; the client takes the actual one from Addr() after
  // Serve.
  auto s = UDPServer::New({"127.0.0.1:0", &sink, 0, 1, BenchLogger(), scope});
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  (void)(*s)->Serve();
  asio::io_context io;
  asio::ip::udp::socket client(io, asio::ip::udp::v4());
  const asio::ip::udp::endpoint to((*s)->Addr().ip, (*s)->Addr().port);
  // Two metric lines in 61 bytes, but one datagram. The wait below counts payloads against
  // datagrams, so it relies on one payload per datagram, not one per line.
  const std::string datagram = "bench.requests:1|c|#env:prod\nbench.latency:12.5|ms|#env:prod\n";
  constexpr int kBurst = 64;  // well inside the socket's receive buffer
  // Runs on over all iterations, as the sink's counters are never reset.
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) client.send_to(asio::buffer(datagram), to);
    sent += kBurst;
    // The next burst starts only when this one has been counted, so at most 64 datagrams are under
    // way. UDP does not resend: a lost datagram leaves the count short, and the wait ends with an
    // error after two seconds.
    if (!WaitFor([&] { return sink.payloads.load(std::memory_order_relaxed) >= sent; })) {
      state.SkipWithError("datagrams were lost");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(sent));
  state.SetBytesProcessed(int64_t(sent * datagram.size()));
  (void)(*s)->Close();
}
// The work happens on the server's threads, so rates are based on elapsed time and not on the CPU
// time of the sending thread.
BENCHMARK(BM_UDPDatagrams)->UseRealTime();

void BM_TCPLines(benchmark::State& state) {
  CountingSink sink;
  auto scope = quorv::instrument::scope::NewRootScope({}, {}).first;
  auto s = GraphiteServer::New({"127.0.0.1:0", &sink, BenchLogger(), scope});
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  (void)(*s)->Serve();
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({(*s)->Addr().ip, (*s)->Addr().port});
  // Filled with whole line pairs of 53 bytes until it reaches 60,000, which gives 1,133 pairs or
  // 60,049 bytes. It ends with a newline, so no line is left open between two writes.
  std::string chunk;
  while (chunk.size() < 60000) chunk += "bench.requests.web01:1|c\nbench.latency.web01:12.5|ms\n";
  uint64_t sent = 0;
  for (auto _ : state) {
    asio::write(client, asio::buffer(chunk));
    sent += chunk.size();
    // TCP keeps no message boundaries, so the comparison is by bytes and not by payloads. It
    // requires the payloads to include the line ends, since sent counts them.
    if (!WaitFor([&] { return sink.total_bytes.load(std::memory_order_relaxed) >= sent; })) {
      state.SkipWithError("lines were lost");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(sent));
  // The client closes first, so the connection has ended on its side before the server is shut
  // down.
  client.close();
  (void)(*s)->Close();
}
BENCHMARK(BM_TCPLines)->UseRealTime();

}  // namespace
